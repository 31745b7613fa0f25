// `kepub <book.epub> <copy.kepub.epub>`: a copy of the book in which every sentence of the text is
// wrapped in a numbered span (class koboSpan, id kobo.<paragraph>.<sentence>) and the body's content
// in the book-columns/book-inner pair, the way e-readers of that family expect. Everything else is
// carried over unchanged; the copy is written to a temporary file and renamed into place, so a
// failed run leaves no partial copy behind.
#include <cctype>
#include <fmt/format.h>
#include <set>

#include <pugixml.hpp>

#include "epub.hpp"
#include "html_reader.hpp"
#include "markup_depth.hpp"
#include "oneshot/import_commands.hpp"
#include "xhtml_writer.hpp"

namespace orvik::engine {

namespace fs = std::filesystem;

namespace {

// Entering one of these in `Spanner::walk` opens a new paragraph number, nested ones included: a
// blockquote around one p uses up two numbers.
const std::set<std::string> kBlocks = {"p", "h1", "h2", "h3", "h4", "h5", "h6", "li", "blockquote", "td", "th",
                                       "dt", "dd", "figcaption", "pre", "caption", "div", "section", "aside"};
// Text below these gets no spans, so a `code` inside a paragraph stays as it was; an inserted span
// would corrupt a script, a style sheet or a drawing.
const std::set<std::string> kSkip = {"script", "style", "svg", "math", "head", "title", "code"};

// The name without its namespace prefix, "xhtml:p" as "p", so prefixed documents match the sets
// above too.
std::string local(const pugi::xml_node& n) {
  std::string s = n.name();
  auto c = s.find(':');
  return c == std::string::npos ? s : s.substr(c + 1);
}

// Sentences: cut after . ! ? (with closing quotes and brackets) followed by white space.
std::vector<std::string> sentences(const std::string& text) {
  // The pieces joined together give back the text exactly, because white space after a stop stays
  // with the sentence before it: "Hi. You" becomes "Hi. " and "You". "3.14" is not cut, since no
  // white space follows the stop.
  std::vector<std::string> out;
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c != '.' && c != '!' && c != '?') continue;
    std::size_t j = i + 1;
    while (j < text.size() && (text[j] == '"' || text[j] == '\'' || text[j] == ')' || text[j] == ']')) ++j;
    // Closing curly quotes (UTF-8 E2 80 9D / E2 80 99).
    while (j + 2 < text.size() && static_cast<unsigned char>(text[j]) == 0xE2 && static_cast<unsigned char>(text[j + 1]) == 0x80 &&
           (static_cast<unsigned char>(text[j + 2]) == 0x9D || static_cast<unsigned char>(text[j + 2]) == 0x99))
      j += 3;
    if (j < text.size() && std::isspace(static_cast<unsigned char>(text[j]))) {
      while (j < text.size() && std::isspace(static_cast<unsigned char>(text[j]))) ++j;
      out.push_back(text.substr(start, j - start));
      start = j;
      // The loop's own ++i then resumes at `j`, the first character of the next sentence.
      i = j - 1;
    }
  }
  if (start < text.size()) out.push_back(text.substr(start));
  return out;
}

// Numbers are given in document order. For a div holding text a, a p with b, then text c, the ids
// are 1.1, 2.1 and 2.2: leaving a block does not restore the outer number, which keeps ids from
// repeating.
struct Spanner {
  int para = 0;
  int sentence = 0;
  std::size_t spans = 0;

  void walk(pugi::xml_node n) {
    for (pugi::xml_node c = n.first_child(); c;) {
      // Taken first, because `c` may be removed from the tree below.
      pugi::xml_node next = c.next_sibling();
      if (c.type() == pugi::node_element) {
        std::string name = local(c);
        if (kSkip.count(name)) {
          c = next;
          continue;
        }
        if (kBlocks.count(name)) {
          ++para;
          sentence = 0;
        }
        // Existing spans of this class are not entered, so their text is not wrapped twice.
        if (!(name == "span" && std::string(c.attribute("class").value()) == "koboSpan")) walk(c);
      } else if (c.type() == pugi::node_pcdata || c.type() == pugi::node_cdata) {
        std::string text = c.value();
        // White space between elements stays a bare text node and uses up no number.
        if (text.find_first_not_of(" \t\r\n") != std::string::npos) {
          if (para == 0) para = 1;
          for (const auto& s : sentences(text)) {
            pugi::xml_node span = n.insert_child_before("span", c);
            span.append_attribute("class") = "koboSpan";
            span.append_attribute("id") = fmt::format("kobo.{}.{}", para, ++sentence).c_str();
            span.append_child(pugi::node_pcdata).set_value(s.c_str());
            ++spans;
          }
          n.remove_child(c);
        }
      }
      c = next;
    }
  }
};

// Leaves the body alone when the wrapper is already its direct child.
bool wrap_body(pugi::xml_node body) {
  if (body.find_child_by_attribute("div", "id", "book-columns")) return false;
  pugi::xml_node outer = body.prepend_child("div");
  outer.append_attribute("id") = "book-columns";
  pugi::xml_node inner = outer.append_child("div");
  inner.append_attribute("id") = "book-inner";
  // The wrapper was put first, so all its later siblings are the old content. The next one is read
  // before the move, which changes where `c` sits.
  for (pugi::xml_node c = outer.next_sibling(); c;) {
    pugi::xml_node next = c.next_sibling();
    inner.append_move(c);
    c = next;
  }
  return true;
}

}  // namespace

Json kepub_command(const std::vector<std::string>& args) {
  if (args.size() != 2) throw std::runtime_error("kepub takes the book and the copy's path");
  fs::path src = args[0], dst = args[1];
  if (!dst.filename().string().ends_with(".kepub.epub"))
    return Json{{"ok", false}, {"error", "the copy's name must end in .kepub.epub"}};
  auto zip = ZipArchive::open(src);
  if (!zip) return Json{{"ok", false}, {"error", zip.error()}};
  auto book = read_epub(**zip);
  if (!book) return Json{{"ok", false}, {"error", book.error()}};
  std::map<std::string, std::string> replaced;
  Spanner sp;
  for (const auto& item : book->manifest) {
    if (item.media_type != "application/xhtml+xml") continue;
    // The navigation document gets no spans and no wrapper.
    if (item.properties.find("nav") != std::string::npos) continue;
    auto text = (*zip)->read(item.path);
    // An item that cannot be read or parsed, or has no body, gets no entry in `replaced` and does
    // not fail the run.
    if (!text) continue;
    pugi::xml_document doc;
    // Comments, declarations and the doctype are kept, and line ends are not normalised. The HTML
    // reader is tried only when the markup does not load as XML.
    if (!load_markup(doc, *text, pugi::parse_full & ~pugi::parse_eol) && !read_html_document(*text, doc)) continue;
    pugi::xml_node body = doc.document_element().child("body");
    if (!body) continue;
    sp.para = 0;
    sp.walk(body);
    // Wrapping must follow the walk: the two new divs are blocks and would move a first paragraph
    // from number 1 to 3.
    wrap_body(body);
    std::string out;
    write_xhtml(out, doc);
    replaced[item.path] = std::move(out);
  }
  if (auto st = write_epub(**zip, replaced, dst); !st) return Json{{"ok", false}, {"error", st.error()}};
  return Json{{"ok", true}, {"path", dst.string()}, {"spans", sp.spans}};
}

}  // namespace orvik::engine
