// `compare [--summary] [--texts] -- <epub_id> [chapter_id...]`: the book as the Compare & Edit
// screen reads it: every chapter in its three versions, what the translation run did with it, and
// the saved edits of both passes. With `--summary` the chapters come without their XHTML (a long
// book's comparison is several megabytes) and carry the figures the screen's rail and findings need
// instead; with `--texts` they come without their XHTML and carry the trimmed text of every block
// of each version (what the glossary check reads of the whole book); chapter ids after the book's
// id limit the reply to those chapters.
#include <algorithm>
#include <set>
#include <span>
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

enum class CharKind { other, letter, digit, ideograph };

// What a code point is to word counting, without a Unicode database: ASCII letters and digits; the
// ideographs and kana (each one a word of its own, as a word segmenter splits those scripts); and
// every other character outside the blocks of digits, punctuation, symbols, combining marks,
// private use and pictographs counts as a letter.
CharKind char_kind(char32_t c) {
  if (c < 0x80) {
    if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return CharKind::letter;
    return c >= '0' && c <= '9' ? CharKind::digit : CharKind::other;
  }
  struct Range {
    char32_t lo, hi;
  };
  static const Range ideographs[] = {{0x3005, 0x3007}, {0x3040, 0x30FF}, {0x3400, 0x4DBF}, {0x4E00, 0x9FFF},
                                     {0xF900, 0xFAFF}, {0x20000, 0x3FFFF}};
  static const Range not_letters[] = {{0x80, 0xBF},     {0xD7, 0xD7},     {0xF7, 0xF7},     {0x2B0, 0x36F},
                                      {0x2000, 0x2BFF}, {0x3000, 0x3003}, {0x3008, 0x3020}, {0x3030, 0x3030},
                                      {0xE000, 0xF8FF}, {0xFE00, 0xFE6F}, {0xFF00, 0xFF20}, {0xFF3B, 0xFF40},
                                      {0xFF5B, 0xFF65}, {0xFFF0, 0xFFFF}, {0x1F000, 0x1FAFF}};
  auto in = [c](const auto& table) {
    return std::any_of(std::begin(table), std::end(table), [c](const Range& r) { return c >= r.lo && c <= r.hi; });
  };
  if (in(ideographs)) return CharKind::ideograph;
  return in(not_letters) ? CharKind::other : CharKind::letter;
}

// Whether a text holds a letter (digits and punctuation alone do not make one).
bool has_letters(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    auto k = char_kind(next_code_point(text, i));
    if (k == CharKind::letter || k == CharKind::ideograph) return true;
  }
  return false;
}

}  // namespace

std::vector<std::string_view> word_tokens(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t start = 0, end = 0;  // the word being read, [start, end)
  bool in_word = false;
  auto close = [&] {
    if (in_word) out.push_back(text.substr(start, end - start));
    in_word = false;
  };
  for (std::size_t i = 0; i < text.size();) {
    std::size_t at = i;
    char32_t c = next_code_point(text, i);
    CharKind k = char_kind(c);
    if (k == CharKind::ideograph) {
      close();
      out.push_back(text.substr(at, i - at));
      continue;
    }
    if (k == CharKind::letter || k == CharKind::digit) {
      if (!in_word) start = at;
      in_word = true;
      end = i;
      continue;
    }
    // An apostrophe between letters ("don't") or a point or comma between digits ("3.14") stays
    // inside the word.
    bool joiner = c == '\'' || c == 0x2019 || c == '.' || c == ',';
    if (in_word && joiner && i < text.size()) {
      std::size_t j = i;
      CharKind after = char_kind(next_code_point(text, j));
      bool digits = c == '.' || c == ',';
      if (digits ? after == CharKind::digit && text[end - 1] >= '0' && text[end - 1] <= '9'
                 : after == CharKind::letter) {
        end = j;
        i = j;
        continue;
      }
    }
    close();
  }
  close();
  return out;
}

std::size_t common_words(std::span<const std::string_view> a, std::span<const std::string_view> b) {
  // Equal heads and tails need no table (a light polish changes a few words inside a paragraph).
  std::size_t head = 0;
  while (head < a.size() && head < b.size() && a[head] == b[head]) ++head;
  std::size_t tail = 0;
  while (tail < a.size() - head && tail < b.size() - head && a[a.size() - 1 - tail] == b[b.size() - 1 - tail]) ++tail;
  a = a.subspan(head, a.size() - head - tail);
  b = b.subspan(head, b.size() - head - tail);
  if (a.size() < b.size()) std::swap(a, b);
  std::vector<std::uint32_t> row(b.size() + 1, 0);
  for (const auto& x : a) {
    std::uint32_t diag = 0;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      std::uint32_t up = row[j];
      row[j] = x == b[j - 1] ? diag + 1 : std::max(row[j], row[j - 1]);
      diag = up;
    }
  }
  return head + tail + row[b.size()];
}

namespace {

std::size_t words_of(const BlockDoc* d) {
  std::size_t n = 0;
  if (d)
    for (std::size_t i = 0; i < d->size(); ++i) n += word_tokens(d->text(i)).size();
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

// How far the polish rewrote an aligned chapter, row by row: the translation's words it kept (all of
// an unchanged row's, the common subsequence of a changed row's), the words measured on each side,
// and the changed rows too long to measure (more than the word cap on either side) with their words.
// Null when the two versions do not line up.
Json rewrite_figures(const BlockDoc* tr, const BlockDoc* po) {
  constexpr std::size_t kWordCap = 1500;
  if (!tr || !po || tr->size() != po->size()) return nullptr;
  std::size_t kept = 0, base = 0, polished = 0, far_base = 0, far_polished = 0;
  Json far = Json::array();
  for (std::size_t i = 0; i < tr->size(); ++i) {
    auto a = word_tokens(tr->text(i)), b = word_tokens(po->text(i));
    if (tr->text(i) == po->text(i)) {
      kept += a.size();
    } else if (a.size() > kWordCap || b.size() > kWordCap) {
      far.push_back(i);
      far_base += a.size();
      far_polished += b.size();
      continue;
    } else {
      kept += common_words(a, b);
    }
    base += a.size();
    polished += b.size();
  }
  return Json{{"kept", kept},
              {"measured_base", base},
              {"measured_polished", polished},
              {"unmeasured_rows", far},
              {"unmeasured_base", far_base},
              {"unmeasured_polished", far_polished}};
}

// What the screen shows of a chapter before it reads the chapter itself: its block counts and
// words per version, its rows with letters, the echo rows of both original pairings, the rows
// that the polish changed and how much of their wording it rewrote.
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
  f["rewrite"] = rewrite_figures(tr, po);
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
      if (book.any_translated) translated = true;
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
    // The chapter's path in the book: Proof & Fix resolves its pictures from its folder.
    c["href"] = ch.ref.path;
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
