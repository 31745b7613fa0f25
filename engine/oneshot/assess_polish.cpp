// `assess-polish <book>/chapters`: what a polish of the translated book needs. A polish request
// carries whole paragraphs and a paragraph is never split, so the largest answer a request can need
// is the densest paragraph's: `required_output_tokens` estimates it from the paragraph's markup
// (about three bytes a token, plus the answer's wrapping). `translatable_chars` counts the
// characters of reader-visible text the polish reads.
#include <fmt/format.h>

#include <algorithm>

#include "blocks.hpp"
#include "common/atomic_store.hpp"
#include "common/chapter_pack.hpp"
#include "oneshot/polish_checks.hpp"

namespace orvik::engine {

namespace fs = std::filesystem;

namespace {

constexpr std::int64_t kBytesPerToken = 3;
constexpr std::int64_t kAnswerWrapping = 64;  // the segment tags and the answer's own framing

std::int64_t code_points(std::string_view s) {
  return static_cast<std::int64_t>(std::count_if(s.begin(), s.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

}  // namespace

Json assess_polish_command(const std::vector<std::string>& args) {
  if (args.size() != 1) throw std::runtime_error("usage: assess-polish <chapters folder>");
  const fs::path dir = args[0];
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) return Json{{"ok", false}, {"error", "This book has no translated chapters to polish."}};
  std::int64_t chars = 0, largest = 0, chapters = 0;
  auto translated = TranslatedChapters::open_folder(dir);
  for (const auto& sid : translated.ids()) {
    auto text = translated.read(sid);
    if (!text) continue;
    auto ch = Chapter::parse(*text);
    if (!ch) ch = Chapter::parse_html(*text);
    if (!ch) continue;
    ++chapters;
    for (std::size_t i = 0; i < ch->block_count(); ++i) {
      chars += code_points(ch->block_text(i));
      largest = std::max<std::int64_t>(largest, static_cast<std::int64_t>(ch->block_inner(i).size()));
    }
  }
  if (chapters == 0) return Json{{"ok", false}, {"error", "This book has no translated chapters to polish."}};
  return Json{{"ok", true},
              {"required_output_tokens", (largest + kBytesPerToken - 1) / kBytesPerToken + kAnswerWrapping},
              {"translatable_chars", chars},
              {"chapters", chapters}};
}

}  // namespace orvik::engine
