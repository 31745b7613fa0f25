// `convert-pdf <pdf> --mode book|article|magazine [--no-hyphen-repair | --hyphen-model <id>]`:
// reads the PDF's text with its layout (poppler), drops page furniture (folios, running heads,
// publisher marks), rebuilds paragraphs, list items, footnotes and references, mends words split
// at line ends (by rule, or with one model call when a model is named), cuts chapters at the
// outline level that divides the book or at the document's own headings, carries the pictures
// drawn on text pages with their captions, keeps pages that are pictures as pictures, and writes a
// conversion folder holding source.epub.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <functional>
#include <cctype>
#include <fmt/format.h>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string_view>
#include <unordered_set>
#include <utility>

#include <poppler-document.h>
#include <poppler-image.h>
#include <poppler-page-renderer.h>
#include <poppler-page.h>
#include <poppler-toc.h>
#include <poppler.h>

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

// A picture drawn on a page of text, and the line in reading order it comes before.
struct PageImage {
  double x0 = 0, y0 = 0, x1 = 0, y1 = 0;
  std::string path;  // in the package
  std::size_t anchor = 0;
};

constexpr int kBody = -1, kNote = -2;  // a line's role; 0 and up: the caption of that picture

struct PageText {
  std::vector<PdfTextLine> lines;  // in reading order
  bool picture = false;
  std::vector<PageImage> images;
  std::vector<int> role;  // per line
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

struct GObjectUnref {
  void operator()(void* p) const {
    if (p) g_object_unref(p);
  }
};

struct SurfaceFree {
  void operator()(cairo_surface_t* s) const { cairo_surface_destroy(s); }
};

// A picture drawn on a text page, as PNG bytes.
struct DrawnPicture {
  std::size_t page = 0;
  double x0 = 0, y0 = 0, x1 = 0, y1 = 0;
  std::string png;
};

// The pictures drawn on the given pages, through poppler's GLib interface (its C++ one does not
// give them). Marks and rules (under 36 points a side) and backgrounds (most of the page, a scan
// under its text) are left out; so is a picture that comes back on three pages or more (a logo).
std::vector<DrawnPicture> drawn_pictures(const std::string& pdf, const std::vector<bool>& wanted) {
  std::vector<DrawnPicture> out;
  std::error_code ec;
  std::string abs = fs::absolute(pdf, ec).string();
  GError* err = nullptr;
  char* uri = g_filename_to_uri(abs.c_str(), nullptr, &err);
  if (!uri) {
    if (err) g_error_free(err);
    return out;
  }
  std::unique_ptr<PopplerDocument, GObjectUnref> doc(poppler_document_new_from_file(uri, nullptr, &err));
  g_free(uri);
  if (err) g_error_free(err);
  if (!doc) return out;
  std::map<std::string, int> seen;
  for (std::size_t pi = 0; pi < wanted.size(); ++pi) {
    if (!wanted[pi]) continue;
    std::unique_ptr<PopplerPage, GObjectUnref> page(poppler_document_get_page(doc.get(), static_cast<int>(pi)));
    if (!page) continue;
    double w = 0, h = 0;
    poppler_page_get_size(page.get(), &w, &h);
    GList* maps = poppler_page_get_image_mapping(page.get());
    for (GList* it = maps; it; it = it->next) {
      auto* m = static_cast<PopplerImageMapping*>(it->data);
      double x0 = std::min(m->area.x1, m->area.x2), x1 = std::max(m->area.x1, m->area.x2);
      double y0 = std::min(m->area.y1, m->area.y2), y1 = std::max(m->area.y1, m->area.y2);
      if (x1 - x0 < 36 || y1 - y0 < 36 || (x1 - x0) * (y1 - y0) > 0.6 * w * h) continue;
      std::unique_ptr<cairo_surface_t, SurfaceFree> img(poppler_page_get_image(page.get(), m->image_id));
      if (!img) continue;
      DrawnPicture d{pi, x0, y0, x1, y1, {}};
      auto write = +[](void* closure, const unsigned char* data, unsigned int length) {
        static_cast<std::string*>(closure)->append(reinterpret_cast<const char*>(data), length);
        return CAIRO_STATUS_SUCCESS;
      };
      if (cairo_surface_write_to_png_stream(img.get(), write, &d.png) != CAIRO_STATUS_SUCCESS || d.png.empty()) continue;
      ++seen[d.png];
      out.push_back(std::move(d));
    }
    poppler_page_free_image_mapping(maps);
  }
  std::erase_if(out, [&](const DrawnPicture& d) { return seen[d.png] >= 3; });
  return out;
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
  static const std::regex re(R"(^(page\s+)?(\d{1,4}|[ivxlcdm]{1,7})(\s+of\s+\d{1,4}|\s*/\s*\d{1,4})?$)", std::regex::icase);
  return std::regex_match(t, re);
}

// A copyright line, a credit or a DOI. Only ever asked of a line at a page's edge that stands
// apart from the text: the same words open body lines too ("copyright law, except ...").
bool is_publisher_mark(const std::string& t) {
  static const std::regex re(
      R"(^(©|\(c\)|copyright\b|all rights reserved|downloaded from\b|this content downloaded\b|doi:|https?://(dx\.)?doi\.org/))",
      std::regex::icase);
  return std::regex_search(t, re);
}

// A line that opens with a date ("12/17/26, 3:52 AM", "17.12.2026", "2026-12-17"): a browser's
// print header.
bool dated(const std::string& t) {
  static const std::regex re(R"(^\d{1,4}[./-]\d{1,2}[./-]\d{1,4}\b)");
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

// A list item's mark: a bullet or dash, or a number or letter with a full stop or bracket.
bool list_mark(const std::string& t) {
  static const std::regex re(R"(^(\xE2\x80\xA2|\xE2\x97\xA6|\xE2\x96\xAA|\xC2\xB7|\*|\xE2\x80\x93|\xE2\x80\x94|-|\(?(\d{1,3}|[a-z])[.)])\s+\S)");
  return std::regex_search(t, re);
}

// A reference's label: "[12]", "12." or "(12)".
bool reference_label(const std::string& t) {
  static const std::regex re(R"(^(\[\d{1,4}\]|\d{1,4}\.|\(\d{1,4}\))\s)");
  return std::regex_search(t, re);
}

// A footnote's mark: a number, a star, a dagger, or a superscript figure.
bool note_mark(const std::string& t) {
  static const std::regex re(R"(^(\d{1,3}|\*|\xE2\x80\xA0|\xE2\x80\xA1|\xC2\xB9|\xC2\xB2|\xC2\xB3|\xE2\x81[\xB0-\xB9])\s*\S)");
  return std::regex_search(t, re);
}

bool caption_word(const std::string& t) {
  static const std::regex re(R"(^(fig(ure)?|table|plate|image|illustration|photo|map|chart|abb(ildung)?)\.?\s*[0-9ivxlc]+)",
                             std::regex::icase);
  return std::regex_search(t, re);
}

// A page number in a contents list: arabic, or roman in the front matter.
bool page_ref(const std::string& t) {
  static const std::regex re(R"(^(\d{1,4}|[ivxlcdm]{1,7})$)", std::regex::icase);
  return std::regex_match(t, re);
}

// A line of a printed contents list: a title, then its page number after dot leaders or a wide
// gap. Its page number (0 for a roman one). Read from the end, in one pass: it is asked of every
// line.
std::optional<int> contents_entry(const PdfTextLine& l) {
  const std::string t = trim(l.text);
  auto roman = [](char c) { return std::strchr("ivxlcdmIVXLCDM", c) != nullptr && c != '\0'; };
  auto digit = [](char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; };
  std::size_t e = t.size(), b = e;
  while (b > 0 && digit(t[b - 1])) --b;
  if (b == e)
    while (b > 0 && roman(t[b - 1])) --b;
  if (b == e || b == 0 || e - b > (digit(t[e - 1]) ? 4u : 7u)) return std::nullopt;
  std::string number = t.substr(b);
  // Dot leaders (". . .", "....", "…") before the number, or a wide gap.
  std::size_t i = b, dots = 0;
  while (i > 0) {
    char c = t[i - 1];
    if (c == '.' || c == ' ') {
      dots += c == '.';
      --i;
    } else if (i >= 3 && t.compare(i - 3, 3, "\xE2\x80\xA6") == 0) {
      dots += 3;
      i -= 3;
    } else {
      break;
    }
  }
  bool led = dots >= 3;
  bool apart = t[b - 1] == ' ' && l.last_gap >= 1.5 * std::max(l.size, 1.0);
  if (!led && !apart) return std::nullopt;
  if (std::none_of(t.begin(), t.begin() + static_cast<std::ptrdiff_t>(i), [](unsigned char c) { return std::isalpha(c) || c >= 0x80; }))
    return std::nullopt;
  return digit(number[0]) ? std::stoi(number) : 0;
}

// The heading of a contents list.
bool is_contents_heading(const std::string& t) {
  static const std::set<std::string> names = {"contents", "tableofcontents", "inhalt", "inhaltsverzeichnis", "sommaire",
                                              "tabledesmati\xC3\xA8res", "\xC3\xADndice", "indice", "inhoud", "sumario"};
  return names.count(fold(t)) > 0;
}

bool is_references_heading(const std::string& t) {
  static const std::set<std::string> names = {"references", "bibliography", "works cited", "literature cited",
                                              "sources", "literatur", "bibliographie", "références"};
  return names.count(lower(trim(t)));
}

struct Block {
  enum Kind { Para, Heading, Picture, Table } kind = Para;
  std::string text;  // paragraph text with hyphen placeholders; heading text
  int level = 2;
  double size = 0;     // Heading: the size it is set in
  bool major = false;  // Heading: set 60% above the body or more
  std::string picture_path;  // Picture: package path
  bool reference = false;
  bool apparatus = false;
  std::size_t page = 0;  // where its first line stands
  double first_bottom = 0;
  std::vector<std::vector<std::string>> cells;  // Table: rows of cells, with hyphen placeholders
  bool head_row = false;                        // Table: its first row heads the columns
};

// The letters a block holds (how much text a chapter has).
std::size_t text_size(const Block& b) {
  if (b.kind == Block::Para) return b.text.size();
  std::size_t n = 0;
  for (const auto& row : b.cells)
    for (const auto& c : row) n += c.size();
  return n;
}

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
  int contents = 0;  // lines of a printed contents list dropped
  double body_size = 10;
  double body_pitch = 12;  // baseline to baseline in the body text
  bool body_bold = false;
  // The book's own words: written whole, and written with a hyphen inside a line.
  std::unordered_set<std::string> words_whole, words_hyphenated;

  // Which lines stand on the page's first row and which on its last.
  static void edge_rows(const PageText& p, std::vector<bool>& top, std::vector<bool>& bottom) {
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
  }

  // Whether line `i` stands apart from the text: a blank line or more away from every line off
  // its row.
  static bool apart(const PageText& p, std::size_t i, const std::vector<bool>& row) {
    const auto& l = p.lines[i];
    double h = std::max(l.y1 - l.y0, 1.0);
    for (std::size_t j = 0; j < p.lines.size(); ++j) {
      if (j == i || row[j]) continue;
      const auto& o = p.lines[j];
      if (std::max(o.y0 - l.y1, l.y0 - o.y1) < 0.9 * h) return false;
    }
    return true;
  }

  // A running head shares its row with the page number ("Title  12", or the two apart) and is not
  // set larger than the body.
  static bool with_folio(const PageText& p, std::size_t i, const std::vector<bool>& row, double body) {
    const auto& l = p.lines[i];
    if (l.size > body * 1.05 || !apart(p, i, row)) return false;
    std::istringstream in(l.text);
    std::vector<std::string> toks;
    for (std::string t; in >> t;) toks.push_back(t);
    if (toks.size() > 1 && (is_folio(toks.front()) || is_folio(toks.back()))) return true;
    for (std::size_t j = 0; j < p.lines.size(); ++j)
      if (j != i && row[j] && is_folio(p.lines[j].text)) return true;
    return false;
  }

  // The size most text is set in.
  double common_size() const {
    std::map<int, std::size_t> sizes;
    for (auto& p : pages)
      for (auto& l : p.lines) sizes[static_cast<int>(l.size * 2 + 0.5)] += l.text.size();
    std::size_t best = 0;
    double size = 0;
    for (auto& [sz, c] : sizes)
      if (c > best) best = c, size = sz / 2.0;
    return size;
  }

  // Running heads, page numbers and publisher marks: the lines on a page's first or last row,
  // dropped when they are a page number or come back (numbers aside) on many pages, or stand
  // apart beside a page number; a copyright line, credit or DOI there; a browser's print header.
  void drop_furniture() {
    std::map<std::string, int> first, last;  // how many pages have the line on their first / last row
    std::vector<bool> top, bottom;
    for (auto& p : pages) {
      edge_rows(p, top, bottom);
      std::set<std::string> seen_top, seen_bottom;
      for (std::size_t i = 0; i < p.lines.size() && p.lines.size() >= 2; ++i) {
        if (p.lines[i].table > 0) continue;  // a table's rows are its own, at a page's edge too
        std::string k = head_key(p.lines[i].text);
        if (top[i] && seen_top.insert(k).second) first[k]++;
        if (bottom[i] && seen_bottom.insert(k).second) last[k]++;
      }
    }
    const std::size_t n = pages.size();
    const double body = common_size();  // before the furniture goes
    auto repeated = [&](std::map<std::string, int>& m, const std::string& k) {
      // On many pages; or on both pages of two (a browser's print: its date and title, its address).
      return !k.empty() && ((n >= 3 && m[k] >= 3 && m[k] * 10 >= static_cast<int>(n) * 2) || (n == 2 && m[k] == 2));
    };
    for (auto& p : pages) {
      edge_rows(p, top, bottom);
      std::vector<PdfTextLine> kept;
      for (std::size_t i = 0; i < p.lines.size(); ++i) {
        const auto& l = p.lines[i];
        bool edge = (top[i] || bottom[i]) && l.table == 0;
        if (edge && is_folio(l.text)) {
          ++folios;
          continue;
        }
        std::string k = head_key(l.text);
        // A line that comes back on the pages' edges; not the title on the first page set larger
        // than the running head that repeats it.
        bool again = ((top[i] && repeated(first, k)) || (bottom[i] && repeated(last, k))) && l.size <= body * 1.05;
        bool alone = (top[i] && apart(p, i, top)) || (bottom[i] && apart(p, i, bottom));
        if (edge && is_publisher_mark(l.text) && (again || alone)) {
          ++marks;
          continue;
        }
        // A print header in small type at the top: the date, and the title beside it.
        bool header = top[i] && dated(l.text) && l.size < body * 0.95 && apart(p, i, top);
        if (edge && p.lines.size() > 1 &&
            (again || header || (top[i] && with_folio(p, i, top, body)) || (bottom[i] && with_folio(p, i, bottom, body)))) {
          ++heads;
          continue;
        }
        kept.push_back(l);
      }
      p.lines = std::move(kept);
    }
  }

  // The page numbers of a page's contents lines, per line (nullopt: not one). A table is a contents
  // list when every row ends in a page number and it stands under a contents heading or leads its
  // titles to their numbers with dots (a table of figures need not be one): its lines carry their
  // row's number.
  static std::vector<std::optional<int>> contents_entries(const PageText& p) {
    std::vector<std::optional<int>> entry(p.lines.size());
    // (table, row): its last cell so far, and that cell's page number
    std::map<std::pair<int, int>, std::pair<int, std::optional<int>>> row_number;
    std::map<int, bool> contents_table;
    std::map<int, std::pair<int, int>> leaders;  // table: its rows whose first cell ends in dots, its rows
    for (std::size_t i = 0; i < p.lines.size(); ++i) {
      const auto& l = p.lines[i];
      if (l.table == 0) {
        entry[i] = contents_entry(l);
        continue;
      }
      if (contents_table.try_emplace(l.table, i > 0 && is_contents_heading(p.lines[i - 1].text)).second) leaders[l.table] = {0, 0};
      if (l.cell == 0) {
        std::string t = trim(l.text);
        leaders[l.table].first += t.ends_with("..") || t.ends_with(". .") || t.ends_with("\xE2\x80\xA6");
        ++leaders[l.table].second;
      }
      auto& [cell, n] = row_number.try_emplace({l.table, l.row}, -1, std::nullopt).first->second;
      if (l.cell < cell) continue;
      cell = l.cell;
      std::string t = trim(l.text);
      n = page_ref(t) && l.cell > 0 ? std::optional<int>(std::isdigit(static_cast<unsigned char>(t[0])) ? std::stoi(t) : 0)
                                   : std::nullopt;
    }
    for (auto& [t, n] : leaders)
      if (n.first * 2 >= n.second && n.second > 0) contents_table[t] = true;
    for (auto& [key, v] : row_number)
      if (!v.second) contents_table[key.first] = false;
    for (std::size_t i = 0; i < p.lines.size(); ++i) {
      const auto& l = p.lines[i];
      if (l.table > 0 && contents_table[l.table]) entry[i] = row_number[{l.table, l.row}].second;
    }
    return entry;
  }

  // A printed contents list: three lines or more in a row (a title's first lines may wrap before
  // its page number) that end in a page number set apart from the title, the numbers never going
  // down, with the heading above them. Dropped: the book has its own contents.
  void drop_contents() {
    bool going_on = false;  // the list goes on from the page before
    for (auto& p : pages) {
      auto entry = contents_entries(p);
      std::vector<char> drop(p.lines.size(), 0);
      const std::size_t n = p.lines.size();
      auto wraps_into = [&](std::size_t j) {  // a title's line that goes on in the entry below
        return !entry[j] && j + 1 < n && entry[j + 1] && std::abs(p.lines[j].size - p.lines[j + 1].size) < 0.6 &&
               !ends_sentence(p.lines[j].text);
      };
      bool ends_in_list = false;
      for (std::size_t i = 0; i < n;) {
        if (!entry[i] && !wraps_into(i)) {
          ++i;
          continue;
        }
        std::size_t j = i, entries = 0;
        int last = 0;
        bool rising = true;
        while (j < n && (entry[j] || wraps_into(j))) {
          if (entry[j] && *entry[j] > 0) {
            rising = rising && *entry[j] >= last;
            last = *entry[j];
          }
          entries += entry[j].has_value();
          ++j;
        }
        if (rising && (entries >= 3 || (going_on && i == 0))) {
          for (std::size_t k = i; k < j; ++k) drop[k] = 1;
          if (i > 0 && is_contents_heading(p.lines[i - 1].text)) drop[i - 1] = 1;
          ends_in_list = j == n;
        }
        i = j;
      }
      going_on = ends_in_list;
      std::vector<PdfTextLine> kept;
      std::set<std::pair<int, int>> rows;  // a table's row counts once, however many cells it has
      for (std::size_t i = 0; i < n; ++i) {
        const auto& l = p.lines[i];
        if (!drop[i]) kept.push_back(std::move(p.lines[i]));
        else if (l.table == 0 || rows.insert({l.table, l.row}).second) ++contents;
      }
      p.lines = std::move(kept);
    }
  }

  void measure() {
    std::size_t bold_chars = 0, chars = 0;
    body_size = common_size();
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
    if (l.text.size() >= 160 || l.table > 0) return false;
    if (std::none_of(l.text.begin(), l.text.end(), [](unsigned char c) { return std::isalpha(c) || c >= 0x80; })) return false;
    if (l.size >= body_size * 1.15) return true;
    // A bold line in the body size heads a section when it stands at the left edge or centred: an
    // indented one is a term or an option's tag in a list.
    double em = std::max(l.size, 1.0);
    bool placed = l.x0 - l.col_x0 < em || std::abs((l.x0 + l.x1) - (l.col_x0 + l.col_x1)) < 2 * em;
    return l.bold && !body_bold && l.size >= body_size * 0.95 && l.text.size() < 120 && placed;
  }

  void append_line(std::string& into, const std::string& text) {
    if (into.empty()) {
      into = text;
      return;
    }
    // A word split at the line end: letters, a hyphen, then a line that goes on in lower case.
    std::size_t n = into.size();
    if (n >= 2 && into.back() == '-' && std::isalpha(static_cast<unsigned char>(into[n - 2])) && starts_lower(text)) {
      std::size_t ws = into.find_last_of(' ');
      std::string left = into.substr(ws == std::string::npos ? 0 : ws + 1);
      left.pop_back();
      std::size_t we = text.find(' ');
      std::string right = text.substr(0, we);
      into.resize(n - left.size() - 1);
      into += fmt::format("\x01{}\x01", hyphens.size());
      hyphens.push_back(Hyphen{left, right, true});
      if (we != std::string::npos) into += text.substr(we);
      return;
    }
    into += ' ';
    into += text;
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

  // Footnotes: lines set small below the page's last line of body text. Captions: the lines just
  // below a picture that name it ("Figure 2: ...") or stand centred under it, down to the end of
  // their sentence.
  void mark_roles(PageText& p) const {
    p.role.assign(p.lines.size(), kBody);
    // The foot of the text in each column (a note sits at the foot of its column), and of all.
    double bottom[3] = {-1e12, -1e12, -1e12};
    for (auto& l : p.lines)
      if (l.size >= body_size * 0.85) bottom[l.column] = std::max(bottom[l.column], l.y1);
    double page_bottom = std::max({bottom[0], bottom[1], bottom[2]});
    for (std::size_t i = 0; i < p.lines.size(); ++i) {
      const auto& l = p.lines[i];
      bool at_foot = l.column == 0 ? l.y0 > page_bottom - 0.5 : l.y0 > bottom[l.column] - 0.5 && l.y0 > bottom[0] - 0.5;
      if (l.size < body_size * 0.85 && at_foot && l.table == 0) p.role[i] = kNote;
    }
    for (std::size_t k = 0; k < p.images.size(); ++k) {
      const auto& im = p.images[k];
      p.images[k].anchor = p.lines.size();
      for (std::size_t i = 0; i < p.lines.size(); ++i) {
        const auto& l = p.lines[i];
        if (l.y0 >= im.y0 - 1 && l.col_x1 > im.x0 && l.col_x0 < im.x1 && p.role[i] == kBody) {
          p.images[k].anchor = i;
          break;
        }
      }
      std::size_t i = p.images[k].anchor;
      if (i >= p.lines.size()) continue;
      const auto& first = p.lines[i];
      double em = std::max(first.size, 1.0);
      bool named = caption_word(first.text);
      bool centred = std::abs((first.x0 + first.x1) / 2 - (im.x0 + im.x1) / 2) < 1.5 * em &&
                     first.x1 - first.x0 < 0.9 * (first.col_x1 - first.col_x0);
      if (first.y0 < im.y1 - 1 || first.y0 - im.y1 > 2.5 * body_pitch || heading(first) || first.table > 0 ||
          !(named || centred))
        continue;
      p.role[i] = static_cast<int>(k);
      for (std::size_t j = i + 1; j < p.lines.size() && !ends_sentence(p.lines[j - 1].text); ++j) {
        const auto& l = p.lines[j];
        const auto& q = p.lines[j - 1];
        if (p.role[j] != kBody || l.table > 0 || l.column != q.column || std::abs(l.size - q.size) > 0.6 || l.y0 < q.y0 ||
            l.y1 - q.y1 > 1.5 * body_pitch)
          break;
        p.role[j] = static_cast<int>(k);
      }
    }
  }

  // One run of paragraphs being built: the body text, or the notes at the pages' feet.
  struct Stream {
    Block para;
    const PdfTextLine* prev = nullptr;
    std::size_t prev_page = 0;
    bool prev_justified = false;
    int lines = 0;          // lines in the paragraph so far
    bool item = false;      // it began with a list mark or a reference's label
    double item_text = 0;   // where the text after that mark starts
    double hang = 0;        // where its later lines stand, when they stand right of its first
    bool small = false;
    bool interrupted = false;  // a figure stands between the paragraph's last line and the next
  };

  // Whether the line starts a new paragraph of the stream.
  bool starts_paragraph(const Stream& s, const PdfTextLine& l, std::size_t pi, bool in_refs, bool notes) const {
    if (s.para.text.empty() || !s.prev) return true;
    const PdfTextLine& prev = *s.prev;
    // After a figure that cut the paragraph, the gap it left says nothing.
    bool same_column = s.prev_page == pi && prev.column == l.column && l.y0 > prev.y0 && !s.interrupted;
    double em = std::max(l.size, 1.0);
    bool small = l.size < body_size * 0.85;
    if (small != s.small) return true;
    // A wider gap than the lines keep (a line set larger keeps a wider one).
    if (same_column && l.y1 - prev.y1 > std::max(body_pitch, 1.1 * l.size) * 1.3) return true;
    // A word split at the line end goes on in the next line, whatever its indent.
    bool split_word = prev.text.size() >= 2 && prev.text.back() == '-' &&
                      std::isalpha(static_cast<unsigned char>(prev.text[prev.text.size() - 2])) && starts_lower(l.text);
    bool mark = list_mark(l.text) || (notes && note_mark(l.text)) || (in_refs && reference_label(l.text));
    bool after_sentence = ends_sentence(prev.text);
    if (s.hang > 0 && same_column) {
      // Inside a hanging entry: a line back at the left starts the next entry, and so does a
      // mark or an indented line after a finished sentence.
      if (split_word) return false;
      return l.x0 < s.hang - 0.6 * em || (after_sentence && (mark || l.x0 > s.hang + 0.6 * em));
    }
    if (split_word) return false;
    bool further_in = l.x0 - prev.x0 > 0.5 * em;
    if (same_column && s.lines == 1 && further_in &&
        ((s.item && std::abs(l.x0 - s.item_text) < 0.6 * em) || (prev.col_x1 - prev.x1 < 2 * em && !after_sentence)))
      return false;  // the second line of a list item or hanging entry
    bool indented = l.x0 - l.col_x0 > 0.9 * em && l.x0 - l.col_x0 < 8 * em &&
                    !(same_column && prev.x0 - prev.col_x0 > 0.9 * em);
    // A sentence that ends short of the edge: in justified text by more than 2.5 em or a quarter of
    // the column; in ragged text where the next line's first word would have fitted after it.
    double room = prev.col_x1 - prev.x1;
    double first_word = l.x_second > l.x0 ? l.x_second - l.x0 : l.x1 - l.x0;
    bool short_end = after_sentence && (s.prev_justified ? room > 2.5 * em || room > 0.25 * (prev.col_x1 - prev.col_x0)
                                                         : room > first_word + 0.3 * em);
    if (mark && (after_sentence || s.item)) return true;
    if (same_column) return indented || short_end;
    // A new column or page: only the line's own shape tells, and a line in lower case goes on.
    return indented || (short_end && !starts_lower(l.text));
  }

  // What reading the pages into blocks carries from line to line: the body's paragraph and the
  // notes' being built, and the notes and figures waiting for the paragraph they interrupt.
  struct Reading {
    Stream body, notes;
    std::vector<Block> pending;
    bool in_refs = false;  // under a references heading
    constexpr static std::size_t kNone = static_cast<std::size_t>(-1);
    std::size_t table = kNone;  // the block of the table being read
    int table_id = 0;           // and its number on its page
  };

  // The stream's paragraph, finished: a body paragraph goes into the book, the notes and figures
  // waiting for it after it; a note waits for the body's paragraph.
  void finish(Reading& r, bool note) {
    Stream& s = note ? r.notes : r.body;
    if (!trim(s.para.text).empty()) {
      s.para.reference = r.in_refs && !note;
      s.para.apparatus = note;
      (note ? r.pending : blocks).push_back(std::move(s.para));
    }
    s.para = Block{};
    s.lines = 0;
    s.hang = 0;
    s.item = false;
    if (note) return;
    for (auto& b : r.pending) blocks.push_back(std::move(b));
    r.pending.clear();
  }

  void add_line(Reading& r, bool note, const PdfTextLine& l, std::size_t pi, bool justified) {
    Stream& s = note ? r.notes : r.body;
    bool in_refs = r.in_refs && !note;
    if (starts_paragraph(s, l, pi, in_refs, note)) {
      finish(r, note);
      s.para.page = pi;
      s.para.first_bottom = l.y1;
      s.small = l.size < body_size * 0.85;
      s.item = list_mark(l.text) || (note && note_mark(l.text)) || (in_refs && reference_label(l.text));
      s.item_text = l.x_second;
    } else if (s.hang == 0 && s.prev && l.x0 - s.prev->x0 > 0.5 * std::max(l.size, 1.0) && s.lines == 1 &&
               s.prev_page == pi && s.prev->column == l.column) {
      s.hang = l.x0;
    }
    append_line(s.para.text, l.text);
    s.interrupted = false;
    ++s.lines;
    s.prev = &l;
    s.prev_page = pi;
    s.prev_justified = justified;
  }

  // The page's pictures anchored at or before line `i` that are not placed yet, with their
  // captions, set after the paragraph they interrupt (or where they stand, between paragraphs).
  void place_figures(Reading& r, const PageText& p, std::size_t pi, std::vector<bool>& placed, std::size_t i) {
    for (std::size_t k = 0; k < p.images.size(); ++k) {
      if (placed[k] || p.images[k].anchor > i) continue;
      Block b;
      b.kind = Block::Picture;
      b.picture_path = p.images[k].path;
      b.page = pi;
      b.first_bottom = p.images[k].y1;
      for (std::size_t j = 0; j < p.lines.size(); ++j)
        if (p.role[j] == static_cast<int>(k)) append_line(b.text, p.lines[j].text);
      r.pending.push_back(std::move(b));
      placed[k] = true;
      if (r.body.para.text.empty()) finish(r, false);
      else r.body.interrupted = true;
    }
  }

  // A heading line: a block of its own, or the second line of the heading just before it.
  void add_heading(Reading& r, const PdfTextLine& l, std::size_t pi, bool justified) {
    const Stream& body = r.body;
    bool same_column = body.prev && body.prev_page == pi && body.prev->column == l.column && l.y0 > body.prev->y0;
    if (!blocks.empty() && body.para.text.empty() && r.pending.empty() && blocks.back().kind == Block::Heading &&
        same_column && heading(*body.prev) && std::abs(body.prev->size - l.size) < 0.6 &&
        l.y0 - body.prev->y1 < (l.y1 - l.y0) * 0.8) {
      blocks.back().text += " " + l.text;
    } else {
      finish(r, false);
      Block hb;
      hb.kind = Block::Heading;
      hb.text = l.text;
      hb.size = l.size;
      hb.major = l.size >= body_size * 1.6;
      hb.page = pi;
      hb.first_bottom = l.y1;
      blocks.push_back(hb);
      r.in_refs = is_references_heading(l.text);
    }
    r.body.prev = &l;
    r.body.prev_page = pi;
    r.body.prev_justified = justified;
  }

  // A line of a table: the table's block opens at its first line.
  void add_table_line(Reading& r, const PdfTextLine& l, std::size_t pi) {
    if (r.table == Reading::kNone || r.table_id != l.table) {
      finish(r, false);
      Block tb;
      tb.kind = Block::Table;
      tb.page = pi;
      tb.first_bottom = l.y1;
      tb.head_row = !body_bold;
      r.table = blocks.size();
      r.table_id = l.table;
      blocks.push_back(std::move(tb));
    }
    add_cell(blocks[r.table], l);
    r.body.prev = nullptr;  // what follows starts a paragraph of its own
  }

  // One page's lines into blocks, in reading order: a page kept as a picture first, then its
  // lines by their roles (a figure's caption, a note, a table's cell, a heading, body text).
  void read_blocks(Reading& r, PageText& p, std::size_t pi, const std::function<std::string(std::size_t)>& picture_for) {
    if (p.picture) {
      std::string path = picture_for(pi);
      if (!path.empty()) {
        finish(r, false);
        Block b;
        b.kind = Block::Picture;
        b.picture_path = path;
        b.page = pi;
        blocks.push_back(b);
        r.body.prev = nullptr;
      }
    }
    mark_roles(p);
    auto justified = justified_columns(p);
    std::vector<bool> placed(p.images.size(), false);
    r.table = Reading::kNone;
    for (std::size_t i = 0; i < p.lines.size(); ++i) {
      const auto& l = p.lines[i];
      place_figures(r, p, pi, placed, i);
      int role = p.role[i];
      if (role >= 0) continue;  // in its figure
      if (l.table == 0) r.table = Reading::kNone;
      if (role == kNote) add_line(r, true, l, pi, justified[l.column]);
      else if (l.table > 0) add_table_line(r, l, pi);
      else if (heading(l)) add_heading(r, l, pi, justified[l.column]);
      else add_line(r, false, l, pi, justified[l.column]);
    }
    place_figures(r, p, pi, placed, p.lines.size());
    finish(r, true);
    r.notes.prev = nullptr;
  }

  void build_blocks(const std::function<std::string(std::size_t)>& picture_for) {
    Reading r;
    for (std::size_t pi = 0; pi < pages.size(); ++pi) read_blocks(r, pages[pi], pi, picture_for);
    finish(r, false);
  }

  // A line of a table's cell: its cell's lines are joined as a paragraph's are. The first row heads
  // the columns when it alone is bold.
  void add_cell(Block& t, const PdfTextLine& l) {
    auto row = static_cast<std::size_t>(l.row), cell = static_cast<std::size_t>(l.cell);
    if (t.cells.size() <= row) t.cells.resize(row + 1, std::vector<std::string>(static_cast<std::size_t>(l.cells)));
    append_line(t.cells[row][cell], l.text);
    if ((row == 0) != l.bold) t.head_row = false;
  }

  // Heading levels from the sizes the book sets them in, largest first (h1, h2, h3), headings in
  // bold body type below them all (at most h4): a section's subsections stand a level under it.
  void set_heading_levels() {
    std::set<int, std::greater<int>> sizes;
    for (auto& b : blocks)
      if (b.kind == Block::Heading && b.size >= body_size * 1.15) sizes.insert(static_cast<int>(std::lround(b.size * 2)));
    for (auto& b : blocks) {
      if (b.kind != Block::Heading) continue;
      if (b.size >= body_size * 1.15) {
        auto rank = std::distance(sizes.begin(), sizes.find(static_cast<int>(std::lround(b.size * 2))));
        b.level = static_cast<int>(std::min<std::ptrdiff_t>(rank + 1, 3));
      } else {
        b.level = static_cast<int>(std::min<std::size_t>(sizes.size() + 1, 4));
      }
    }
  }

  // The hyphen goes when the book writes the joined word elsewhere, stays when the book writes
  // the word with its hyphen inside a line; else it goes unless what is left of it is itself a
  // compound or the right part is a word that usually stands alone after a hyphen ("pre- and").
  // A compound broken at its own hyphen keeps it also when the book writes it with other endings
  // ("systemd-homed" elsewhere, "systemd-" "homed.service" here): compounds compare up to the
  // first full stop, slash or other mark after their hyphen.
  static std::string compound_stem(const std::string& k) {
    std::size_t h = k.find('-');
    if (h == std::string::npos) return k;
    std::size_t e = h + 1;
    while (e < k.size() && (std::isalnum(static_cast<unsigned char>(k[e])) || static_cast<unsigned char>(k[e]) >= 0x80)) ++e;
    return k.substr(0, e);
  }

  void repair_by_rule() {
    std::unordered_set<std::string> stems;
    for (const auto& k : words_hyphenated) stems.insert(compound_stem(k));
    for (auto& h : hyphens) {
      std::string joined = word_key(h.left + h.right), kept = word_key(h.left + "-" + h.right);
      bool written_so = words_hyphenated.count(kept) || stems.count(compound_stem(kept));
      if (written_so && !words_whole.count(joined)) h.join = false;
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

// A chapter cut: the block it starts at, its name, and whether its entry pointed to a place.
struct Cut {
  std::size_t at = 0;
  std::string title;
  bool at_destination = false;
};

// The outline's entries placed in the text (in order, each after the one before), cut at the level
// that divides the book into chapters: the top level, unless it does not divide the book (fewer
// than three chapters, or one holding half the text) or its entries are mostly parts (a title page
// and its children, the first child on a later page); then the level below, and so on. An entry
// above the chosen level whose own text is short (a part's title page) opens the chapter of its
// first child; one with a page or more of its own is a chapter of its own.
std::vector<Cut> outline_cuts(const std::vector<PdfOutlineEntry>& entries, const std::vector<std::optional<std::size_t>>& at,
                              const std::vector<Block>& blocks) {
  struct Placed {
    std::size_t at;
    int level;
    std::string title;
    bool dest;
  };
  std::vector<Placed> ps;
  for (std::size_t i = 0; i < entries.size(); ++i)
    if (at[i]) ps.push_back({*at[i], entries[i].level, trim(entries[i].title), entries[i].page >= 0});
  if (ps.empty()) return {};
  std::vector<std::size_t> chars(blocks.size() + 1, 0);  // body text before each block
  for (std::size_t i = 0; i < blocks.size(); ++i)
    chars[i + 1] = chars[i] + text_size(blocks[i]);
  const std::size_t n = ps.size();
  auto next_at = [&](std::size_t t) { return t + 1 < n ? ps[t + 1].at : blocks.size(); };
  auto subtree_end = [&](std::size_t t) {
    for (std::size_t u = t + 1; u < n; ++u)
      if (ps[u].level <= ps[t].level) return ps[u].at;
    return blocks.size();
  };
  auto has_children = [&](std::size_t t) { return t + 1 < n && ps[t + 1].level > ps[t].level; };
  auto own = [&](std::size_t t) { return chars[next_at(t)] - chars[ps[t].at]; };
  auto total = [&](std::size_t t) { return chars[subtree_end(t)] - chars[ps[t].at]; };
  constexpr std::size_t kOwnChapter = 2000;  // about a page of text
  // The cuts at level `d`, with the text each chapter holds.
  auto cuts_at = [&](int d, std::vector<std::size_t>* sizes) {
    std::vector<Cut> cuts;
    std::optional<std::size_t> carry;  // a folded entry's start, for the next cut
    for (std::size_t t = 0; t < n; ++t) {
      const auto& e = ps[t];
      if (e.level > d) continue;
      bool container = e.level < d && has_children(t);
      if (container && own(t) < kOwnChapter) {
        if (!carry) carry = e.at;
        continue;
      }
      Cut c{carry.value_or(e.at), e.title, e.dest};
      carry.reset();
      std::size_t end = container ? next_at(t) : subtree_end(t);
      if (sizes) sizes->push_back(chars[end] - chars[c.at]);
      cuts.push_back(std::move(c));
    }
    return cuts;
  };
  int deepest = 1;
  for (auto& e : ps) deepest = std::max(deepest, e.level);
  int d = 1;
  while (d < deepest) {
    std::vector<std::size_t> sizes;
    auto cuts = cuts_at(d, &sizes);
    std::size_t all = 0, biggest = 0;
    for (auto z : sizes) all += z, biggest = std::max(biggest, z);
    bool divides = cuts.size() >= 3 && biggest * 2 <= all;
    std::size_t in_containers = 0, in_parts = 0;
    for (std::size_t t = 0; t < n; ++t) {
      if (ps[t].level != d || !has_children(t)) continue;
      in_containers += total(t);
      bool child_later = ps[t + 1].at < blocks.size() && ps[t].at < blocks.size() &&
                         blocks[ps[t + 1].at].page > blocks[ps[t].at].page;
      if (own(t) < kOwnChapter && child_later) in_parts += total(t);
    }
    bool parts = in_containers * 2 >= all && in_parts * 10 >= in_containers * 6;
    if (divides && !parts) break;
    ++d;
  }
  return cuts_at(d, nullptr);
}

// A block as XHTML, its text mended by `resolve`.
std::string block_xhtml(const Block& b, const std::function<std::string(const std::string&)>& resolve) {
  switch (b.kind) {
    case Block::Heading: return fmt::format("<h{0}>{1}</h{0}>\n", b.level, escape_xml(b.text));
    case Block::Picture: {
      std::string caption = trim(resolve(b.text));
      if (!caption.empty())
        return fmt::format("<figure><img src=\"../{}\" alt=\"\"/><figcaption>{}</figcaption></figure>\n",
                           escape_xml(b.picture_path), escape_xml(caption));
      return fmt::format("<figure><img src=\"../{}\" alt=\"\"/></figure>\n", escape_xml(b.picture_path));
    }
    case Block::Table: {
      std::string out = "<table>\n";
      for (std::size_t r = 0; r < b.cells.size(); ++r) {
        const char* tag = r == 0 && b.head_row ? "th" : "td";
        out += "<tr>";
        for (const auto& c : b.cells[r]) out += fmt::format("<{0}>{1}</{0}>", tag, escape_xml(trim(resolve(c))));
        out += "</tr>\n";
      }
      return out + "</table>\n";
    }
    case Block::Para: break;
  }
  std::string text = escape_xml(resolve(b.text));
  if (b.reference) return fmt::format("<p class=\"reference\" translate=\"no\">{}</p>\n", text);
  if (b.apparatus) return fmt::format("<p class=\"apparatus\" translate=\"no\">{}</p>\n", text);
  return fmt::format("<p>{}</p>\n", text);
}

// What the command was asked.
struct PdfRequest {
  std::string pdf;
  std::string mode = "book";
  bool repair = true;
  std::string model;  // the model that mends split words; empty: the rules do
};

PdfRequest read_request(const std::vector<std::string>& raw) {
  auto args = parse_option_args(raw, {"--mode", "--hyphen-model"}, {"--no-hyphen-repair"});
  if (args.positional.size() != 1) throw std::runtime_error("convert-pdf takes one PDF");
  PdfRequest r;
  r.pdf = args.positional[0];
  r.mode = args.value("--mode", "book");
  if (r.mode != "book" && r.mode != "article" && r.mode != "magazine") throw std::runtime_error("unknown mode " + r.mode);
  r.repair = !args.flags.count("--no-hyphen-repair");
  r.model = r.repair ? args.value("--hyphen-model") : "";
  return r;
}

// A new conversion folder, locked while it is being written so that start-up cleaning leaves it
// alone.
struct HeldFolder {
  fs::path dir;
  int fd = -1;
  HeldFolder() = default;
  HeldFolder(const HeldFolder&) = delete;
  HeldFolder& operator=(const HeldFolder&) = delete;
  HeldFolder(HeldFolder&& o) noexcept : dir(std::move(o.dir)), fd(std::exchange(o.fd, -1)) {}
  ~HeldFolder() {
    if (fd >= 0) ::close(fd);
  }
};

Result<HeldFolder> hold_conversion_folder() {
  auto folder = new_conversion_folder("pdf");
  if (!folder) return fail(folder.error());
  HeldFolder h;
  h.dir = *folder;
  h.fd = ::open((h.dir / ".in-use").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (h.fd >= 0) ::flock(h.fd, LOCK_EX);
  return h;
}

// Whether a page with almost no text shows something besides it (a drawing, a photograph): its
// rendering has ink outside the boxes of its lines. A blank page, or one with only a page number
// or a title on it, is no picture.
bool ink_beyond_text(const poppler::page& page, const std::vector<PdfTextLine>& lines) {
  constexpr double kDpi = 36, kScale = kDpi / 72;
  poppler::page_renderer renderer;
  poppler::image img = renderer.render_page(&page, kDpi, kDpi);
  if (!img.is_valid() || (img.format() != poppler::image::format_argb32 && img.format() != poppler::image::format_rgb24))
    return false;
  const int w = img.width(), h = img.height(), stride = img.bytes_per_row();
  std::vector<char> text(static_cast<std::size_t>(w) * static_cast<std::size_t>(h), 0);
  for (const auto& l : lines) {
    int x0 = std::max(0, static_cast<int>((l.x0 - 2) * kScale)), x1 = std::min(w, static_cast<int>((l.x1 + 2) * kScale) + 1);
    int y0 = std::max(0, static_cast<int>((l.y0 - 2) * kScale)), y1 = std::min(h, static_cast<int>((l.y1 + 2) * kScale) + 1);
    for (int y = y0; y < y1; ++y)
      for (int x = x0; x < x1; ++x) text[static_cast<std::size_t>(y) * static_cast<std::size_t>(w) + static_cast<std::size_t>(x)] = 1;
  }
  const auto* data = reinterpret_cast<const unsigned char*>(img.const_data());
  std::size_t ink = 0;
  for (int y = 0; y < h; ++y) {
    const unsigned char* row = data + static_cast<std::ptrdiff_t>(y) * stride;
    for (int x = 0; x < w; ++x) {
      const unsigned char* px = row + 4 * x;
      if (text[static_cast<std::size_t>(y) * static_cast<std::size_t>(w) + static_cast<std::size_t>(x)]) continue;
      if (px[0] < 0xE0 || px[1] < 0xE0 || px[2] < 0xE0) ++ink;
    }
  }
  return ink > std::max<std::size_t>(20, static_cast<std::size_t>(w) * static_cast<std::size_t>(h) / 2000);
}

// Every page's lines in reading order, with progress; a page with almost no text that shows
// something else becomes a picture. The letters read, in all.
std::size_t read_pages(const poppler::document& doc, Converter& cv) {
  const int n = doc.pages();
  cv.pages.resize(static_cast<std::size_t>(n));
  std::size_t text_chars = 0;
  for (int i = 0; i < n; ++i) {
    auto& pt = cv.pages[static_cast<std::size_t>(i)];
    std::unique_ptr<poppler::page> page(doc.create_page(i));
    if (page) pt = read_page(*page);
    std::size_t chars = 0;
    for (auto& l : pt.lines) chars += l.text.size();
    pt.picture = page && chars < 40 && ink_beyond_text(*page, pt.lines);
    text_chars += chars;
    write_progress("reading", i + 1, n);
  }
  return text_chars;
}

// The pictures drawn on text pages, placed on their pages and added to the book.
void add_drawn_pictures(const std::string& pdf, Converter& cv, BuiltBook& book) {
  std::vector<bool> text_pages;
  for (auto& p : cv.pages) text_pages.push_back(!p.picture);
  std::size_t k = 0;
  for (auto& d : drawn_pictures(pdf, text_pages)) {
    std::string path = fmt::format("images/picture-{}.png", ++k);
    cv.pages[d.page].images.push_back(PageImage{d.x0, d.y0, d.x1, d.y1, path, 0});
    book.assets.push_back(BuiltAsset{path, "image/png", std::move(d.png)});
  }
}

// A page kept as a picture: rendered, added to the book; its path in the package ("" if it
// could not be rendered).
std::string page_picture(const poppler::document& doc, std::size_t pi, const fs::path& folder, BuiltBook& book) {
  std::unique_ptr<poppler::page> page(doc.create_page(static_cast<int>(pi)));
  if (!page) return "";
  poppler::page_renderer renderer;
  poppler::image img = renderer.render_page(page.get(), 110, 110);
  if (!img.is_valid()) return "";
  fs::path tmp = folder / fmt::format("page-{}.png", pi + 1);
  if (!img.save(tmp.string(), "png")) return "";
  std::ifstream in(tmp, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  std::error_code ec;
  fs::remove(tmp, ec);
  std::string path = fmt::format("images/page-{}.png", pi + 1);
  book.assets.push_back(BuiltAsset{path, "image/png", ss.str()});
  return path;
}

// Who mended the split words: the rules, a model (one call), or nobody (repair off); the note says
// why a named model could not be asked.
struct HyphenOutcome {
  bool model_used = false;
  std::string note;
};

HyphenOutcome mend_hyphens(Converter& cv, const PdfRequest& req) {
  HyphenOutcome out;
  if (!req.repair) {
    for (auto& h : cv.hyphens) h.join = false;
    return out;
  }
  cv.repair_by_rule();
  if (req.model.empty() || cv.hyphens.empty()) return out;
  auto st = cv.repair_with_model(req.model);
  out.model_used = st.has_value();
  if (!st)
    out.note = fmt::format("Split words were mended by Orvik's own rules: {} could not be asked ({}).", req.model, st.error());
  return out;
}

// The title: the document's own, else its first heading, else the file's name.
std::string book_title(const poppler::document& doc, const Converter& cv, const std::string& pdf) {
  std::string title = trim(utf8_of(doc.info_key("Title")));
  if (title.empty())
    for (auto& b : cv.blocks)
      if (b.kind == Block::Heading) {
        title = b.text;
        break;
      }
  if (title.empty()) title = fs::path(pdf).stem().string();
  return title;
}

// Where the chapters start and what they are called.
struct ChapterPlan {
  std::vector<std::size_t> starts;
  std::vector<std::string> names;
  std::size_t sections_written = 0;  // chapters cut at the document's own headings
  std::size_t placed = 0;            // chapters started where their outline entry points
};

// Each outline entry's first block: the first at or below where it points (the heading just above
// when the destination is set a little below it), or, for an entry that points nowhere we can
// find, the block its title names after the last start.
std::vector<std::optional<std::size_t>> place_outline(const std::vector<PdfOutlineEntry>& outline, const Converter& cv) {
  std::vector<std::optional<std::size_t>> entry_at(outline.size());
  std::vector<std::string> block_keys;
  std::size_t from = 0;
  for (std::size_t ei = 0; ei < outline.size(); ++ei) {
    const auto& e = outline[ei];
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
      if (block_keys.empty())
        for (const auto& b : cv.blocks)
          block_keys.push_back(b.kind == Block::Heading ? fold(b.text) : b.kind == Block::Para ? fold(cv.resolve(b.text)) : "");
      std::string key = fold(e.title);
      for (std::size_t i = from; !key.empty() && i < cv.blocks.size(); ++i) {
        const auto& bk = block_keys[i];
        if (bk == key || (cv.blocks[i].kind == Block::Heading && bk.find(key) != std::string::npos)) {
          at = i;
          break;
        }
      }
    }
    if (!at || (from > 0 && *at < from)) continue;
    // A page kept as a picture goes with what starts on it (a part's title page).
    while (*at > from && cv.blocks[*at - 1].kind == Block::Picture && cv.blocks[*at - 1].first_bottom == 0 &&
           cv.blocks[*at - 1].page == cv.blocks[*at].page)
      --*at;
    entry_at[ei] = at;
    from = *at + 1;
  }
  return entry_at;
}

// Without a usable outline: the largest headings (set 60% above the body where the book has
// them, else every one; in a magazine every one), the book's own title on its title page aside.
ChapterPlan chapters_from_headings(const Converter& cv, const std::string& title, const std::string& mode) {
  ChapterPlan plan;
  std::string title_key = fold(title);
  auto candidate = [&](const Block& b) { return b.kind == Block::Heading && fold(b.text) != title_key; };
  bool any_major = std::any_of(cv.blocks.begin(), cv.blocks.end(), [&](const Block& b) { return candidate(b) && b.major; });
  for (std::size_t i = 0; i < cv.blocks.size(); ++i)
    if (candidate(cv.blocks[i]) && (mode == "magazine" || !any_major || cv.blocks[i].major)) {
      plan.starts.push_back(i);
      plan.names.push_back(cv.blocks[i].text);
    }
  if (plan.starts.size() < 2) return {};
  plan.sections_written = plan.starts.size();
  return plan;
}

// The chapters: an article is one; a book or magazine is cut at its outline where the text holds
// it, else at its headings. The part before the first cut is a chapter of its own.
ChapterPlan plan_chapters(const std::string& mode, const std::vector<PdfOutlineEntry>& outline, const Converter& cv,
                          const std::string& title) {
  ChapterPlan plan;
  if (mode != "article") {
    for (const auto& c : outline_cuts(outline, place_outline(outline, cv), cv.blocks)) {
      if (!plan.starts.empty() && c.at <= plan.starts.back()) continue;
      if (c.at_destination) ++plan.placed;
      plan.starts.push_back(c.at);
      plan.names.push_back(c.title);
    }
    if (plan.starts.size() < 2) plan = chapters_from_headings(cv, title, mode);
  }
  if (plan.starts.empty() || plan.starts.front() != 0) {
    plan.starts.insert(plan.starts.begin(), 0);
    plan.names.insert(plan.names.begin(), plan.names.empty() ? title : "");
  }
  return plan;
}

// The chapters written into the book; the reference and apparatus blocks they carry.
std::pair<std::size_t, std::size_t> write_chapters(const ChapterPlan& plan, const Converter& cv, const std::string& title,
                                                   BuiltBook& book) {
  std::size_t references = 0, apparatus = 0;
  auto resolve = [&](const std::string& t) { return cv.resolve(t); };
  for (std::size_t c = 0; c < plan.starts.size(); ++c) {
    std::size_t end = c + 1 < plan.starts.size() ? plan.starts[c + 1] : cv.blocks.size();
    BuiltChapter ch;
    ch.id = fmt::format("c{:03}", c + 1);
    ch.title = plan.names[c];
    for (std::size_t i = plan.starts[c]; i < end; ++i) {
      const auto& b = cv.blocks[i];
      if (b.reference) ++references;
      if (b.apparatus && b.kind == Block::Para) ++apparatus;
      ch.body += block_xhtml(b, resolve);
    }
    if (trim(ch.body).empty()) continue;
    if (ch.title.empty()) ch.title = c == 0 ? title : fmt::format("Part {}", c + 1);  // the front part
    book.chapters.push_back(std::move(ch));
  }
  return {references, apparatus};
}

}  // namespace

Json convert_pdf_command(const std::vector<std::string>& raw) {
  const PdfRequest req = read_request(raw);
  std::error_code ec;
  if (!fs::is_regular_file(req.pdf, ec)) return Json{{"ok", false}, {"error", fmt::format("That PDF is not there: {}", req.pdf)}};
  std::unique_ptr<poppler::document> doc(poppler::document::load_from_file(req.pdf));
  if (!doc) return Json{{"ok", false}, {"error", "This file could not be read as a PDF."}};
  if (doc->is_locked()) return Json{{"ok", false}, {"error", "This PDF is protected by a password."}};
  const int n = doc->pages();
  if (n <= 0) return Json{{"ok", false}, {"error", "This PDF has no pages."}};
  std::vector<PdfOutlineEntry> outline;
  if (req.mode != "article") {
    auto o = read_pdf_outline(req.pdf, kPdfOutlineMaxDepth);
    if (!o) return Json{{"ok", false}, {"error", o.error()}};
    outline = std::move(*o);
  }
  auto folder = hold_conversion_folder();
  if (!folder) return Json{{"ok", false}, {"error", folder.error()}};

  Converter cv;
  if (read_pages(*doc, cv) == 0) return Json{{"ok", false}, {"error", "This PDF holds no text (a scan?); Orvik cannot read it."}};
  cv.drop_furniture();
  cv.drop_contents();
  cv.measure();
  BuiltBook book;
  add_drawn_pictures(req.pdf, cv, book);
  cv.build_blocks([&](std::size_t pi) { return page_picture(*doc, pi, folder->dir, book); });
  cv.set_heading_levels();
  const HyphenOutcome hyphens = mend_hyphens(cv, req);
  write_progress("assembling", n, n);

  const std::string title = book_title(*doc, cv, req.pdf);
  book.title = title;
  book.author = trim(utf8_of(doc->info_key("Author")));
  const ChapterPlan plan = plan_chapters(req.mode, outline, cv, title);
  auto [references, apparatus] = write_chapters(plan, cv, title, book);
  fs::path epub = folder->dir / "source.epub";
  if (auto st = write_built_epub(book, epub); !st) return Json{{"ok", false}, {"error", st.error()}};

  Json reply = Json::object();
  reply["ok"] = true;
  reply["epub_path"] = epub.string();
  reply["preview_root"] = folder->dir.string();
  reply["title"] = title;
  reply["mode"] = req.mode;
  reply["pages"] = n;
  reply["chapters"] = book.chapters.size();
  reply["hyphens_repaired"] = cv.repaired();
  reply["hyphen_model"] = hyphens.model_used ? Json(req.model) : Json(nullptr);
  reply["hyphens_by"] = !req.repair ? "off" : hyphens.model_used ? "model" : "rules";
  reply["hyphens_kept"] = cv.hyphens.size() - cv.repaired();
  if (!hyphens.note.empty()) reply["hyphen_note"] = hyphens.note;
  reply["outline_entries"] = outline.size();
  reply["chapters_at_destinations"] = plan.placed;
  reply["references_carried"] = references;
  reply["apparatus_carried"] = apparatus;
  reply["folios_dropped"] = cv.folios;
  reply["running_heads_dropped"] = cv.heads;
  reply["publisher_marks_dropped"] = cv.marks;
  reply["blocks_discarded"] = cv.contents;
  reply["sections_written"] = plan.sections_written;
  reply["pictures"] = book.assets.size();
  return reply;
}

}  // namespace orvik::engine
