// `detect-chapters <epub> --model <model>`: proposes chapter starts for a book stored as one long
// document. With a model, the model reads the document's short blocks (numbered as the assessment
// numbers them) and names the ones that open a chapter; without one, the assessment's own guess
// is the answer.
#include <fmt/format.h>

#include "common/utf8.hpp"
#include "engine.hpp"
#include "epub.hpp"
#include "llm.hpp"
#include "oneshot/args.hpp"
#include "oneshot/assess.hpp"
#include "oneshot/model_call.hpp"
#include "oneshot/monolith.hpp"
#include "oneshot/proof.hpp"
#include "oneshot/text.hpp"

namespace orvik::engine {

namespace fs = std::filesystem;

namespace {

// Blocks longer than this are prose, never a chapter's opening line; they are shown cut short.
constexpr std::size_t kLineBytes = 160;

// The reply shape asked for here is the one read back below: a "chapters" list of objects with an
// integer "block" and a string "title".
const char* kSystem =
    "TASK: chapters\n"
    "You read the numbered blocks of a book that was stored as one long document. Name the blocks "
    "that open a chapter (or a part), in order. Answer only with JSON: "
    "{\"chapters\":[{\"block\":<number>,\"title\":\"<the chapter's title>\"}]}";

// Steps back over UTF-8 continuation bytes so that no character is cut in half. If a two-byte
// character starts at byte 159, byte 160 is its second half, so the cut moves to 159 and the
// ellipsis follows.
std::string cut(const std::string& s) {
  if (s.size() <= kLineBytes) return s;
  std::size_t end = kLineBytes;
  while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;
  return s.substr(0, end) + "…";
}

}  // namespace

Json detect_chapters_command(const std::vector<std::string>& args) {
  NamedArgs a = named_args(args, {"--model"});
  if (a.positional.size() != 1) throw std::runtime_error("usage: detect-chapters <epub> --model <model>");
  fs::path path = a.positional[0];
  std::string model(trim_unicode(a.named["--model"]));
  // Without a model no call is made and the cost is zero; an assessment that fails is passed back
  // as it is, with its own error.
  if (model.empty()) {
    Json assessed = assess_book_file(path, true);
    if (!assessed.value("ok", false)) return assessed;
    return Json{{"ok", true}, {"boundaries", assessed["report"]["monolith_boundaries"]}, {"cost_usd", 0}};
  }
  auto zip = ZipArchive::open(path);
  if (!zip) return Json{{"ok", false}, {"error", zip.error()}};
  auto book = read_epub(**zip);
  if (!book) return Json{{"ok", false}, {"error", book.error()}};
  auto mono = monolith_units(**zip, *book, "");
  if (!mono) return Json{{"ok", false}, {"error", mono.error()}};
  auto ep = resolve_endpoint(model);
  if (!ep) return Json{{"ok", false}, {"error", ep.error()}};

  std::string user;
  for (std::size_t i = 0; i < mono->texts.size(); ++i) {
    std::string line = collapse_ws(mono->texts[i]);
    // Blank blocks are not shown, but the printed number remains the index into mono->texts. With
    // block 1 blank the model sees [0] and [2], and its answer can be used as an index without
    // translation.
    if (line.empty()) continue;
    user += fmt::format("[{}] <{}> {}\n", i, mono->names[i], cut(line));
  }
  write_progress("detecting", 0, 1);
  OneShotCall call = call_for_json(*ep, kSystem, user);
  write_progress("detecting", 1, 1);
  // The cost is reported on failure too, since a call with an unusable answer may still have been
  // charged.
  if (!call.answer) return Json{{"ok", false}, {"error", call.error}, {"cost_usd", call.cost_usd}};
  // An answer without a "chapters" list is treated as an empty one, so the command replies ok with
  // no boundaries.
  const Json& list = (*call.answer).contains("chapters") ? (*call.answer)["chapters"] : Json::array();
  std::vector<std::pair<std::size_t, std::string>> starts;
  if (list.is_array())
    for (const Json& c : list) {
      if (!c.is_object() || !c.contains("block") || !c["block"].is_number_integer()) continue;
      std::int64_t k = c["block"].get<std::int64_t>();
      // The sign is checked before the cast, because a negative number would turn into a huge
      // unsigned one.
      if (k < 0 || static_cast<std::size_t>(k) >= mono->texts.size()) continue;
      // Starts must rise strictly: from 4, 9, 7, 12 the 7 is dropped. The spans worked out below
      // rely on this order to be non-empty and not to overlap.
      if (!starts.empty() && static_cast<std::size_t>(k) <= starts.back().first) continue;
      // A missing title falls back to the block's own text, while a title given as an empty string
      // is kept and becomes null in the reply.
      std::string title = c.contains("title") && c["title"].is_string() ? c["title"].get<std::string>()
                                                                         : collapse_ws(mono->texts[static_cast<std::size_t>(k)]);
      starts.emplace_back(static_cast<std::size_t>(k), utf8_lossy(title));
    }
  Json boundaries = Json::array();
  for (std::size_t s = 0; s < starts.size(); ++s) {
    // A chapter runs up to the next start, the last one to the end of the document. With starts 3
    // and 10 in 25 blocks the spans are 3 to 9 and 10 to 24; blocks 0 to 2 are counted in neither.
    std::size_t end = s + 1 < starts.size() ? starts[s + 1].first : mono->texts.size();
    std::uint64_t words = 0;
    for (std::size_t i = starts[s].first; i < end; ++i) words += count_words(mono->texts[i]);
    boundaries.push_back(Json{{"block_index", starts[s].first},
                              {"title", starts[s].second.empty() ? Json(nullptr) : Json(starts[s].second)},
                              {"kind", "ai"},
                              {"anchor", Json{{"chapter", mono->sid}, {"block", starts[s].first}}},
                              {"words", words}});
  }
  return Json{{"ok", true}, {"boundaries", std::move(boundaries)}, {"cost_usd", call.cost_usd}};
}

}  // namespace orvik::engine
