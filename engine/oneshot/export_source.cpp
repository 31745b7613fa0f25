// `export-source <root> <out path>`: writes a conversion folder's corrected book out as an EPUB.
// The book is read and written again whole, so what reaches the user is a book the engine can
// open; the file is replaced atomically and never through a link.
#include "oneshot/args.hpp"
#include "oneshot/proof.hpp"
#include "oneshot/source_book.hpp"

namespace orvik::engine {

Json export_source_command(const std::vector<std::string>& args) {
  SubArgs a = split_sub_args(args, {});
  if (a.positional.size() != 2) throw std::runtime_error("usage: export-source <folder> <out path>");
  auto dir = proof_folder("", a.positional[0]);
  if (!dir) return Json{{"ok", false}, {"error", dir.error()}};
  ProofLock lock(*dir);
  auto book = load_source_book(*dir / "source.epub");
  if (!book) return Json{{"ok", false}, {"error", book.error()}};
  if (auto st = save_source_book(*book, a.positional[1]); !st) return Json{{"ok", false}, {"error", st.error()}};
  return Json{{"ok", true}, {"path", a.positional[1]}};
}

}  // namespace orvik::engine
