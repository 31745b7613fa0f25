// `proof-flags --epub-id <id> --root <root> <answers file>`: records the user's answers about
// suspected broken paragraphs ("Looks fine", and its undo) with the book or conversion folder, as
// seam keys the page compares as texts.
#include "oneshot/args.hpp"
#include "oneshot/proof.hpp"
#include "oneshot/source_book.hpp"

namespace orvik::engine {

Json proof_flags_command(const std::vector<std::string>& args) {
  NamedArgs a = named_args(args, {"--epub-id", "--root"});
  if (a.positional.size() != 1) throw std::runtime_error("usage: proof-flags --epub-id <id> --root <folder> <answers file>");
  auto dir = proof_folder(a.named["--epub-id"], a.named["--root"]);
  if (!dir) return Json{{"ok", false}, {"error", dir.error()}};
  Json input = read_json_argument(a.positional[0]);
  bool dismiss = input.is_object() && input.contains("dismiss");
  const char* member = dismiss ? "dismiss" : "restore";
  if (!input.is_object() || !input.contains(member) || !input[member].is_array())
    return Json{{"ok", false}, {"error", "The answers name no paragraphs."}};
  ProofLock lock(*dir);
  Json keys = read_dismissed(*dir);
  for (const Json& ref : input[member]) {
    if (!ref.is_object()) continue;
    auto text = [&](const char* k) { return ref.contains(k) && ref[k].is_string() ? ref[k].get<std::string>() : std::string(); };
    std::string key = seam_key(text("chapter_id"), text("upper"), text("lower"));
    auto it = std::find(keys.begin(), keys.end(), Json(key));
    if (dismiss && it == keys.end()) keys.push_back(key);
    if (!dismiss && it != keys.end()) keys.erase(it);
  }
  if (auto st = write_dismissed(*dir, keys); !st) return Json{{"ok", false}, {"error", st.error()}};
  return Json{{"ok", true}, {"dismissed", keys}};
}

}  // namespace orvik::engine
