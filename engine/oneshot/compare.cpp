// `compare [--summary] [--texts] -- <epub_id> [chapter_id...]`: the book as the Compare & Edit
// screen reads it: every chapter in its three versions, what the translation run did with it, and
// the saved edits of both passes. With `--summary` the chapters come without their XHTML (a long
// book's comparison is several megabytes) and carry the figures the screen's rail and findings need
// instead; with `--texts` they come without their XHTML and carry the trimmed text of every block
// of each version (what the glossary check reads of the whole book); chapter ids after the book's
// id limit the reply to those chapters.
#include <algorithm>
#include <set>
#include <iterator>
#include <stdexcept>
#include <string_view>

#include "common/atomic_store.hpp"
#include "oneshot/args.hpp"
#include "oneshot/book_build.hpp"
#include "oneshot/compare_book.hpp"
#include "oneshot/compare_commands.hpp"

namespace orvik::engine {

namespace {

Json read_json(const std::filesystem::path& p) {
  auto t = read_file(p);
  if (!t) return nullptr;
  auto j = parse_lenient(*t);
  return j && j->is_object() ? *j : Json(nullptr);
}

Json member(const Json& o, const char* key) { return o.is_object() && o.contains(key) ? o[key] : Json(nullptr); }

Json run_record(const Json& summary, bool polish) {
  if (!summary.is_object()) return nullptr;
  Json r = Json::object();
  r["model"] = member(summary, "model");
  r["mode"] = member(summary, "mode");
  r["intensity"] = polish ? member(summary, "intensity") : Json(nullptr);
  r["cost_usd"] = member(summary, "cost_usd");
  r["started_at"] = member(summary, "started_at");
  r["finished_at"] = member(summary, "finished_at");
  r["translatable_chapters"] = polish ? Json(nullptr) : member(summary, "translatable_chapters");
  r["total_chapters"] = polish ? Json(nullptr) : member(summary, "total_chapters");
  return r;
}

// Chapters the run left in the original on purpose (the user skipped them).
std::set<std::string> skipped_chapters(const Json& summary) {
  std::set<std::string> out;
  const Json kept = member(summary, "chapters_kept_as_source");
  if (kept.is_array())
    for (const auto& k : kept)
      if (k.is_object() && k.value("kind", "") == "skipped") out.insert(k.value("sid", ""));
  return out;
}

// Decodes one code point (a broken byte is taken as itself).
char32_t next_code_point(std::string_view s, std::size_t& i) {
  auto c = static_cast<unsigned char>(s[i]);
  int extra = c >= 0xF0 ? 3 : c >= 0xE0 ? 2 : c >= 0xC0 ? 1 : 0;
  if (i + extra >= s.size()) extra = 0;
  char32_t cp = extra == 0 ? c : extra == 1 ? (c & 0x1F) : extra == 2 ? (c & 0x0F) : (c & 0x07);
  for (int k = 1; k <= extra; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  i += 1 + extra;
  return cp;
}

// Whether a text holds a letter: ASCII letters, and every other character outside the blocks of
// digits, punctuation, symbols, combining marks, private use and pictographs.
bool has_letters(std::string_view text) {
  struct Range {
    char32_t lo, hi;
  };
  static const Range not_letters[] = {{0x80, 0xBF},     {0xD7, 0xD7},     {0xF7, 0xF7},     {0x2B0, 0x36F},
                                      {0x2000, 0x2BFF}, {0x3000, 0x3003}, {0x3008, 0x3020}, {0x3030, 0x3030},
                                      {0xE000, 0xF8FF}, {0xFE00, 0xFE6F}, {0xFF00, 0xFF20}, {0xFF3B, 0xFF40},
                                      {0xFF5B, 0xFF65}, {0xFFF0, 0xFFFF}, {0x1F000, 0x1FAFF}};
  for (std::size_t i = 0; i < text.size();) {
    char32_t c = next_code_point(text, i);
    if (c < 0x80) {
      if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
      continue;
    }
    bool symbol = std::any_of(std::begin(not_letters), std::end(not_letters),
                              [c](const Range& r) { return c >= r.lo && c <= r.hi; });
    if (!symbol) return true;
  }
  return false;
}

std::size_t words_of(const BlockDoc* d) {
  std::size_t n = 0;
  if (d)
    for (std::size_t i = 0; i < d->size(); ++i) n += count_words(d->text(i));
  return n;
}

// Rows of two aligned versions whose texts are equal (`equal`) or differ; null when the versions
// are not aligned. Equal rows count only where the left block has letters.
Json rows_where(const BlockDoc* left, const BlockDoc* right, bool equal) {
  if (!left || !right || left->size() != right->size()) return nullptr;
  Json out = Json::array();
  for (std::size_t i = 0; i < left->size(); ++i) {
    bool same = left->text(i) == right->text(i);
    if (equal ? same && has_letters(left->text(i)) : !same) out.push_back(i);
  }
  return out;
}

// What the screen shows of a chapter before it reads the chapter itself: its block counts and
// words per version, its rows with letters, the echo rows of both original pairings and the rows
// that the polish changed.
Json chapter_figures(const BlockDoc* src, const BlockDoc* tr, const BlockDoc* po) {
  auto count = [](const BlockDoc* d) { return d ? Json(d->size()) : Json(nullptr); };
  std::size_t rows = 0;
  if (src)
    for (std::size_t i = 0; i < src->size(); ++i) rows += has_letters(src->text(i));
  Json f = Json::object();
  f["source_blocks"] = count(src);
  f["translated_blocks"] = count(tr);
  f["polished_blocks"] = count(po);
  f["rows"] = rows;
  f["source_words"] = words_of(src);
  f["translated_words"] = tr ? Json(words_of(tr)) : Json(nullptr);
  f["polished_words"] = po ? Json(words_of(po)) : Json(nullptr);
  f["echo_translated"] = rows_where(src, tr, true);
  f["echo_polished"] = rows_where(src, po, true);
  f["changed_polished"] = rows_where(tr, po, false);
  return f;
}

// The trimmed text of each block of a version; null without the version.
Json block_texts(const BlockDoc* d) {
  if (!d) return nullptr;
  Json out = Json::array();
  for (std::size_t i = 0; i < d->size(); ++i) out.push_back(d->text(i));
  return out;
}

}  // namespace

Json compare_command(const std::vector<std::string>& args) {
  auto a = split_sub_args(args, {"--summary", "--texts"});
  if (a.positional.empty()) throw std::runtime_error("usage: compare [--summary] [--texts] -- <epub_id> [chapter_id...]");
  const bool summary_only = a.flags.count("--summary") > 0;
  const bool texts_only = a.flags.count("--texts") > 0;
  const bool no_xhtml = summary_only || texts_only;
  const std::set<std::string> only(a.positional.begin() + 1, a.positional.end());
  BookFiles book = load_book(a.positional[0], only);
  Json summary = read_json(book.dir / "production_summary.json");
  Json polish_summary = read_json(book.dir / "polish_summary.json");
  Json meta = read_json(book.dir / "meta.json");
  auto skipped = skipped_chapters(summary);

  bool translated = false;
  Json chapters = Json::array();
  for (const auto& ch : book.chapters) {
    if (!only.empty() && !only.count(ch.ref.sid)) {
      std::error_code ec;
      if (!translated && std::filesystem::exists(book.dir / "chapters" / (ch.ref.sid + ".xhtml"), ec)) translated = true;
      continue;
    }
    if (ch.translated) translated = true;
    auto src = ch.source ? BlockDoc::open(*ch.source) : nullptr;
    auto tr = ch.translated ? BlockDoc::open(*ch.translated) : nullptr;
    std::size_t source_blocks = src ? src->size() : 0;
    Json state = nullptr, unchanged = nullptr, total = nullptr;
    if (source_blocks == 0) {
      state = "no_text";
    } else if (!ch.translated) {
      state = skipped.count(ch.ref.sid) ? "unchanged_skipped" : "missing";
    } else if (!tr) {
      state = "unknown";
    } else {
      std::size_t same = 0;
      if (tr->size() == src->size())
        for (std::size_t i = 0; i < tr->size(); ++i) same += tr->text(i) == src->text(i);
      unchanged = same;
      total = tr->size();
      if (tr->size() == src->size() && same == src->size())
        state = skipped.count(ch.ref.sid) ? "unchanged_skipped" : "unchanged_unknown";
      else
        state = "translated";
    }
    Json c = Json::object();
    c["name"] = ch.name;
    c["chapter_id"] = ch.ref.sid;
    c["safe_id"] = ch.ref.sid;
    c["state"] = state;
    c["unchanged_blocks"] = unchanged;
    c["total_blocks"] = total;
    c["source_blocks"] = source_blocks;
    c["source_html"] = no_xhtml ? Json(nullptr) : opt_json(ch.source);
    c["translated_html"] = no_xhtml ? Json(nullptr) : opt_json(ch.translated);
    c["polished_html"] = no_xhtml ? Json(nullptr) : opt_json(ch.polished);
    c["has_translated"] = ch.translated.has_value();
    c["has_polished"] = ch.polished.has_value();
    auto po = (summary_only || texts_only) && ch.polished ? BlockDoc::open(*ch.polished) : nullptr;
    c["figures"] = summary_only ? chapter_figures(src.get(), tr.get(), po.get()) : Json(nullptr);
    c["texts"] = texts_only ? Json{{"source", block_texts(src.get())}, {"translated", block_texts(tr.get())},
                                   {"polished", block_texts(po.get())}}
                            : Json(nullptr);
    chapters.push_back(std::move(c));
  }
  Json r = Json::object();
  r["ok"] = true;
  r["error"] = nullptr;
  r["translated"] = translated;
  r["polished"] = book.polished;
  r["chapters"] = chapters;
  r["edits"] = Json{{"translate", read_saved_edits(book.dir, kPassTranslate)}, {"polish", read_saved_edits(book.dir, kPassPolish)}};
  r["source_language"] = member(meta, "language");
  r["target_language"] = member(meta, "target_language");
  r["run"] = run_record(summary, false);
  r["polish_run"] = run_record(polish_summary, true);
  return r;
}

}  // namespace orvik::engine
