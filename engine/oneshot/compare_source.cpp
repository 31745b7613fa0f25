// `compare-source <root>`: a conversion folder's text as Proof & Fix shows it: its chapters, what
// the import did (`receipt.json`, when the import left one) and the dismissed seams.
#include <fmt/format.h>

#include "common/atomic_store.hpp"
#include "oneshot/args.hpp"
#include "oneshot/proof.hpp"
#include "oneshot/source_book.hpp"

namespace orvik::engine {

namespace fs = std::filesystem;

Json compare_source_command(const std::vector<std::string>& args) {
  SubArgs a = split_sub_args(args, {});
  if (a.positional.size() != 1) throw std::runtime_error("usage: compare-source <folder>");
  auto dir = proof_folder("", a.positional[0]);
  if (!dir) return Json{{"ok", false}, {"error", dir.error()}};
  auto book = load_source_book(*dir / "source.epub");
  if (!book) return Json{{"ok", false}, {"error", book.error()}};
  Json reply = Json::object();
  reply["ok"] = true;
  reply["chapters"] = chapter_records(*book);
  if (auto text = read_file(*dir / "receipt.json"))
    if (auto r = parse_lenient(*text); r && r->is_object()) reply["receipt"] = *r;
  reply["dismissed"] = read_dismissed(*dir);
  return reply;
}

}  // namespace orvik::engine
