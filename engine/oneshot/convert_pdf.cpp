// `convert-pdf <pdf> --mode book|article|magazine [--no-hyphen-repair | --hyphen-model <id>]`:
// reads the PDF's text with its layout (poppler), drops page furniture (folios, running heads,
// publisher marks), rebuilds paragraphs, mends words split at line ends (by rule, or with one
// model call when a model is named), cuts chapters at the outline's entries or the document's own
// headings, keeps pages that are pictures as pictures, and writes a conversion folder holding
// source.epub.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <cctype>
#include <fmt/format.h>
#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <string_view>
#include <unordered_set>

#include <poppler-document.h>
#include <poppler-image.h>
#include <poppler-page-renderer.h>
#include <poppler-page.h>
#include <poppler-toc.h>

#include "common/ids.hpp"
#include "engine.hpp"
#include "llm.hpp"
#include "oneshot/book_build.hpp"
#include "oneshot/import_commands.hpp"
#include "oneshot/option_args.hpp"
#include "oneshot/pdf_layout.hpp"
#include "oneshot/pdf_outline.hpp"
#include "platform/folders.hpp"

namespace orvik::engine {

namespace fs = std::filesystem;

Result<fs::path> new_conversion_folder(const std::string& prefix) {
  auto root = platform::private_temp_root();
  if (!root) return fail(root.error());
  auto id = uuid_v4();
  if (!id) return fail(id.error());
  fs::path dir = *root / (prefix + "-" + *id);
  if (::mkdir(dir.c_str(), 0700) != 0) return fail(fmt::format("cannot create {}: {}", dir.string(), std::strerror(errno)));
  return dir;
}

namespace {

std::string utf8_of(const poppler::ustring& u) {
  auto b = u.to_utf8();
  return std::string(b.begin(), b.end());
}

struct PageText {
  std::vector<PdfTextLine> lines;  // in reading order
  bool picture = false;
};

std::string trim(std::string s) {
  auto b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return "";
  auto e = s.find_last_not_of(" \t\r\n");
  return s.substr(b, e - b + 1);
}

std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Letters and digits only, lower case: how headings and outline titles are compared.
std::string fold(const std::string& s) {
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c >= 0x80) out += static_cast<char>(std::tolower(c));
  }
  return out;
}

// Running heads compare without their page numbers (and the dashes or spaces around them).
std::string head_key(const std::string& s) {
  std::string out;
  for (unsigned char c : s) {
    if (std::isdigit(c)) continue;
    if (std::isspace(c) || c == '-') {
      if (!out.empty() && out.back() != ' ') out += ' ';
      continue;
    }
    out += static_cast<char>(c);
  }
  return trim(out);
}

bool bold_font(const std::string& name) {
  std::string n = lower(name);
  return n.find("bold") != std::string::npos || n.find("black") != std::string::npos ||
         n.find("heavy") != std::string::npos || n.find("semibold") != std::string::npos;
}

PageText read_page(const poppler::page& page) {
  PageText pt;
  std::vector<PdfWord> words;
  for (auto& b : page.text_list(poppler::page::text_list_include_font)) {
    auto r = b.bbox();
    PdfWord w;
    w.text = utf8_of(b.text());
    w.x0 = r.x();
    w.y0 = r.y();
    w.x1 = r.x() + r.width();
    w.y1 = r.y() + r.height();
    w.size = b.get_font_size();
    w.bold = bold_font(b.get_font_name());
    w.space_after = b.has_space_after();
    words.push_back(std::move(w));
  }
  pt.lines = pdf_reading_order(std::move(words));
  std::erase_if(pt.lines, [](const PdfTextLine& l) { return trim(l.text).empty(); });
  return pt;
}

bool is_folio(std::string t) {
  // "- 12 -" and "– 12 –" stand for a page number too.
  for (bool changed = true; changed;) {
    changed = false;
    t = trim(t);
    for (const char* d : {"-", "\xE2\x80\x93", "\xE2\x80\x94"}) {
      std::string_view dv(d);
      if (t.starts_with(dv)) t.erase(0, dv.size()), changed = true;
      if (t.ends_with(dv)) t.resize(t.size() - dv.size()), changed = true;
    }
  }
  static const std::regex re(R"(^(page\s+)?(\d{1,4}|[ivxlcdm]{1,7})(\s+of\s+\d{1,4})?$)", std::regex::icase);
  return std::regex_match(t, re);
}

bool is_publisher_mark(const std::string& t) {
  static const std::regex re(R"(^(©|\(c\)|copyright\b|all rights reserved|downloaded from\b|this content downloaded\b))",
                             std::regex::icase);
  return std::regex_search(t, re);
}

bool ends_sentence(const std::string& t) {
  if (t.empty()) return true;
  std::string tail = t.substr(t.size() >= 4 ? t.size() - 4 : 0);
  for (const char* e : {".", "!", "?", ":", "\"", "\xE2\x80\x9D", "\xC2\xBB", ")"})
    if (tail.ends_with(e)) return true;
  return false;
}

bool starts_lower(const std::string& t) { return !t.empty() && std::islower(static_cast<unsigned char>(t[0])); }

bool is_references_heading(const std::string& t) {
  static const std::set<std::string> names = {"references", "bibliography", "works cited", "literature cited",
                                              "sources", "literatur", "bibliographie", "références"};
  return names.count(lower(trim(t)));
}

struct Block {
  enum Kind { Para, Heading, Picture } kind = Para;
  std::string text;  // paragraph text with hyphen placeholders; heading text
  int level = 2;
  std::string picture_path;  // Picture: package path
  bool reference = false;
  bool apparatus = false;
  std::size_t page = 0;  // where its first line stands
  double first_bottom = 0;
};

struct Hyphen {
  std::string left, right;
  bool join = true;  // true: the hyphen goes ("exam-" "ple" → "example")
};

// The letters of a word, lower case, with the punctuation around it taken off.
std::string word_key(std::string_view w) {
  auto alnum = [](unsigned char c) { return std::isalnum(c) || c >= 0x80; };
  std::size_t b = 0, e = w.size();
  while (b < e && !alnum(static_cast<unsigned char>(w[b]))) ++b;
  while (e > b && !alnum(static_cast<unsigned char>(w[e - 1]))) --e;
  return lower(std::string(w.substr(b, e - b)));
}

struct Converter {
  std::vector<PageText> pages;
  std::vector<Block> blocks;
  std::vector<Hyphen> hyphens;
  int folios = 0, heads = 0, marks = 0;
  double body_size = 10;
  double body_pitch = 12;  // baseline to baseline in the body text
  bool body_bold = false;
  // The book's own words: written whole, and written with a hyphen inside a line.
  std::unordered_set<std::string> words_whole, words_hyphenated;

  // Running heads, page numbers and publisher marks: the lines on a page's first or last row,
  // dropped when they are a page number or come back (numbers aside) on many pages.
  void drop_furniture() {
    auto edge_rows = [](const PageText& p, std::vector<bool>& top, std::vector<bool>& bottom) {
      top.assign(p.lines.size(), false);
      bottom.assign(p.lines.size(), false);
      if (p.lines.empty()) return;
      double t = 1e12, b = -1e12;
      for (auto& l : p.lines) t = std::min(t, l.y0), b = std::max(b, l.y1);
      for (std::size_t i = 0; i < p.lines.size(); ++i) {
        const auto& l = p.lines[i];
        double h = std::max(l.y1 - l.y0, 1.0);
        top[i] = l.y0 - t < 0.6 * h;
        bottom[i] = b - l.y1 < 0.6 * h;
      }
    };
    std::map<std::string, int> first, last;
    std::vector<bool> top, bottom;
    for (auto& p : pages) {
      edge_rows(p, top, bottom);
      std::set<std::string> seen_top, seen_bottom;
      for (std::size_t i = 0; i < p.lines.size(); ++i) {
        if (p.lines.size() < 2) break;
        std::string k = head_key(p.lines[i].text);
        if (top[i] && seen_top.insert(k).second) first[k]++;
        if (bottom[i] && seen_bottom.insert(k).second) last[k]++;
      }
    }
    std::size_t n = pages.size();
    // The size most text is set in, before the furniture goes.
    double body_hint = 0;
    {
      std::map<int, std::size_t> sizes;
      for (auto& p : pages)
        for (auto& l : p.lines) sizes[static_cast<int>(l.size * 2 + 0.5)] += l.text.size();
      std::size_t best = 0;
      for (auto& [sz, c] : sizes)
        if (c > best) best = c, body_hint = sz / 2.0;
    }
    auto repeated = [&](std::map<std::string, int>& m, const std::string& k) {
      return !k.empty() && n >= 3 && m[k] >= 3 && m[k] * 10 >= static_cast<int>(n) * 2;
    };
    // A line standing apart from the text (a blank line or more away from every other line).
    auto apart = [](const PageText& p, std::size_t i, const std::vector<bool>& row) {
      const auto& l = p.lines[i];
      double h = std::max(l.y1 - l.y0, 1.0);
      for (std::size_t j = 0; j < p.lines.size(); ++j) {
        if (j == i || row[j]) continue;
        const auto& o = p.lines[j];
        double gap = std::max(o.y0 - l.y1, l.y0 - o.y1);
        if (gap < 0.9 * h) return false;
      }
      return true;
    };
    // A running head shares its row with the page number: "Title  12", or the two apart.
    auto with_folio = [&](const PageText& p, std::size_t i, const std::vector<bool>& row) {
      const auto& l = p.lines[i];
      if (l.size > body_hint * 1.05 || !apart(p, i, row)) return false;
      std::istringstream in(l.text);
      std::vector<std::string> toks;
      for (std::string t; in >> t;) toks.push_back(t);
      if (toks.size() > 1 && (is_folio(toks.front()) || is_folio(toks.back()))) return true;
      for (std::size_t j = 0; j < p.lines.size(); ++j)
        if (j != i && row[j] && is_folio(p.lines[j].text)) return true;
      return false;
    };
    for (auto& p : pages) {
      edge_rows(p, top, bottom);
      std::vector<PdfTextLine> kept;
      for (std::size_t i = 0; i < p.lines.size(); ++i) {
        const auto& l = p.lines[i];
        bool edge = top[i] || bottom[i];
        if (edge && is_folio(l.text)) {
          ++folios;
          continue;
        }
        std::string k = head_key(l.text);
        if (p.lines.size() > 1 && ((top[i] && (repeated(first, k) || with_folio(p, i, top))) ||
                                   (bottom[i] && (repeated(last, k) || with_folio(p, i, bottom))))) {
          ++heads;
          continue;
        }
        if (is_publisher_mark(l.text)) {
          ++marks;
          continue;
        }
        kept.push_back(l);
      }
      p.lines = std::move(kept);
    }
  }

  void measure() {
    std::map<int, std::size_t> sizes;
    std::size_t bold_chars = 0, chars = 0;
    for (auto& p : pages)
      for (auto& l : p.lines) sizes[static_cast<int>(l.size * 2 + 0.5)] += l.text.size();
    std::size_t best = 0;
    for (auto& [s, c] : sizes)
      if (c > best) best = c, body_size = s / 2.0;
    if (body_size <= 0) body_size = 10;
    std::vector<double> pitches;
    for (auto& p : pages) {
      for (std::size_t i = 0; i < p.lines.size(); ++i) {
        const auto& l = p.lines[i];
        if (std::abs(l.size - body_size) > 0.6) continue;
        chars += l.text.size();
        if (l.bold) bold_chars += l.text.size();
        if (i == 0) continue;
        const auto& q = p.lines[i - 1];
        double d = l.y1 - q.y1;
        if (q.column == l.column && std::abs(q.size - body_size) <= 0.6 && d > 0 && d < 3 * body_size) pitches.push_back(d);
      }
    }
    body_bold = chars > 0 && bold_chars * 2 > chars;
    if (!pitches.empty()) {
      std::nth_element(pitches.begin(), pitches.begin() + static_cast<std::ptrdiff_t>(pitches.size() / 2), pitches.end());
      body_pitch = pitches[pitches.size() / 2];
    } else {
      body_pitch = body_size * 1.2;
    }
    for (auto& p : pages)
      for (auto& l : p.lines) collect_words(l.text);
  }

  void collect_words(const std::string& text) {
    std::istringstream in(text);
    std::vector<std::string> toks;
    for (std::string w; in >> w;) toks.push_back(w);
    for (std::size_t i = 0; i < toks.size(); ++i) {
      bool line_end_hyphen = i + 1 == toks.size() && toks[i].ends_with('-');
      if (line_end_hyphen) continue;
      std::string k = word_key(toks[i]);
      if (k.empty()) continue;
      if (k.find('-') != std::string::npos) words_hyphenated.insert(k);
      else if (i > 0) words_whole.insert(k);  // a line's first word may be the end of a split one
    }
  }

  bool heading(const PdfTextLine& l) const {
    if (l.text.size() >= 160) return false;
    if (std::none_of(l.text.begin(), l.text.end(), [](unsigned char c) { return std::isalpha(c) || c >= 0x80; })) return false;
    if (l.size >= body_size * 1.15) return true;
    return l.bold && !body_bold && l.size >= body_size * 0.95 && l.text.size() < 120;
  }

  void append_line(Block& b, const std::string& text) {
    if (b.text.empty()) {
      b.text = text;
      return;
    }
    // A word split at the line end: letters, a hyphen, then a line that goes on in lower case.
    std::size_t n = b.text.size();
    if (n >= 2 && b.text.back() == '-' && std::isalpha(static_cast<unsigned char>(b.text[n - 2])) && starts_lower(text)) {
      std::size_t ws = b.text.find_last_of(' ');
      std::string left = b.text.substr(ws == std::string::npos ? 0 : ws + 1);
      left.pop_back();
      std::size_t we = text.find(' ');
      std::string right = text.substr(0, we);
      b.text.resize(n - left.size() - 1);
      b.text += fmt::format("\x01{}\x01", hyphens.size());
      hyphens.push_back(Hyphen{left, right, true});
      if (we != std::string::npos) b.text += text.substr(we);
      return;
    }
    b.text += ' ';
    b.text += text;
  }

  // How the lines of each column of a page end: justified text ends most lines at the column's
  // right edge, so a line that stops well short of it ends its paragraph.
  static std::map<int, bool> justified_columns(const PageText& p) {
    std::map<int, std::pair<int, int>> counts;  // column: lines at the edge, lines
    for (auto& l : p.lines) {
      auto& c = counts[l.column];
      ++c.second;
      if (l.col_x1 - l.x1 < l.size) ++c.first;
    }
    std::map<int, bool> out;
    for (auto& [col, c] : counts) out[col] = c.second >= 4 && c.first * 10 >= c.second * 6;
    return out;
  }

  void build_blocks(const std::function<std::string(std::size_t)>& picture_for) {
    Block para;
    bool in_refs = false;
    auto flush = [&] {
      if (!trim(para.text).empty()) {
        para.reference = in_refs;
        blocks.push_back(para);
      }
      para = Block{};
    };
    const PdfTextLine* prev = nullptr;
    bool prev_justified = false;
    std::size_t prev_page = 0;
    for (std::size_t pi = 0; pi < pages.size(); ++pi) {
      auto& p = pages[pi];
      if (p.picture) {
        std::string path = picture_for(pi);
        if (!path.empty()) {
          flush();
          Block b;
          b.kind = Block::Picture;
          b.picture_path = path;
          b.page = pi;
          blocks.push_back(b);
          prev = nullptr;
        }
      }
      auto justified = justified_columns(p);
      for (const auto& l : p.lines) {
        bool same_column = prev && prev_page == pi && prev->column == l.column && l.y0 > prev->y0;
        if (heading(l)) {
          // A heading that runs over two lines stays one heading.
          if (!blocks.empty() && para.text.empty() && blocks.back().kind == Block::Heading && same_column &&
              heading(*prev) && std::abs(prev->size - l.size) < 0.6 && l.y0 - prev->y1 < (l.y1 - l.y0) * 0.8) {
            blocks.back().text += " " + l.text;
          } else {
            flush();
            Block hb;
            hb.kind = Block::Heading;
            hb.text = l.text;
            hb.level = l.size >= body_size * 1.6 ? 1 : 2;
            hb.page = pi;
            hb.first_bottom = l.y1;
            blocks.push_back(hb);
            in_refs = is_references_heading(l.text);
          }
        } else {
          bool new_para = para.text.empty();
          if (!new_para && prev) {
            double em = std::max(l.size, 1.0);
            bool indented = l.x0 - l.col_x0 > 0.9 * em && l.x0 - l.col_x0 < 8 * em &&
                            !(same_column && prev->x0 - prev->col_x0 > 0.9 * em);
            bool short_end = prev_justified && prev->col_x1 - prev->x1 > 2.5 * em && ends_sentence(prev->text);
            if (same_column) {
              double pitch = l.y1 - prev->y1;
              new_para = pitch > std::max(body_pitch, (l.y1 - l.y0)) * 1.3 || indented || short_end;
            } else {
              // A new column or page: only the line's own shape tells.
              new_para = indented || short_end || (ends_sentence(prev->text) && prev->col_x1 - prev->x1 > 2.5 * em &&
                                                   !starts_lower(l.text));
            }
          }
          if (new_para) {
            flush();
            para.page = pi;
            para.first_bottom = l.y1;
          }
          append_line(para, l.text);
          para.apparatus = l.size < body_size * 0.85;
        }
        prev = &l;
        prev_page = pi;
        prev_justified = justified[l.column];
      }
    }
    flush();
  }

  // The hyphen goes when the book writes the joined word elsewhere, stays when the book writes
  // the word with its hyphen inside a line; else it goes unless what is left of it is itself a
  // compound or the right part is a word that usually stands alone after a hyphen ("pre- and").
  void repair_by_rule() {
    for (auto& h : hyphens) {
      std::string joined = word_key(h.left + h.right), kept = word_key(h.left + "-" + h.right);
      if (words_hyphenated.count(kept) && !words_whole.count(joined)) h.join = false;
      else if (words_whole.count(joined)) h.join = true;
      else h.join = h.left.find('-') == std::string::npos && h.right != "and" && h.right != "or";
    }
  }

  // One model call: every split word with its neighbours; the answer keeps or drops each hyphen.
  // The error says why the model could not be asked, or what it answered wrongly.
  Status repair_with_model(const std::string& model) {
    if (hyphens.empty()) return {};
    auto ep = resolve_endpoint(model);
    if (!ep) return fail(ep.error());
    Json items = Json::array();
    for (std::size_t i = 0; i < hyphens.size(); ++i) items.push_back(hyphens[i].left + "-" + hyphens[i].right);
    ChatRequest req;
    req.json_answer = true;
    req.temperature = 0;
    req.messages = {{"system",
                     "Each item is a word that a printed page split at a line end with a hyphen. For each item answer "
                     "true when the hyphen only marks the line break (the word is written without it), false when the "
                     "hyphen belongs to the word. Answer with JSON: {\"join\": [true or false, one per item]}."},
                    {"user", to_compact(Json{{"items", items}})}};
    auto res = chat_with_retries(*ep, req, nullptr);
    if (!res.ok) return fail(res.error.empty() ? "the model did not answer" : res.error);
    auto j = parse_lenient(res.content);
    if (!j || !j->is_object() || !j->contains("join") || !(*j)["join"].is_array() || (*j)["join"].size() != hyphens.size())
      return fail("the model's answer did not list every word");
    for (std::size_t i = 0; i < hyphens.size(); ++i) {
      if (!(*j)["join"][i].is_boolean()) return fail("the model's answer did not list every word");
    }
    for (std::size_t i = 0; i < hyphens.size(); ++i) hyphens[i].join = (*j)["join"][i].get<bool>();
    return {};
  }

  std::string resolve(const std::string& text) const {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
      if (text[i] != '\x01') {
        out += text[i];
        continue;
      }
      std::size_t e = text.find('\x01', i + 1);
      std::size_t k = std::stoul(text.substr(i + 1, e - i - 1));
      const auto& h = hyphens[k];
      out += h.join ? h.left + h.right : h.left + "-" + h.right;
      i = e;
    }
    return out;
  }

  std::size_t repaired() const {
    return static_cast<std::size_t>(std::count_if(hyphens.begin(), hyphens.end(), [](const Hyphen& h) { return h.join; }));
  }
};

// The outline entries chapters start at: the top level, or the children of a single top entry
// that only holds the book's parts.
std::vector<PdfOutlineEntry> chapter_entries(const std::vector<PdfOutlineEntry>& all) {
  std::vector<PdfOutlineEntry> top, second;
  for (const auto& e : all) (e.level == 1 ? top : second).push_back(e);
  if (top.size() == 1 && !second.empty()) top = second;
  for (auto& e : top) e.title = trim(e.title);
  return top;
}

std::string block_xhtml(const Block& b, const std::string& text) {
  switch (b.kind) {
    case Block::Heading: return fmt::format("<h{0}>{1}</h{0}>\n", b.level, escape_xml(text));
    case Block::Picture: return fmt::format("<figure><img src=\"../{}\" alt=\"\"/></figure>\n", escape_xml(b.picture_path));
    case Block::Para: break;
  }
  if (b.reference) return fmt::format("<p class=\"reference\" translate=\"no\">{}</p>\n", escape_xml(text));
  if (b.apparatus) return fmt::format("<p class=\"apparatus\">{}</p>\n", escape_xml(text));
  return fmt::format("<p>{}</p>\n", escape_xml(text));
}

}  // namespace

Json convert_pdf_command(const std::vector<std::string>& raw) {
  auto args = parse_option_args(raw, {"--mode", "--hyphen-model"}, {"--no-hyphen-repair"});
  if (args.positional.size() != 1) throw std::runtime_error("convert-pdf takes one PDF");
  const std::string pdf = args.positional[0];
  std::string mode = args.value("--mode", "book");
  if (mode != "book" && mode != "article" && mode != "magazine") throw std::runtime_error("unknown mode " + mode);
  bool repair_on = !args.flags.count("--no-hyphen-repair");
  std::string model = repair_on ? args.value("--hyphen-model") : "";

  std::error_code ec;
  if (!fs::is_regular_file(pdf, ec)) return Json{{"ok", false}, {"error", fmt::format("That PDF is not there: {}", pdf)}};
  std::unique_ptr<poppler::document> doc(poppler::document::load_from_file(pdf));
  if (!doc) return Json{{"ok", false}, {"error", "This file could not be read as a PDF."}};
  if (doc->is_locked()) return Json{{"ok", false}, {"error", "This PDF is protected by a password."}};
  int n = doc->pages();
  if (n <= 0) return Json{{"ok", false}, {"error", "This PDF has no pages."}};
  std::vector<PdfOutlineEntry> outline;
  if (mode != "article") {
    auto o = read_pdf_outline(pdf);
    if (!o) return Json{{"ok", false}, {"error", o.error()}};
    outline = chapter_entries(*o);
  }

  auto folder = new_conversion_folder("pdf");
  if (!folder) return Json{{"ok", false}, {"error", folder.error()}};

  // Held while the folder is being written, so that start-up cleaning leaves it alone.
  int in_use = ::open((*folder / ".in-use").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (in_use >= 0) ::flock(in_use, LOCK_EX);
  struct Closer {
    int fd;
    ~Closer() {
      if (fd >= 0) ::close(fd);
    }
  } closer{in_use};

  Converter cv;
  cv.pages.resize(static_cast<std::size_t>(n));
  std::size_t text_chars = 0;
  for (int i = 0; i < n; ++i) {
    std::unique_ptr<poppler::page> page(doc->create_page(i));
    if (page) cv.pages[static_cast<std::size_t>(i)] = read_page(*page);
    std::size_t chars = 0;
    for (auto& l : cv.pages[static_cast<std::size_t>(i)].lines) chars += l.text.size();
    cv.pages[static_cast<std::size_t>(i)].picture = page && chars < 40;
    text_chars += chars;
    write_progress("reading", i + 1, n);
  }
  if (text_chars == 0)
    return Json{{"ok", false}, {"error", "This PDF holds no text (a scan?); Orvik cannot read it."}};

  cv.drop_furniture();
  cv.measure();

  BuiltBook book;
  std::map<std::size_t, std::string> rendered;
  poppler::page_renderer renderer;
  auto picture_for = [&](std::size_t pi) -> std::string {
    std::unique_ptr<poppler::page> page(doc->create_page(static_cast<int>(pi)));
    if (!page) return "";
    poppler::image img = renderer.render_page(page.get(), 110, 110);
    if (!img.is_valid()) return "";
    fs::path tmp = *folder / fmt::format("page-{}.png", pi + 1);
    if (!img.save(tmp.string(), "png")) return "";
    std::ifstream in(tmp, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    fs::remove(tmp, ec);
    std::string path = fmt::format("images/page-{}.png", pi + 1);
    book.assets.push_back(BuiltAsset{path, "image/png", ss.str()});
    return path;
  };
  cv.build_blocks(picture_for);

  bool model_used = false;
  std::string hyphen_note;
  if (repair_on) {
    cv.repair_by_rule();
    if (!model.empty() && !cv.hyphens.empty()) {
      auto st = cv.repair_with_model(model);
      model_used = st.has_value();
      if (!st)
        hyphen_note = fmt::format("Split words were mended by Orvik's own rules: {} could not be asked ({}).", model,
                                  st.error());
    }
  } else {
    for (auto& h : cv.hyphens) h.join = false;
  }
  write_progress("assembling", n, n);

  // The title: the document's own, else its first heading, else the file's name.
  std::string title = trim(utf8_of(doc->info_key("Title")));
  if (title.empty())
    for (auto& b : cv.blocks)
      if (b.kind == Block::Heading) {
        title = b.text;
        break;
      }
  if (title.empty()) title = fs::path(pdf).stem().string();
  book.title = title;
  book.author = trim(utf8_of(doc->info_key("Author")));

  // Chapter starts: the outline's entries where the text holds them, else the headings.
  std::vector<std::size_t> starts;
  std::vector<std::string> names;
  std::size_t sections_written = 0;
  std::size_t placed = 0;  // chapters started where their outline entry points
  if (mode != "article") {
    // An entry starts its chapter at the first block at or below where it points; an entry that
    // points nowhere we can find is looked for by its title in the text after the last start.
    std::size_t from = 0;
    for (const auto& e : outline) {
      std::optional<std::size_t> at;
      if (e.page >= 0) {
        auto pg = static_cast<std::size_t>(e.page);
        for (std::size_t i = from; i < cv.blocks.size(); ++i) {
          const auto& b = cv.blocks[i];
          if (b.page > pg || (b.page == pg && (!e.top || b.first_bottom > *e.top + 0.5))) {
            at = i;
            break;
          }
        }
        // A destination set a little below its heading still starts the chapter at the heading.
        if (at && e.top) {
          for (std::size_t i = *at; i > from; --i) {
            const auto& b = cv.blocks[i - 1];
            if (b.page != pg || *e.top - b.first_bottom > 3 * cv.body_pitch) break;
            if (b.kind == Block::Heading) {
              at = i - 1;
              break;
            }
          }
        }
      } else {
        std::string key = fold(e.title);
        for (std::size_t i = from; !key.empty() && i < cv.blocks.size(); ++i) {
          const auto& b = cv.blocks[i];
          if (b.kind == Block::Picture) continue;
          std::string bk = fold(b.kind == Block::Heading ? b.text : cv.resolve(b.text));
          if (bk == key || (b.kind == Block::Heading && bk.find(key) != std::string::npos)) {
            at = i;
            break;
          }
        }
      }
      if (!at) continue;
      if (!starts.empty() && *at <= starts.back()) continue;
      if (e.page >= 0) ++placed;
      starts.push_back(*at);
      names.push_back(e.title);
      from = *at + 1;
    }
    if (starts.size() < 2) {
      starts.clear();
      names.clear();
      placed = 0;
      // The book's own title on its title page starts no chapter.
      std::string title_key = fold(title);
      auto candidate = [&](const Block& b) { return b.kind == Block::Heading && fold(b.text) != title_key; };
      int top = 9;
      for (auto& b : cv.blocks)
        if (candidate(b)) top = std::min(top, b.level);
      for (std::size_t i = 0; i < cv.blocks.size(); ++i)
        if (candidate(cv.blocks[i]) && (mode == "magazine" || cv.blocks[i].level == top)) {
          starts.push_back(i);
          names.push_back(cv.blocks[i].text);
        }
      if (starts.size() < 2) {
        starts.clear();
        names.clear();
      } else {
        sections_written = starts.size();
      }
    }
  }
  if (starts.empty() || starts.front() != 0) {
    starts.insert(starts.begin(), 0);
    names.insert(names.begin(), names.empty() ? title : "");
  }

  std::size_t references = 0, apparatus = 0;
  for (std::size_t c = 0; c < starts.size(); ++c) {
    std::size_t end = c + 1 < starts.size() ? starts[c + 1] : cv.blocks.size();
    BuiltChapter ch;
    ch.id = fmt::format("c{:03}", c + 1);
    ch.title = names[c];
    for (std::size_t i = starts[c]; i < end; ++i) {
      const auto& b = cv.blocks[i];
      if (b.reference) ++references;
      if (b.apparatus && b.kind == Block::Para) ++apparatus;
      ch.body += block_xhtml(b, b.kind == Block::Para ? cv.resolve(b.text) : b.text);
    }
    if (trim(ch.body).empty()) continue;
    if (ch.title.empty()) {
      // The front part before the first chapter.
      ch.title = c == 0 ? title : fmt::format("Part {}", c + 1);
    }
    book.chapters.push_back(std::move(ch));
  }

  fs::path epub = *folder / "source.epub";
  if (auto st = write_built_epub(book, epub); !st) return Json{{"ok", false}, {"error", st.error()}};

  Json reply = Json::object();
  reply["ok"] = true;
  reply["epub_path"] = epub.string();
  reply["preview_root"] = folder->string();
  reply["title"] = title;
  reply["mode"] = mode;
  reply["pages"] = n;
  reply["chapters"] = book.chapters.size();
  reply["hyphens_repaired"] = cv.repaired();
  reply["hyphen_model"] = model_used ? Json(model) : Json(nullptr);
  reply["hyphens_by"] = !repair_on ? "off" : model_used ? "model" : "rules";
  reply["hyphens_kept"] = cv.hyphens.size() - cv.repaired();
  if (!hyphen_note.empty()) reply["hyphen_note"] = hyphen_note;
  reply["outline_entries"] = outline.size();
  reply["chapters_at_destinations"] = placed;
  reply["references_carried"] = references;
  reply["apparatus_carried"] = apparatus;
  reply["folios_dropped"] = cv.folios;
  reply["running_heads_dropped"] = cv.heads;
  reply["publisher_marks_dropped"] = cv.marks;
  reply["sections_written"] = sections_written;
  reply["pictures"] = book.assets.size();
  return reply;
}

}  // namespace orvik::engine
