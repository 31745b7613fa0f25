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

struct Line {
  std::string text;
  double size = 0;
  double top = 0, bottom = 0, left = 0, right = 0;
};

struct PageText {
  std::vector<Line> lines;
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

// Running heads compare without their page numbers.
std::string head_key(const std::string& s) {
  std::string out;
  for (unsigned char c : s)
    if (!std::isdigit(c)) out += static_cast<char>(std::tolower(c));
  return trim(out);
}

PageText read_page(const poppler::page& page) {
  PageText pt;
  auto boxes = page.text_list(poppler::page::text_list_include_font);
  Line cur;
  bool open = false;
  for (auto& b : boxes) {
    auto r = b.bbox();
    std::string word = utf8_of(b.text());
    double mid = r.y() + r.height() / 2;
    bool same = open && mid > cur.top - 1 && mid < cur.bottom + 1 && r.x() >= cur.left - 1;
    if (!same) {
      if (open && !trim(cur.text).empty()) pt.lines.push_back(cur);
      cur = Line{};
      cur.top = r.y();
      cur.bottom = r.y() + r.height();
      cur.left = r.x();
      cur.right = r.x() + r.width();
      open = true;
    } else if (!cur.text.empty() && cur.text.back() != ' ') {
      cur.text += ' ';
    }
    cur.text += word;
    if (b.has_space_after()) cur.text += ' ';
    cur.size = std::max(cur.size, b.get_font_size());
    cur.right = std::max(cur.right, r.x() + r.width());
    cur.top = std::min(cur.top, r.y());
    cur.bottom = std::max(cur.bottom, r.y() + r.height());
  }
  if (open && !trim(cur.text).empty()) pt.lines.push_back(cur);
  for (auto& l : pt.lines) l.text = trim(l.text);
  return pt;
}

bool is_folio(const std::string& t) {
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
};

struct Hyphen {
  std::string left, right;
  bool join = true;  // true: the hyphen goes ("exam-" "ple" → "example")
};

struct Converter {
  std::vector<PageText> pages;
  std::vector<Block> blocks;
  std::vector<Hyphen> hyphens;
  int folios = 0, heads = 0, marks = 0;
  double body_size = 10;

  void drop_furniture() {
    std::map<std::string, int> first, last;
    for (auto& p : pages) {
      if (p.lines.empty()) continue;
      first[head_key(p.lines.front().text)]++;
      if (p.lines.size() > 1) last[head_key(p.lines.back().text)]++;
    }
    std::size_t n = pages.size();
    auto repeated = [&](std::map<std::string, int>& m, const std::string& k) {
      return !k.empty() && n >= 3 && m[k] >= 3 && m[k] * 10 >= static_cast<int>(n) * 3;
    };
    for (auto& p : pages) {
      std::vector<Line> kept;
      for (std::size_t i = 0; i < p.lines.size(); ++i) {
        const auto& l = p.lines[i];
        bool edge = i == 0 || i + 1 == p.lines.size();
        if (edge && is_folio(l.text)) {
          ++folios;
          continue;
        }
        if ((i == 0 && repeated(first, head_key(l.text))) || (i + 1 == p.lines.size() && i > 0 && repeated(last, head_key(l.text)))) {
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
    for (auto& p : pages)
      for (auto& l : p.lines) sizes[static_cast<int>(l.size * 2 + 0.5)] += l.text.size();
    std::size_t best = 0;
    for (auto& [s, c] : sizes)
      if (c > best) best = c, body_size = s / 2.0;
    if (body_size <= 0) body_size = 10;
  }

  bool heading(const Line& l) const { return l.size >= body_size * 1.25 && l.text.size() < 160; }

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
    double prev_bottom = 0, prev_height = 0;
    std::string prev_text;
    for (std::size_t pi = 0; pi < pages.size(); ++pi) {
      auto& p = pages[pi];
      if (p.picture) {
        std::string path = picture_for(pi);
        if (!path.empty()) {
          flush();
          Block b;
          b.kind = Block::Picture;
          b.picture_path = path;
          blocks.push_back(b);
        }
      }
      bool first_on_page = true;
      for (const auto& l : p.lines) {
        double h = l.bottom - l.top;
        if (heading(l)) {
          // A heading that runs over two lines stays one heading.
          if (!blocks.empty() && para.text.empty() && blocks.back().kind == Block::Heading && !first_on_page &&
              l.top - prev_bottom < h * 0.8) {
            blocks.back().text += " " + l.text;
          } else {
            flush();
            Block hb;
            hb.kind = Block::Heading;
            hb.text = l.text;
            hb.level = l.size >= body_size * 1.6 ? 1 : 2;
            blocks.push_back(hb);
            in_refs = is_references_heading(l.text);
          }
        } else {
          bool new_para = para.text.empty();
          if (!new_para) {
            if (first_on_page) {
              new_para = ends_sentence(prev_text) && !starts_lower(l.text);
            } else {
              double gap = l.top - prev_bottom;
              new_para = gap > std::max(prev_height, h) * 0.9;
            }
          }
          if (new_para) flush();
          append_line(para, l.text);
          para.apparatus = l.size < body_size * 0.85;
        }
        prev_bottom = l.bottom;
        prev_height = h;
        prev_text = l.text;
        first_on_page = false;
      }
    }
    flush();
  }

  // Rule: the hyphen goes unless what is left of it is itself a compound or the right part is a
  // word that usually stands alone after a hyphen ("and", "or" in "pre- and post-").
  void repair_by_rule() {
    for (auto& h : hyphens) h.join = h.left.find('-') == std::string::npos && h.right != "and" && h.right != "or";
  }

  // One model call: every split word with its neighbours; the answer keeps or drops each hyphen.
  bool repair_with_model(const std::string& model) {
    if (hyphens.empty()) return true;
    auto ep = resolve_endpoint(model);
    if (!ep) return false;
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
    auto res = chat_once(*ep, req, nullptr);
    if (!res.ok) return false;
    auto j = parse_lenient(res.content);
    if (!j || !j->is_object() || !j->contains("join") || !(*j)["join"].is_array() || (*j)["join"].size() != hyphens.size())
      return false;
    for (std::size_t i = 0; i < hyphens.size(); ++i) {
      if (!(*j)["join"][i].is_boolean()) return false;
    }
    for (std::size_t i = 0; i < hyphens.size(); ++i) hyphens[i].join = (*j)["join"][i].get<bool>();
    return true;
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

std::vector<std::string> outline_titles(poppler::document& doc) {
  std::vector<std::string> out;
  std::unique_ptr<poppler::toc> toc(doc.create_toc());
  if (!toc || !toc->root()) return out;
  auto top = toc->root()->children();
  // A single entry that only holds the book's parts: its children are the chapters.
  if (top.size() == 1 && !top[0]->children().empty()) top = top[0]->children();
  for (auto* item : top) out.push_back(trim(utf8_of(item->title())));
  return out;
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
  if (repair_on) {
    cv.repair_by_rule();
    if (!model.empty()) model_used = cv.repair_with_model(model);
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
  if (mode != "article") {
    auto titles = outline_titles(*doc);
    std::size_t from = 0;
    for (const auto& t : titles) {
      std::string key = fold(t);
      if (key.empty()) continue;
      for (std::size_t i = from; i < cv.blocks.size(); ++i) {
        const auto& b = cv.blocks[i];
        if (b.kind == Block::Picture) continue;
        std::string bk = fold(b.kind == Block::Heading ? b.text : cv.resolve(b.text));
        if (bk == key || (b.kind == Block::Heading && bk.starts_with(key))) {
          starts.push_back(i);
          names.push_back(t);
          from = i + 1;
          break;
        }
      }
    }
    if (starts.size() < 2) {
      starts.clear();
      names.clear();
      int top = 9;
      for (auto& b : cv.blocks)
        if (b.kind == Block::Heading) top = std::min(top, b.level);
      for (std::size_t i = 0; i < cv.blocks.size(); ++i)
        if (cv.blocks[i].kind == Block::Heading && (mode == "magazine" || cv.blocks[i].level == top)) {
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
