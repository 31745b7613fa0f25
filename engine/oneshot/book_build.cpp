/*
 * Turns loose HTML into the XHTML of a chapter body and packs finished chapters into an EPUB.
 * Cleaner walks the parsed tree: blocks() decides what becomes a paragraph, node() writes single
 * elements, and both append to one output string and one plain-text string that grow together and
 * are cut back together. The writer first builds every archive entry in memory, then zips them
 * into a temporary file that is renamed onto the target. Chapter bodies go in unescaped, so they
 * must already be well-formed; titles, authors and paths pass through escape_xml.
 */
#include "oneshot/book_build.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <cerrno>
#include <cstring>
#include <fmt/format.h>
#include <set>

#include "common/ids.hpp"
#include "html_reader.hpp"
#include "xhtml_writer.hpp"
#include "common/time.hpp"

namespace orvik::engine {

namespace fs = std::filesystem;

// The single quote is left as it is, so attribute values built from this must stand in double
// quotes, as they do throughout the code below.
std::string escape_xml(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default:
        // Control characters other than tab and line breaks are not allowed in XML.
        if (static_cast<unsigned char>(c) < 0x20 && c != '\t' && c != '\n' && c != '\r') break;
        out += c;
    }
  }
  return out;
}

// Counts the steps from blank to non-blank, so runs of blanks add nothing: " a  b" gives 2. Only
// ASCII blanks separate words.
std::size_t count_words(std::string_view text) {
  std::size_t n = 0;
  bool in = false;
  for (unsigned char c : text) {
    bool space = c == ' ' || c == '\n' || c == '\t' || c == '\r' || c == '\f' || c == '\v';
    if (!space && !in) ++n;
    in = !space;
  }
  return n;
}

// Counts the bytes that begin a UTF-8 character by skipping continuation bytes (10xxxxxx): "é" is
// C3 A9 and counts once. Blanks count as characters too.
std::size_t count_chars(std::string_view text) {
  std::size_t n = 0;
  for (unsigned char c : text)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

std::string sniff_image_type(std::string_view b) {
  if (b.size() >= 8 && b.substr(0, 8) == std::string_view("\x89PNG\r\n\x1a\n", 8)) return "image/png";
  if (b.size() >= 3 && b.substr(0, 3) == "\xFF\xD8\xFF") return "image/jpeg";
  if (b.size() >= 6 && (b.substr(0, 6) == "GIF87a" || b.substr(0, 6) == "GIF89a")) return "image/gif";
  // Bytes 4 to 7 of a RIFF file hold its size, so the format name is looked for at offset 8.
  if (b.size() >= 12 && b.substr(0, 4) == "RIFF" && b.substr(8, 4) == "WEBP") return "image/webp";
  // SVG is text without a fixed signature and may start with an XML declaration or a comment, so
  // the tag is searched for in the first 512 bytes, after the binary formats have been ruled out.
  auto head = b.substr(0, 512);
  if (head.find("<svg") != std::string_view::npos) return "image/svg+xml";
  return "";
}

// Any type not named here, the empty one included, gets "jpg".
std::string image_extension(std::string_view t) {
  if (t == "image/png") return "png";
  if (t == "image/gif") return "gif";
  if (t == "image/webp") return "webp";
  if (t == "image/svg+xml") return "svg";
  return "jpg";
}

// ---- cleaning ----

namespace {

// Elements in neither this set nor kDrop lose their tags but keep their content. A new name here
// also needs a place in level_of: unless it joins inline_kept there, it ends the paragraph around
// it.
const std::set<std::string> kKeep = {"p", "h1", "h2", "h3", "h4", "h5", "h6", "ul", "ol", "li", "blockquote",
                                     "figure", "figcaption", "img", "table", "thead", "tbody", "tr", "td", "th",
                                     "pre", "code", "em", "strong", "i", "b", "a", "br", "hr", "sub", "sup",
                                     "dl", "dt", "dd", "cite", "q", "small", "span"};
// These go with everything inside them, so their text reaches neither the output nor the counts.
const std::set<std::string> kDrop = {"script", "style", "noscript", "iframe", "object", "embed", "form", "input",
                                     "button", "select", "textarea", "nav", "footer", "header", "aside", "svg",
                                     "template", "head", "title", "meta", "link", "frame", "frameset", "canvas",
                                     "video", "audio", "math"};
const std::set<std::string> kVoid = {"img", "br", "hr"};

bool safe_href(std::string_view h) {
  std::string l;
  for (char c : h) l += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return l.starts_with("http://") || l.starts_with("https://") || l.starts_with("mailto:") || l.starts_with("#");
}

// `on_img` is held by reference, so the function must outlive the Cleaner. `text` receives the
// unescaped words of what goes into `out.xhtml`, plus blanks that keep neighbouring elements
// apart; flush also uses it to tell whether a paragraph has any words.
struct Cleaner {
  const ImgRewrite& on_img;
  bool mark_dropped = false;
  CleanHtml out;
  std::string text;  // all text, for the counts

  void node(const pugi::xml_node& n) {
    if (n.type() == pugi::node_pcdata || n.type() == pugi::node_cdata) {
      out.xhtml += escape_xml(n.value());
      text += n.value();
      return;
    }
    if (n.type() != pugi::node_element) return;
    std::string name = n.name();
    // A namespace prefix is cut off, so "html:p" is looked up and written as "p".
    if (auto c = name.find(':'); c != std::string::npos) name = name.substr(c + 1);
    if (kDrop.count(name)) return;
    if (!kKeep.count(name)) {
      bool block = name == "div" || name == "section" || name == "article" || name == "main";
      for (auto c : n.children()) node(c);
      // Without this blank the last word of one <div> and the first of the next would count as
      // one.
      if (block) text += ' ';
      return;
    }
    if (name == "img") {
      std::string src = n.attribute("src").value();
      std::string alt = n.attribute("alt").value();
      // Without a callback the address stays as it came, and only a picture with no src is
      // dropped.
      if (on_img) src = on_img(src, alt);
      if (src.empty()) {
        ++out.dropped;
        // The note is written straight to the output and not to `text`, so its words are not
        // counted. flush recognises it by its class name, which must match there.
        if (mark_dropped) out.xhtml += "<span class=\"orvik-missing-pictures\">[1 picture(s) not included]</span>";
        return;
      }
      out.xhtml += "<img src=\"" + escape_xml(src) + "\" alt=\"" + escape_xml(alt) + "\"/>";
      ++out.pictures;
      return;
    }
    if (name == "span") {  // spans carry nothing an article keeps
      for (auto c : n.children()) node(c);
      return;
    }
    if (name == "figure" && mark_dropped) {
      // Marks where both strings and both counters stand, so that the figure can be written first
      // and taken back if it brought no picture.
      std::size_t at = out.xhtml.size(), said = text.size(), pictures = out.pictures, dropped = out.dropped;
      figure_inner(n);
      if (out.pictures == pictures) {
        // No picture of the figure came (or it never had one): no figure is left, only the note
        // of what was not carried, what else it held, and its caption as a paragraph.
        out.xhtml.resize(at);
        // The loops below visit the caption and the other children again; without this cut their
        // words would count twice.
        text.resize(said);
        // The counters are not wound back, so the difference is the number of pictures this figure
        // lost: `dropped` going from 2 to 5 gives a note of 3.
        if (std::size_t missing = out.dropped - dropped)
          out.xhtml += fmt::format("<p class=\"orvik-missing-pictures\">[{} picture(s) not included]</p>", missing);
        auto is_caption = [](const pugi::xml_node& c) {
          std::string cn = c.name();
          return cn == "figcaption" || cn.ends_with(":figcaption");
        };
        auto is_img = [](const pugi::xml_node& x) {
          std::string xn = x.name();
          return xn == "img" || xn.ends_with(":img");
        };
        // Whatever else the figure held without a picture (a quotation, a table) stands on its own.
        for (auto c : n.children())
          if (c.type() == pugi::node_element && !is_caption(c) && !is_img(c) && !c.find_node(is_img)) node(c);
        // Captions come in a second loop, so they follow the rest of the content wherever they
        // stood in the figure. They become paragraphs because a <figcaption> belongs inside a
        // <figure>.
        for (auto c : n.children())
          if (is_caption(c)) {
            std::size_t before = out.xhtml.size();
            out.xhtml += "<p>";
            for (auto cc : c.children()) node(cc);
            // "<p>" is 3 bytes long; if nothing was added after it, the caption was empty and the
            // tag is taken back.
            if (out.xhtml.size() == before + 3) out.xhtml.resize(before);
            else out.xhtml += "</p>";
            text += ' ';
          }
      }
      return;
    }
    out.xhtml += "<" + name;
    if (name == "a") {
      std::string href = n.attribute("href").value();
      if (!href.empty() && safe_href(href)) out.xhtml += " href=\"" + escape_xml(href) + "\"";
    }
    if (auto t = n.attribute("title"); t && (name == "a" || name == "abbr")) out.xhtml += " title=\"" + escape_xml(t.value()) + "\"";
    // Void elements close themselves, and their children are not visited. The blank lets
    // "one<br/>two" count as two words.
    if (kVoid.count(name)) {
      out.xhtml += "/>";
      text += ' ';
      return;
    }
    out.xhtml += ">";
    for (auto c : n.children()) node(c);
    out.xhtml += "</" + name + ">";
    text += ' ';
  }

  enum class Level { inline_, block, container };

  // Sorts a child for blocks(): inline content joins the open paragraph, a block ends it and is
  // written by node(), and a container ends it and is searched for blocks of its own.
  static Level level_of(const pugi::xml_node& n) {
    if (n.type() == pugi::node_pcdata || n.type() == pugi::node_cdata) return Level::inline_;
    if (n.type() != pugi::node_element) return Level::block;  // comments and the like: nothing
    static const std::set<std::string> inline_kept = {"em", "strong", "i", "b", "a", "br", "sub", "sup", "code",
                                                      "cite", "q", "small", "span", "img"};
    static const std::set<std::string> containers = {"div", "section", "article", "main", "center", "address",
                                                     "details", "summary", "hgroup", "fieldset", "body"};
    std::string name = n.name();
    if (auto c = name.find(':'); c != std::string::npos) name = name.substr(c + 1);
    // Has to come before the last return: a container name such as "div" is in neither kKeep nor
    // kDrop and would otherwise pass as inline.
    if (containers.count(name)) return Level::container;
    if (kDrop.count(name) || (kKeep.count(name) && !inline_kept.count(name))) return Level::block;
    return Level::inline_;  // kept inline elements, and unknown ones, whose text stays
  }

  // The children of a block-level element: the text and inline elements between blocks become
  // paragraphs (typed text comes as bare lines and <div> lines, one per Enter; a <div> holding
  // only a line break is the empty line between paragraphs), and a container gives its blocks.
  void blocks(const pugi::xml_node& parent) {
    constexpr std::size_t none = std::string::npos;
    // `run` is the offset in `out.xhtml` where the open paragraph began, or `none`. Offsets stay
    // valid when the strings grow, where pointers would not.
    std::size_t run = none, run_text = 0, run_pictures = 0;
    // Takes the open run back out of the output, trims it and writes it again as a paragraph. With
    // no run open it does nothing, so it can be called before every block.
    auto flush = [&] {
      if (run == none) return;
      std::string inner = out.xhtml.substr(run);
      out.xhtml.resize(run);
      run = none;
      auto is_blank = [](std::string_view v) {
        return v.find_first_not_of(" \t\r\n") == std::string_view::npos;
      };
      // Line breaks at either end of a paragraph only stood between the lines.
      for (bool trimmed = true; trimmed;) {
        trimmed = false;
        auto b = inner.find_first_not_of(" \t\r\n");
        if (b == none) break;
        if (inner.compare(b, 5, "<br/>") == 0) {
          inner.erase(0, b + 5);
          trimmed = true;
        }
        auto e = inner.find_last_not_of(" \t\r\n");
        // Here `e` is the last non-blank byte and "<br/>" is 5 bytes long, so the tag would begin
        // at e - 4. In "Hello<br/>" e is 9, and cutting at 5 leaves "Hello". The check for e >= 4
        // keeps the unsigned subtraction from wrapping.
        if (e != none && e >= 4 && inner.compare(e - 4, 5, "<br/>") == 0) {
          inner.erase(e - 4);
          trimmed = true;
        }
      }
      // A line holding only a break is empty after trimming and leaves no paragraph.
      if (is_blank(inner)) return;
      // Looks at the collected text, not the markup, so "<b></b>" counts as blank and is left out.
      if (is_blank(std::string_view(text).substr(run_text))) {
        // Pictures (or the note of one not carried) without words stand as they came.
        if (out.pictures != run_pictures || inner.find("orvik-missing-pictures") != none) out.xhtml += inner;
        return;
      }
      out.xhtml += "<p>" + inner + "</p>";
      text += ' ';
    };
    // For example, "Hello <b>you</b><ul>…</ul>bye" gives a paragraph, the list and a second
    // paragraph: <ul> flushes the first run, and the flush after the loop ends the last.
    for (auto c : parent.children()) {
      switch (level_of(c)) {
        case Level::inline_:
          // White space between two blocks opens a run as well; flush then discards it as blank.
          if (run == none) {
            run = out.xhtml.size();
            run_text = text.size();
            run_pictures = out.pictures;
          }
          node(c);
          break;
        case Level::container:
          // The run must be closed before the container writes anything, or its blocks would land
          // inside this paragraph. The nested call keeps a run of its own.
          flush();
          blocks(c);
          text += ' ';
          break;
        case Level::block:
          flush();
          node(c);
          break;
      }
    }
    flush();
  }

  void figure_inner(const pugi::xml_node& n) {
    out.xhtml += "<figure>";
    for (auto c : n.children()) node(c);
    out.xhtml += "</figure>";
    text += ' ';
  }
};

}  // namespace

// HTML that cannot be read gives an empty result with all counts at zero.
CleanHtml clean_article_html(const std::string& html, const ImgRewrite& on_img, bool mark_dropped) {
  pugi::xml_document doc;
  Cleaner c{on_img, mark_dropped, {}, {}};
  if (read_html_document(html, doc)) {
    pugi::xml_node body = doc.document_element().child("body");
    // Without a <body> the children of the root element are taken instead.
    if (!body) body = doc.document_element();
    c.blocks(body);
  }
  c.out.words = count_words(c.text);
  // The blank added after an element counts here: "<p>Hi</p>" gives 1 word and 3 characters.
  c.out.chars = count_chars(c.text);
  return std::move(c.out);
}

// ---- writing ----

namespace {

// `ch.body` is inserted as it is, so one unclosed tag in it makes the whole chapter document
// malformed.
std::string chapter_document(const BuiltBook& book, const BuiltChapter& ch) {
  return fmt::format(
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!DOCTYPE html>\n"
      "<html xmlns=\"http://www.w3.org/1999/xhtml\" xmlns:epub=\"http://www.idpf.org/2007/ops\" lang=\"{0}\" "
      "xml:lang=\"{0}\">\n<head><meta charset=\"UTF-8\"/><title>{1}</title></head>\n<body>\n{2}\n</body>\n</html>\n",
      escape_xml(book.language), escape_xml(ch.title.empty() ? book.title : ch.title), ch.body);
}

std::string nav_document(const BuiltBook& book) {
  std::string items;
  for (const auto& ch : book.chapters) {
    if (ch.title.empty()) continue;
    // The address is relative to nav.xhtml and must match the entry name given in
    // write_built_epub. The id is not escaped here, so it has to be plain enough for an attribute
    // and a file name.
    items += fmt::format("<li><a href=\"text/{}.xhtml\">{}</a></li>\n", ch.id, escape_xml(ch.title));
  }
  // With no titled chapter the contents still get one entry: the first chapter under the book's
  // title.
  if (items.empty() && !book.chapters.empty())
    items = fmt::format("<li><a href=\"text/{}.xhtml\">{}</a></li>\n", book.chapters.front().id, escape_xml(book.title));
  return fmt::format(
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!DOCTYPE html>\n"
      "<html xmlns=\"http://www.w3.org/1999/xhtml\" xmlns:epub=\"http://www.idpf.org/2007/ops\" lang=\"{0}\" "
      "xml:lang=\"{0}\">\n<head><meta charset=\"UTF-8\"/><title>{1}</title></head>\n<body>\n"
      "<nav epub:type=\"toc\" id=\"toc\"><h1>{1}</h1>\n<ol>\n{2}</ol></nav>\n</body>\n</html>\n",
      escape_xml(book.language), escape_xml(book.title), items);
}

std::string modified_now() { return utc_now_text("%Y-%m-%dT%H:%M:%SZ"); }

// The spine follows the order of `book.chapters`, which is the reading order. Chapter ids share
// one id space with "nav", "cover-image" and "asset1", "asset2" and so on, so they must differ
// from these and from each other.
std::string package_document(const BuiltBook& book, const std::string& identifier) {
  std::string manifest = "<item id=\"nav\" href=\"nav.xhtml\" media-type=\"application/xhtml+xml\" properties=\"nav\"/>\n";
  std::string spine;
  for (const auto& ch : book.chapters) {
    // EPUB 3 wants a chapter with inline SVG marked as such in the manifest.
    bool svg = ch.body.find("<svg") != std::string::npos;
    manifest += fmt::format("<item id=\"{0}\" href=\"text/{0}.xhtml\" media-type=\"application/xhtml+xml\"{1}/>\n", ch.id,
                            svg ? " properties=\"svg\"" : "");
    spine += fmt::format("<itemref idref=\"{}\"/>\n", ch.id);
  }
  int n = 0;
  for (const auto& a : book.assets)
    manifest += fmt::format("<item id=\"asset{}\" href=\"{}\" media-type=\"{}\"/>\n", ++n, escape_xml(a.path), a.media_type);
  // The cover gets its own manifest item, so it should not stand in `assets` as well, or its path
  // would be listed twice.
  if (book.cover)
    manifest += fmt::format("<item id=\"cover-image\" href=\"{}\" media-type=\"{}\" properties=\"cover-image\"/>\n",
                            escape_xml(book.cover->path), book.cover->media_type);
  std::string creator = book.author.empty() ? "" : fmt::format("<dc:creator>{}</dc:creator>\n", escape_xml(book.author));
  return fmt::format(
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<package xmlns=\"http://www.idpf.org/2007/opf\" version=\"3.0\" unique-identifier=\"bookid\" xml:lang=\"{0}\">\n"
      "<metadata xmlns:dc=\"http://purl.org/dc/elements/1.1/\">\n"
      "<dc:identifier id=\"bookid\">{1}</dc:identifier>\n<dc:title>{2}</dc:title>\n{3}<dc:language>{0}</dc:language>\n"
      "<meta property=\"dcterms:modified\">{4}</meta>\n</metadata>\n<manifest>\n{5}</manifest>\n<spine>\n{6}</spine>\n"
      "</package>\n",
      escape_xml(book.language), escape_xml(identifier), escape_xml(book.title.empty() ? "Untitled" : book.title), creator,
      modified_now(), manifest, spine);
}

// The full-path must be the entry name under which write_built_epub stores the package document.
constexpr const char* kContainer =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<container version=\"1.0\" xmlns=\"urn:oasis:names:tc:opendocument:xmlns:container\">\n"
    "<rootfiles><rootfile full-path=\"OEBPS/content.opf\" media-type=\"application/oebps-package+xml\"/></rootfiles>\n"
    "</container>\n";

}  // namespace

Status write_built_epub(const BuiltBook& book, const fs::path& target) {
  // lstat reports on the link itself, where stat would follow it. A target that does not exist yet
  // makes lstat fail and passes.
  struct stat lst;
  if (::lstat(target.c_str(), &lst) == 0 && S_ISLNK(lst.st_mode))
    return fail(fmt::format("refusing to write through a symbolic link: {}", target.string()));
  std::string identifier = book.identifier;
  if (identifier.empty()) {
    auto u = uuid_v4();
    if (!u) return fail(u.error());
    identifier = "urn:uuid:" + *u;
  }
  // Every text the archive holds lives here until zip_close has read it.
  std::vector<std::pair<std::string, std::string>> entries;
  // Must stay first: EPUB requires the mimetype entry at the start of the archive and
  // uncompressed, and the loop below stores only entry 0 without compression.
  entries.emplace_back("mimetype", "application/epub+zip");
  entries.emplace_back("META-INF/container.xml", kContainer);
  entries.emplace_back("OEBPS/content.opf", package_document(book, identifier));
  entries.emplace_back("OEBPS/nav.xhtml", nav_document(book));
  for (const auto& ch : book.chapters) entries.emplace_back("OEBPS/text/" + ch.id + ".xhtml", chapter_document(book, ch));
  for (const auto& a : book.assets) entries.emplace_back("OEBPS/" + a.path, a.bytes);
  if (book.cover) entries.emplace_back("OEBPS/" + book.cover->path, book.cover->bytes);

  // A bare file name has no parent, so "book.epub" gets "./.book.epub.XXXXXX". The temporary file
  // lies in the target's own folder because rename cannot cross file systems.
  fs::path parent = target.parent_path().empty() ? fs::path(".") : target.parent_path();
  std::string tmpl = (parent / ("." + target.filename().string() + ".XXXXXX")).string();
  // mkstemp replaces the XXXXXX in place, so `tmpl` is the real name from here on. It creates the
  // file for the owner alone, hence the wider mode set next.
  int fd = ::mkstemp(tmpl.data());
  if (fd < 0) return fail(fmt::format("cannot create a temporary file beside {}: {}", target.string(), std::strerror(errno)));
  ::fchmod(fd, 0644);
  ::close(fd);
  int err = 0;
  ::zip* z = zip_open(tmpl.c_str(), ZIP_TRUNCATE, &err);
  if (!z) {
    ::unlink(tmpl.c_str());
    return fail(fmt::format("cannot write {}: zip error {}", target.string(), err));
  }
  bool ok = true;
  for (std::size_t i = 0; i < entries.size() && ok; ++i) {
    auto& [name, data] = entries[i];
    // The final 0 leaves the bytes owned by `entries`; libzip keeps only the pointer, so `entries`
    // must not change from here until the archive is closed.
    zip_source_t* src = zip_source_buffer(z, data.data(), data.size(), 0);
    zip_int64_t idx = src ? zip_file_add(z, name.c_str(), src, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE) : -1;
    if (idx < 0) {
      // zip_file_add takes over the source only when it succeeds; after a failure it still has to
      // be freed here.
      if (src) zip_source_free(src);
      ok = false;
      break;
    }
    zip_set_file_compression(z, static_cast<zip_uint64_t>(idx), i == 0 ? ZIP_CM_STORE : ZIP_CM_DEFLATE, 0);
    // The mimetype entry may carry no extra field; the loop strips them from the others as well.
    zip_file_extra_field_delete(z, static_cast<zip_uint64_t>(idx), ZIP_EXTRA_FIELD_ALL, ZIP_FL_CENTRAL | ZIP_FL_LOCAL);
  }
  if (!ok) {
    // The message is copied before zip_discard frees the archive that holds it.
    std::string msg = fmt::format("cannot write {}: {}", target.string(), zip_strerror(z));
    zip_discard(z);
    ::unlink(tmpl.c_str());
    return fail(msg);
  }
  // libzip writes the archive only now, so a full disk shows up here. A failed close leaves the
  // archive open, so it still has to be discarded.
  if (zip_close(z) != 0) {
    std::string msg = fmt::format("cannot write {}: {}", target.string(), zip_strerror(z));
    zip_discard(z);
    ::unlink(tmpl.c_str());
    return fail(msg);
  }
  // Until this rename the target is untouched, so a failure in any earlier step leaves an existing
  // book as it was.
  if (::rename(tmpl.c_str(), target.c_str()) != 0) {
    std::string msg = fmt::format("cannot move the finished file to {}: {}", target.string(), std::strerror(errno));
    ::unlink(tmpl.c_str());
    return fail(msg);
  }
  return {};
}

}  // namespace orvik::engine
