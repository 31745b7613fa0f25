// `orvik-sidecar assess <epub> [--no-skip-boilerplate]`: reads the book and judges whether it is
// ready to translate as it is. Prints {"ok":true,"report":{…}} or {"ok":false,"error":…}.
//
// The report: the verdict and its signals, the chapter list in reading order (with the front and
// back matter that a run leaves out unless the user ticks it), a one-document ("monolith") book's
// chapter guesses and how sure they are, the cover, and the measures that the cost estimate and
// the model advice use.
#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <fmt/format.h>
#include <map>
#include <mutex>
#include <regex>
#include <set>
#include <thread>
#include <unordered_map>

#include "blocks.hpp"
#include "book_history.hpp"
#include "common/atomic_store.hpp"
#include "common/ids.hpp"
#include "db/locations.hpp"
#include "common/panic.hpp"
#include "common/utf8.hpp"
#include "engine.hpp"
#include "epub.hpp"
#include "epub/readers.hpp"
#include "oneshot/args.hpp"
#include "oneshot/assess.hpp"
#include "oneshot/text.hpp"

namespace orvik::engine {

namespace fs = std::filesystem;

namespace {

// A chapter above this many bytes of text is sent in several pieces.
constexpr std::uint64_t kLargeChapterBytes = 100'000;
constexpr std::uint64_t kPieceBytes = 40'000;
// A passage whose translation needs more output tokens than this is worth a warning.
constexpr std::uint64_t kOutputTokenFloor = 4096;
// A book whose one content document holds at least this many words is one long document.
constexpr std::uint64_t kMonolithWords = 2000;
constexpr std::uint64_t kTermSliceBytes = 300'000;
constexpr std::size_t kGlossaryEntries = 200;
// Front and back matter found by its title or file name is short.
constexpr std::uint64_t kBoilerplateMaxWords = 1500;
// Names are counted in at most this many chapters, spread evenly over the book.
constexpr std::size_t kNameSampleChapters = 400;

// The ASCII white space that separates words and is no ink.
constexpr std::array<bool, 256> kBlank = [] {
  std::array<bool, 256> t{};
  t[' '] = t['\n'] = t['\t'] = t['\r'] = true;
  return t;
}();

// A text's words (runs of anything but ASCII white space, as count_words counts them), its ink
// (bytes that are not white space) and its length, in one pass: this runs over every byte of a
// book.
struct TextCounts {
  std::uint64_t words = 0, ink = 0, bytes = 0;
};
TextCounts text_counts(std::string_view s) {
  TextCounts n;
  bool blank_before = true;
  for (unsigned char c : s) {
    const bool blank = kBlank[c];
    n.ink += !blank;
    n.words += !blank && blank_before;
    blank_before = blank;
  }
  n.bytes = s.size();
  return n;
}
// The same over a text that ends at its NUL.
TextCounts text_counts(const char* s) {
  TextCounts n;
  bool blank_before = true;
  const char* p = s;
  for (; *p; ++p) {
    const bool blank = kBlank[static_cast<unsigned char>(*p)];
    n.ink += !blank;
    n.words += !blank && blank_before;
    blank_before = blank;
  }
  n.bytes = static_cast<std::uint64_t>(p - s);
  return n;
}

// Cuts a UTF-8 text to at most `max` bytes without splitting a character.
std::string cut_utf8(const std::string& s, std::size_t max) {
  if (s.size() <= max) return s;
  std::size_t end = max;
  while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;
  return s.substr(0, end) + "…";
}

struct ChapterFacts {
  ChapterRef ref;
  std::string label;
  std::string preview;
  std::uint64_t words = 0;
  std::uint64_t chars = 0;        // bytes of block text
  std::uint64_t body_chars = 0;   // bytes of all text in the body
  std::uint64_t body_ink = 0;     // of which not white space
  std::uint64_t block_ink = 0;    // bytes of block text that are not white space
  std::uint64_t nonprose = 0;     // bytes of text in tables, code and maths
  std::uint64_t images = 0;
  std::uint64_t noterefs = 0;
  std::uint64_t longest_block = 0;
  std::string epub_type;          // of the body or its first section
  bool parsed = false;
  bool default_skip = false;
  bool contents = false;  // an in-book contents page
  std::string skip_reason;
  std::string section = "body";
  std::vector<std::pair<std::string, std::string>> blocks;  // (element name, text) for a monolith
  std::vector<std::string> texts;  // every block's text (the title aside), for a book's history
  std::size_t blocks_with_text = 0;  // units whose text is not blank, the title's included
};

void walk_extra(const pugi::xml_node& n, ChapterFacts& f, bool in_nonprose) {
  for (auto c : n.children()) {
    if (c.type() == pugi::node_pcdata || c.type() == pugi::node_cdata) {
      const TextCounts n = text_counts(c.value());
      f.body_chars += n.bytes;
      f.body_ink += n.ink;
      if (in_nonprose) f.nonprose += n.bytes;
      continue;
    }
    if (c.type() != pugi::node_element) continue;
    std::string_view ln = local_name(c);
    if (ln == "img" || ln == "image" || ln == "svg") ++f.images;
    std::string_view type = c.attribute("epub:type").value();
    if (type.find("noteref") != std::string_view::npos) ++f.noterefs;
    if (f.epub_type.empty() && (ln == "section" || ln == "div") && !type.empty()) f.epub_type = type;
    walk_extra(c, f, in_nonprose || ln == "table" || ln == "pre" || ln == "code" || ln == "math");
  }
}

// Words in a file name or title that mark front or back matter, with their reason word. `text` is
// lower-cased; each rule is a beginning (or, for the last group, the whole text), so a title is
// matched without a regular expression: this runs for every chapter of the book.
std::string match_boilerplate(const std::string& text) {
  auto starts = [&](std::string_view head) { return text.starts_with(head); };
  auto is = [&](std::string_view whole) { return text == whole; };
  // "cover", "front cover", "front-cover", "front_cover", "frontcover".
  if (starts("cover")) return "cover";
  if (starts("front")) {
    std::string_view rest = std::string_view(text).substr(5);
    if (!rest.empty() && (rest[0] == '-' || rest[0] == '_' || rest[0] == ' ')) rest.remove_prefix(1);
    if (rest.starts_with("cover")) return "cover";
  }
  for (std::string_view head : {"halftitle", "half-title", "half_title", "half title", "titlepage", "title-page",
                                "title_page", "title page"})
    if (starts(head)) return "titlepage";
  if (starts("copyright")) return "copyright";
  if (starts("toc") || starts("contents") || starts("table of contents")) return "toc";
  if (starts("dedication")) return "dedication";
  if (starts("epigraph")) return "epigraph";
  if (is("endnotes") || is("footnotes") || is("notes")) return "notes";
  if (is("index")) return "index";
  if (is("bibliography") || is("references")) return "bibliography";
  if (starts("colophon")) return "colophon";
  if (starts("acknowledgment") || starts("acknowledgement")) return "acknowledgements";
  if (starts("about the author")) return "about the author";
  if (starts("also by")) return "also by";
  return {};
}

// An in-book contents page: the navigation document in the spine, a page typed as the table of
// contents, or a short page that its title or file name calls so. It is translated like prose,
// its entries taking the navigation's translated labels.
bool is_contents_page(const ChapterFacts& f, const EpubBook& book) {
  if (!f.parsed) return false;
  if (book.nav_path && *book.nav_path == f.ref.path) return true;
  if (f.epub_type.find("toc") != std::string::npos) return true;
  if (f.words > kBoilerplateMaxWords) return false;
  return match_boilerplate(lower(collapse_ws(f.label))) == "toc" ||
         match_boilerplate(lower(fs::path(f.ref.path).stem().string())) == "toc";
}

// Why a chapter is left out unless ticked; empty when it is translated by default.
std::string classify(const ChapterFacts& f) {
  if (!f.parsed) return "not well-formed";
  if (f.words == 0 && f.images == 0) return "no text";
  if (f.contents) return {};
  for (const char* t : {"cover", "titlepage", "halftitlepage", "copyright-page", "dedication", "epigraph",
                        "colophon", "index", "bibliography", "acknowledgments", "endnotes", "footnotes"})
    if (f.epub_type.find(t) != std::string::npos) return fmt::format("boilerplate:{}", t);
  // A long document is content whatever it is called ("index.xhtml" often holds a whole book).
  if (f.words <= kBoilerplateMaxWords) {
    if (std::string w = match_boilerplate(lower(collapse_ws(f.label))); !w.empty())
      return fmt::format("boilerplate:title:{}", w);
    std::string stem = fs::path(f.ref.path).stem().string();
    if (std::string w = match_boilerplate(lower(stem)); !w.empty() && w != "index") return fmt::format("filename:{}", stem);
  }
  if (f.images > 0 && f.words < 20) return "image-only";
  return {};
}

// A chapter number in a heading: "Chapter 12", "XII", "12." and the like.
std::optional<int> heading_number(const std::string& title) {
  static const std::regex num(R"(^(?:(?:chapter|kapitel|chapitre|cap[ií]tulo|capitolo|hoofdstuk|part)\s+)?(\d{1,4}|[ivxlc]{1,8})\b)",
                              std::regex::icase);
  std::smatch m;
  if (!std::regex_search(title, m, num)) return std::nullopt;
  std::string s = lower(m[1].str());
  if (std::isdigit(static_cast<unsigned char>(s[0]))) return std::stoi(s);
  static const std::map<char, int> v{{'i', 1}, {'v', 5}, {'x', 10}, {'l', 50}, {'c', 100}};
  int total = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    int cur = v.at(s[i]);
    int next = i + 1 < s.size() ? v.at(s[i + 1]) : 0;
    total += cur < next ? -cur : cur;
  }
  return total > 0 ? std::optional<int>(total) : std::nullopt;
}

struct MonolithGuess {
  Json boundaries = Json::array();
  std::string confidence = "none";
  std::string reason;
  std::string reason_key;
  Json reason_params = Json::object();
};

MonolithGuess guess_chapters(const ChapterFacts& f) {
  static const std::regex pattern(R"(^(chapter|kapitel|chapitre|cap[ií]tulo|capitolo|hoofdstuk)\s+(\d{1,4}|[ivxlc]{1,8}|[a-z]+)\b)",
                                  std::regex::icase);
  MonolithGuess g;
  struct Start {
    std::size_t block;
    std::string title;
    std::string kind;
  };
  std::vector<Start> starts;
  bool any_heading = false;
  for (std::size_t i = 0; i < f.blocks.size(); ++i) {
    const auto& [name, raw] = f.blocks[i];
    std::string text = collapse_ws(raw);
    if (text.empty() || text.size() > 120) continue;
    if (name == "h1" || name == "h2" || name == "h3") {
      starts.push_back({i, text, "heading"});
      any_heading = true;
    } else if (std::regex_search(text, pattern)) {
      starts.push_back({i, text, "pattern"});
    }
  }
  // Headings, where the book has them, are the book's own divisions; patterns in paragraphs are
  // only a guess.
  if (any_heading)
    std::erase_if(starts, [](const Start& s) { return s.kind != "heading"; });
  std::vector<std::uint64_t> words(starts.size(), 0);
  for (std::size_t k = 0; k < starts.size(); ++k) {
    std::size_t end = k + 1 < starts.size() ? starts[k + 1].block : f.blocks.size();
    for (std::size_t i = starts[k].block; i < end; ++i) words[k] += count_words(f.blocks[i].second);
  }
  for (std::size_t k = 0; k < starts.size(); ++k)
    g.boundaries.push_back(Json{{"block_index", starts[k].block},
                                {"title", starts[k].title},
                                {"kind", starts[k].kind},
                                {"anchor", Json{{"chapter", f.ref.sid}, {"block", starts[k].block}}},
                                {"words", words[k]}});
  if (starts.size() < 2) {
    g.reason_key = "detect.confidence.none";
    g.reason = "No chapter pattern found in the text — try AI, or translate as one piece.";
    return g;
  }
  std::vector<int> numbers;
  for (const auto& s : starts)
    if (auto n = heading_number(s.title)) numbers.push_back(*n);
  // The numbered starts run 1, 2, 3 … without a gap; unnumbered headings beside them (the book's
  // title, a prologue, an epilogue) do not make the run incomplete, while they are the few.
  bool in_order = numbers.size() >= 2 && numbers.size() * 2 >= starts.size() && numbers.front() == 1;
  for (std::size_t i = 1; in_order && i < numbers.size(); ++i) in_order = numbers[i] == numbers[i - 1] + 1;
  if (in_order) {
    g.confidence = "high";
    g.reason_key = "detect.confidence.high";
    g.reason_params = Json{{"last", numbers.back()}};
    g.reason = fmt::format("Chapters 1–{} found in order — this guess looks reliable.", numbers.back());
  } else if (any_heading && numbers.empty()) {
    g.confidence = "high";
    g.reason_key = "detect.confidence.fromTypography";
    g.reason_params = Json{{"count", starts.size()}};
    g.reason = fmt::format("{} chapters read from the book’s own headings — this is what the page says, not a guess.",
                           starts.size());
  } else if (!numbers.empty() && numbers.front() != 1) {
    g.confidence = "low";
    g.reason_key = "detect.confidence.lowPageNumbers";
    g.reason = "The numbering doesn’t start at 1 (these may be page numbers or a partial match) — AI recommended.";
  } else if (numbers.empty()) {
    g.confidence = "low";
    g.reason_key = "detect.confidence.lowNoNumbering";
    g.reason = "No chapter numbering found to check — AI recommended.";
  } else {
    g.confidence = "low";
    g.reason_key = "detect.confidence.lowIncomplete";
    g.reason = "The chapter numbering looks incomplete — AI recommended.";
  }
  return g;
}

// Names: capitalised words that do not open a sentence, seen at least twice.
struct NameCount {
  std::uint64_t distinct = 0;
  double coverage = 0;
};

using NameTally = std::unordered_map<std::string, std::uint64_t>;

void tally_names(const std::string& text, NameTally& seen) {
  bool sentence_start = true;
  std::size_t i = 0;
  auto alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  while (i < text.size()) {
    while (i < text.size() && !alpha(text[i])) {
      if (text[i] == '.' || text[i] == '!' || text[i] == '?' || text[i] == ':' || text[i] == '"') sentence_start = true;
      ++i;
    }
    std::size_t j = i;
    while (j < text.size() && (alpha(text[j]) || text[j] == '\'')) ++j;
    if (j > i + 1 && text[i] >= 'A' && text[i] <= 'Z' && !sentence_start) ++seen[text.substr(i, j - i)];
    if (j > i) sentence_start = false;
    i = j;
  }
}

NameCount count_names(const NameTally& seen) {
  std::vector<std::uint64_t> counts;
  std::uint64_t total = 0;
  for (const auto& [w, n] : seen)
    if (n >= 2) {
      counts.push_back(n);
      total += n;
    }
  std::sort(counts.rbegin(), counts.rend());
  std::uint64_t covered = 0;
  for (std::size_t i = 0; i < counts.size() && i < kGlossaryEntries; ++i) covered += counts[i];
  return {counts.size(), total ? static_cast<double>(covered) / static_cast<double>(total) : 1.0};
}

// The chapter's measures from its parsed document; its block texts are kept when `keep_blocks`.
void measure(ChapterFacts& f, const Chapter& doc, NameTally* names, bool keep_blocks, bool keep_texts = false) {
  f.parsed = true;
  f.label = utf8_lossy(doc.label());
  auto has_text = [](const std::string& t) { return t.find_first_not_of(" \t\r\n\xc2\xa0") != std::string::npos; };
  for (std::size_t i = 0; i < doc.block_count(); ++i) {
    std::string name = doc.block_name(i);
    // The document title is translated too, but it is not part of the chapter's text.
    if (name == "title") {
      f.blocks_with_text += has_text(doc.block_text(i));
      continue;
    }
    std::string t = doc.block_text(i);
    f.blocks_with_text += has_text(t);
    if (keep_texts) f.texts.push_back(t);
    const TextCounts n = text_counts(std::string_view(t));
    const std::uint64_t w = n.words;
    f.words += w;
    f.chars += t.size();
    f.block_ink += n.ink;
    f.longest_block = std::max<std::uint64_t>(f.longest_block, t.size());
    if (f.preview.empty() && w > 0 && name == "p") f.preview = cut_utf8(collapse_ws(t), 160);
    if (names) tally_names(t, *names);
    if (keep_blocks) f.blocks.emplace_back(std::move(name), std::move(t));
  }
  pugi::xml_node root = doc.document().document_element();
  for (auto n : root.children())
    if (n.type() == pugi::node_element && std::strcmp(local_name(n), "body") == 0) {
      f.epub_type = n.attribute("epub:type").value();
      walk_extra(n, f, false);
    }
}

// Every spine chapter with its measures and whether it is left out unless ticked (boilerplate and
// empty documents; with skip_boilerplate false only the documents without text).
// Each chapter is read once, by up to four threads for a long book; its block texts are kept only
// while it may be the book's one long document. When `names` is given, names are counted in an
// even sample of at most kNameSampleChapters chapters: enough for the estimate, whatever the
// book's length.
std::vector<ChapterFacts> chapter_facts(const ZipArchive& zip, const EpubBook& book, bool skip_boilerplate,
                                        NameTally* names = nullptr, bool keep_texts = false) {
  const auto refs = spine_chapters(book);
  std::vector<ChapterFacts> chapters(refs.size());
  const std::size_t name_stride = std::max<std::size_t>(1, (refs.size() + kNameSampleChapters - 1) / kNameSampleChapters);
  // What one thread has seen: its share of the names, and the one chapter with text whose blocks
  // it keeps (only a book with one chapter of text is judged as one long document).
  struct Share {
    NameTally names;
    std::size_t text_chapters = 0;
    std::size_t first_text = 0;
  };
  auto read_one = [&](std::size_t k, Share& share) {
    const ChapterRef& ref = refs[k];
    ChapterFacts& f = chapters[k];
    f.ref = ref;
    PanicScope scope("reading chapter " + ref.path);
    const bool sample_names = names && k % name_stride == 0;
    auto text = zip.read(ref.path);
    std::unique_ptr<Chapter> doc = text ? Chapter::parse(*text) : nullptr;
    // A chapter that is not well-formed XML is translated as HTML: judge it the same way.
    if (!doc && text) doc = Chapter::parse_html(*text);
    if (doc) measure(f, *doc, sample_names ? &share.names : nullptr, share.text_chapters == 0, keep_texts);
    if (f.label.empty()) f.label = fs::path(ref.path).stem().string();
    if (f.words > 0 && ++share.text_chapters == 1) share.first_text = k;
    if (f.words == 0 || share.text_chapters > 1) std::vector<std::pair<std::string, std::string>>().swap(f.blocks);
    if (share.text_chapters == 2) std::vector<std::pair<std::string, std::string>>().swap(chapters[share.first_text].blocks);
  };
  // The chapters are handed out one at a time; the archive serves one reader at a time, the
  // parsing and measuring run side by side.
  std::size_t threads = std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, 4);
  threads = std::min(threads, std::max<std::size_t>(1, refs.size() / 16));
  std::vector<Share> shares(threads);
  {
    std::atomic<std::size_t> next{0};
    std::mutex err_mu;
    std::exception_ptr err;
    auto worker = [&](Share& share) {
      for (std::size_t k; (k = next.fetch_add(1)) < refs.size();) {
        try {
          read_one(k, share);
        } catch (...) {
          std::lock_guard lk(err_mu);
          if (!err) err = std::current_exception();
          next = refs.size();
        }
      }
    };
    std::vector<std::thread> pool;
    for (std::size_t t = 1; t < threads; ++t) pool.emplace_back([&, t] {
      set_thread_name("assess");
      worker(shares[t]);
    });
    worker(shares[0]);
    for (auto& t : pool) t.join();
    if (err) std::rethrow_exception(err);
  }
  std::size_t text_chapters = 0;
  for (auto& share : shares) {
    text_chapters += share.text_chapters;
    if (names)
      for (auto& [word, n] : share.names) (*names)[word] += n;
  }
  if (text_chapters > 1)
    for (auto& share : shares)
      if (share.text_chapters == 1) std::vector<std::pair<std::string, std::string>>().swap(chapters[share.first_text].blocks);

  // Boilerplate and empty documents are left out unless ticked; with --no-skip-boilerplate only
  // the documents without text are.
  for (auto& f : chapters) {
    f.contents = is_contents_page(f, book);
    std::string reason = classify(f);
    bool boilerplate = !reason.empty() && reason != "no text" && reason != "not well-formed";
    if (!reason.empty() && (skip_boilerplate || !boilerplate)) {
      f.default_skip = true;
      f.skip_reason = reason;
    }
  }
  return chapters;
}

Json signal(const std::string& key, const std::string& severity, const std::string& title, const std::string& detail,
            Json params = Json::object(), Json chapters = Json::array(), std::string detail_key = {}) {
  Json s = Json::object();
  s["key"] = key;
  s["severity"] = severity;
  s["title"] = title;
  s["detail"] = detail;
  if (!detail_key.empty()) s["detail_key"] = detail_key;
  s["params"] = std::move(params);
  s["chapters"] = std::move(chapters);
  return s;
}

}  // namespace

ChapterDefault chapter_default(const Chapter* doc, const ChapterRef& ref, const EpubBook& book) {
  ChapterFacts f;
  f.ref = ref;
  if (doc) measure(f, *doc, nullptr, false);
  if (f.label.empty()) f.label = fs::path(ref.path).stem().string();
  f.contents = is_contents_page(f, book);
  return {classify(f), f.contents, f.blocks_with_text, doc ? std::move(f.label) : std::string()};
}

ChapterDefaults chapter_defaults(const ZipArchive& zip, const EpubBook& book) {
  ChapterDefaults out;
  for (const auto& f : chapter_facts(zip, book, true)) {
    if (f.default_skip) out.skipped[f.ref.sid] = f.skip_reason;
    if (f.contents) out.contents.insert(f.ref.sid);
  }
  return out;
}

std::map<std::string, std::string> default_skipped_chapters(const ZipArchive& zip, const EpubBook& book) {
  return chapter_defaults(zip, book).skipped;
}

namespace {

// The library folder of the book at `path`, when it is one: the folder itself for a library book's
// `source.epub`, else the folder the library gives a file with these bytes, when it is there.
std::optional<fs::path> library_folder_of(const fs::path& path) {
  std::error_code ec;
  fs::path parent = path.parent_path();
  if (path.filename() == "source.epub" && is_epub_id(parent.filename().string()) &&
      fs::exists(parent / "meta.json", ec))
    return parent;
  auto root = db::library_root(db::kNoParent);
  if (!root) return std::nullopt;
  // Read in one piece (a long book is megabytes): its bytes name its folder.
  std::string bytes;
  {
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    if (!in) return std::nullopt;
    const std::streamoff size = in.tellg();
    if (size < 0) return std::nullopt;
    bytes.resize(static_cast<std::size_t>(size));
    in.seekg(0);
    if (!in.read(bytes.data(), size)) return std::nullopt;
  }
  fs::path folder = *root / library_book_id(bytes);
  if (fs::is_regular_file(folder / "source.epub", ec) && fs::exists(folder / "meta.json", ec)) return folder;
  return std::nullopt;
}

// What the report sums over the chapters; `longest_block` and `translatable` count the chapters
// that are translated unless unticked.
struct BookTotals {
  std::uint64_t bytes = 0, body_bytes = 0, nonprose = 0, noterefs = 0, images = 0, longest_block = 0, translatable = 0;
};

BookTotals book_totals(const std::vector<ChapterFacts>& chapters) {
  BookTotals t;
  for (const auto& f : chapters) {
    t.bytes += f.chars;
    t.body_bytes += f.body_chars;
    t.nonprose += f.nonprose;
    t.noterefs += f.noterefs;
    t.images += f.images;
    if (!f.default_skip) {
      ++t.translatable;
      t.longest_block = std::max(t.longest_block, f.longest_block);
    }
  }
  return t;
}

// The chapters before the first translated one are front matter, those after the last one back
// matter.
void mark_sections(std::vector<ChapterFacts>& chapters) {
  auto first_body = std::find_if(chapters.begin(), chapters.end(), [](const auto& f) { return !f.default_skip; });
  auto last_body = std::find_if(chapters.rbegin(), chapters.rend(), [](const auto& f) { return !f.default_skip; });
  for (auto it = chapters.begin(); it != first_body; ++it) it->section = "front";
  if (first_body != chapters.end())
    for (auto it = chapters.rbegin(); it != last_body; ++it) it->section = "back";
}

// A book that comes back from the library: what its runs made of each chapter, and its latest
// chapter choice. The chapters' texts are handed over to it.
BookHistory history_of(const fs::path& folder, std::vector<ChapterFacts>& chapters) {
  std::vector<HistoryChapter> src;
  src.reserve(chapters.size());
  for (auto& f : chapters) src.push_back(HistoryChapter{f.ref.sid, f.ref.path, f.parsed, f.default_skip, std::move(f.texts)});
  return book_history(folder, src);
}

// Text that sits in the body but in no block is not translated: a signal when a real amount of it
// does (red from a tenth of the book's text on), naming each chapter that holds some.
std::optional<Json> unreachable_prose_signal(const std::vector<ChapterFacts>& chapters) {
  std::uint64_t unreachable = 0, body_ink = 0;
  Json list = Json::array();
  std::uint64_t count = 0;
  for (const auto& f : chapters) {
    body_ink += f.body_ink;
    std::uint64_t lost = f.body_ink > f.block_ink ? f.body_ink - f.block_ink : 0;
    // A heading or caption outside the blocks is no loss: only a real amount counts.
    if (lost < 200 || lost * 20 < f.body_ink) continue;
    unreachable += lost;
    ++count;
    list.push_back(Json{{"name", f.label}, {"detail", fmt::format("{} characters Orvik cannot reach", lost)},
                        {"detail_key", "assess.chapterDetail.unreachable"}, {"detail_params", Json{{"count", lost}}}});
  }
  if (count > 0 && body_ink > 0) {
    auto pct = static_cast<std::uint64_t>(std::llround(100.0 * static_cast<double>(unreachable) / static_cast<double>(body_ink)));
    bool refuse = pct >= 10;
    return signal("unreachable_prose", refuse ? "red" : "info", "Unreachable prose",
                  fmt::format("About {}% of this book's text sits in a wrapper Orvik cannot read.", pct),
                  Json{{"pct", pct}, {"count", count}}, std::move(list),
                  refuse ? "assess.signal.unreachable_prose.detailRefuse" : "assess.signal.unreachable_prose.detailPass");
  }
  return std::nullopt;
}

// The chapters long enough to be sent in several pieces.
std::optional<Json> large_chapters_signal(const std::vector<ChapterFacts>& chapters) {
  Json list = Json::array();
  for (const auto& f : chapters) {
    if (f.default_skip || f.chars <= kLargeChapterBytes) continue;
    std::uint64_t kb = (f.chars + 1023) / 1024, pieces = (f.chars + kPieceBytes - 1) / kPieceBytes;
    list.push_back(Json{{"name", f.label}, {"detail", fmt::format("{} KB · sent in about {} pieces", kb, pieces)},
                        {"detail_key", "assess.chapterDetail.large"}, {"detail_params", Json{{"kb", kb}, {"count", pieces}}}});
  }
  if (!list.empty()) {
    std::size_t n = list.size();
    return signal("large_chapters", "info", "Large chapters",
                  fmt::format("{} chapter(s) are very long, so Orvik sends each of them in several pieces.", n),
                  Json{{"count", n}}, std::move(list));
  }
  return std::nullopt;
}

// What the page is told about the book, most serious first as they are found.
Json assess_signals(const std::vector<ChapterFacts>& chapters, const BookTotals& totals, std::size_t text_chapters,
                    bool is_monolith, const MonolithGuess& guess, const ZipArchive& zip, const EpubBook& book) {
  Json signals = Json::array();
  if (text_chapters == 0) {
    signals.push_back(signal("empty_book", "red", "No readable chapters",
                             "Orvik found no chapters in this EPUB to translate. Try a different copy of the book."));
  } else if (totals.translatable == 0) {
    signals.push_back(signal("all_chapters_skipped", "red", "All chapters skipped",
                             fmt::format("All {} chapters look like front or back matter, so nothing would be translated.",
                                         chapters.size()),
                             Json{{"count", chapters.size()}}));
  }
  if (is_monolith && guess.boundaries.size() < 2)
    signals.push_back(signal("monolith_no_chapters", "yellow", "No chapter divisions",
                             "This book is one long document with no chapter divisions."));
  if (auto s = unreachable_prose_signal(chapters)) signals.push_back(std::move(*s));
  if (auto s = large_chapters_signal(chapters)) signals.push_back(std::move(*s));
  if (auto opf = zip.read(book.opf_path); opf && opf->find("pre-paginated") != std::string::npos)
    signals.push_back(signal("fixed_layout", "yellow", "Fixed-layout book",
                             "This book has a fixed page layout; the finished EPUB reflows."));
  if (totals.body_bytes > 0 && totals.nonprose * 4 > totals.body_bytes) {
    auto pct = static_cast<std::uint64_t>(
        std::llround(100.0 * static_cast<double>(totals.nonprose) / static_cast<double>(totals.body_bytes)));
    signals.push_back(signal("nonprose_heavy", "yellow", "Table / code-heavy book",
                             fmt::format("About {}% of this book is tables, code, or maths.", pct), Json{{"pct", pct}}));
  }
  if (totals.noterefs >= 30)
    signals.push_back(signal("many_notes", "info", "Heavily footnoted",
                             fmt::format("This book has {} footnote or endnote references.", totals.noterefs),
                             Json{{"count", totals.noterefs}}));
  return signals;
}

// Red when a signal is, else yellow when one is, else green.
std::string verdict_of(const Json& signals) {
  std::string verdict = "green";
  for (const auto& s : signals) {
    if (s["severity"] == "red") verdict = "red";
    else if (s["severity"] == "yellow" && verdict == "green") verdict = "yellow";
  }
  return verdict;
}

// The chapter records: what the chapter picker and the estimate read, nothing more (a long book
// has thousands), with each chapter's past when the book comes back from the library.
Json chapter_records(const std::vector<ChapterFacts>& chapters, const BookHistory& history) {
  Json list = Json::array();
  list.get_ref<Json::array_t&>().reserve(chapters.size());
  for (std::size_t i = 0; i < chapters.size(); ++i) {
    const auto& f = chapters[i];
    Json c = Json::object();
    c.get_ref<Json::object_t&>().reserve(12);
    c["ids"] = Json::array({f.ref.sid});
    c["order"] = i;
    c["label"] = f.label;
    c["words"] = f.words;
    c["chars"] = f.chars;
    c["section"] = f.section;
    c["preview"] = f.preview.empty() ? Json(nullptr) : Json(f.preview);
    c["default_skip"] = f.default_skip;
    c["skip_reason"] = f.skip_reason;
    if (i < history.chapters.size()) {
      const ChapterPast& p = history.chapters[i];
      c["prior_state"] = p.prior_state;
      c["unchanged_blocks"] = opt_json(p.unchanged_blocks);
      c["total_blocks"] = opt_json(p.total_blocks);
    }
    list.push_back(std::move(c));
  }
  return list;
}

// The cover as a data: address, when the book names one of a size the page may show.
Json cover_data_url(const ZipArchive& zip, const EpubBook& book) {
  if (book.cover_path)
    if (auto bytes = zip.read(*book.cover_path); bytes && !bytes->empty() && bytes->size() <= epub::kPictureCap)
      return epub::data_url(epub::image_mime_type(*book.cover_path), *bytes);
  return nullptr;
}

}  // namespace

Json assess_book_file(const fs::path& path, bool skip_boilerplate) {
  // Three things that do not wait on each other: the page's own readers' check, whose messages a
  // file that is no EPUB at all gets; whether the file is a library book (its bytes read and
  // hashed); and the archive and package document opened for the chapters.
  auto check = std::async(std::launch::async, [&]() -> std::optional<std::string> {
    set_thread_name("assess");
    auto archive = epub::Archive::open(path);
    if (!archive) return epub::open_failure_message(archive.error());
    if (!archive->find("META-INF/container.xml")) return "META-INF/container.xml not found";
    return std::nullopt;
  });
  auto library = std::async(std::launch::async, [&] {
    set_thread_name("assess");
    return library_folder_of(path);
  });
  auto zip = ZipArchive::open(path);
  Result<EpubBook> book = zip ? read_epub(**zip) : fail(zip.error());
  if (auto problem = check.get()) return Json{{"ok", false}, {"error", *problem}};
  if (!zip) return Json{{"ok", false}, {"error", zip.error()}};
  if (!book) return Json{{"ok", false}, {"error", book.error()}};
  const std::optional<fs::path> folder = library.get();
  NameTally name_tally;
  std::vector<ChapterFacts> chapters = chapter_facts(**zip, *book, skip_boilerplate, &name_tally, folder.has_value());
  BookHistory history;
  if (folder) history = history_of(*folder, chapters);
  mark_sections(chapters);
  const BookTotals totals = book_totals(chapters);
  std::vector<const ChapterFacts*> with_text;
  for (const auto& f : chapters)
    if (f.words > 0) with_text.push_back(&f);
  bool is_monolith = with_text.size() == 1 && with_text[0]->words >= kMonolithWords;
  MonolithGuess guess;
  if (is_monolith) guess = guess_chapters(*with_text[0]);
  Json signals = assess_signals(chapters, totals, with_text.size(), is_monolith, guess, **zip, *book);

  NameCount names = count_names(name_tally);
  Json r = Json::object();
  r["verdict"] = verdict_of(signals);
  r["signals"] = std::move(signals);
  r["title"] = book->title;
  r["author"] = book->author;
  r["language"] = book->language;
  r["n_chapters"] = chapters.size();
  r["n_translatable"] = totals.translatable;
  r["n_images"] = totals.images;
  r["total_bytes"] = totals.bytes;
  r["is_monolith"] = is_monolith;
  r["monolith_boundaries"] = std::move(guess.boundaries);
  r["monolith_confidence"] = guess.confidence;
  r["monolith_confidence_reason"] = guess.reason;
  r["monolith_confidence_reason_key"] = guess.reason_key.empty() ? Json(nullptr) : Json(guess.reason_key);
  r["monolith_confidence_reason_params"] = std::move(guess.reason_params);
  r["cover_data_url"] = cover_data_url(**zip, *book);
  r["chapters"] = chapter_records(chapters, history);
  r["chapter_overrides"] = std::move(history.chapter_overrides);
  r["retranslate_chapter_ids"] = history.retranslate_pending;
  r["required_output_tokens"] = (totals.longest_block + 2) / 3 > kOutputTokenFloor ? (totals.longest_block + 2) / 3 : 0;
  r["proper_noun_estimate"] = names.distinct;
  r["glossary_coverage"] = names.coverage;
  r["term_pass_slices"] = totals.bytes ? (totals.bytes + kTermSliceBytes - 1) / kTermSliceBytes : 0;
  r["glossary_scope"] = Json::array();
  return Json{{"ok", true}, {"report", std::move(r)}};
}

Json assess_command(const std::vector<std::string>& args) {
  // The archive readers turn every entry's time into local time, and without TZ the C library
  // looks at /etc/localtime again for each one: thousands of file system calls for a long book.
  // Named once, the zone is read once (the same zone: nothing here prints a time).
  if (!std::getenv("TZ")) setenv("TZ", ":/etc/localtime", 0);
  SubArgs a = split_sub_args(args, {"--no-skip-boilerplate"});
  if (a.positional.size() != 1) return Json{{"ok", false}, {"error", "usage: assess <epub> [--no-skip-boilerplate]"}};
  return assess_book_file(a.positional[0], !a.flags.count("--no-skip-boilerplate"));
}

}  // namespace orvik::engine
