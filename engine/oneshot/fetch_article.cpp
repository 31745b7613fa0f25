// `fetch-article <address>`: reads a web page (http or https only) and extracts its article: the
// main text as clean HTML (pictures with absolute addresses), the title, author and language, and
// its word and picture counts. A page that is not HTML, an error status or a page without an
// article body is refused with a reason.
#include <fmt/format.h>

#include <cctype>
#include <set>
#include <vector>

#include <pugixml.hpp>

#include "html_reader.hpp"
#include "markup_depth.hpp"
#include "oneshot/book_build.hpp"
#include "oneshot/import_commands.hpp"
#include "oneshot/web_fetch.hpp"
#include "text_encoding.hpp"
#include "xhtml_writer.hpp"

namespace orvik::engine {

namespace {

std::string local(const pugi::xml_node& n) {
  std::string s = n.name();
  auto c = s.find(':');
  return c == std::string::npos ? s : s.substr(c + 1);
}

std::string collapse(const std::string& s) {
  std::string out;
  bool space = false;
  for (unsigned char c : s) {
    if (c == ' ' || c == '\n' || c == '\t' || c == '\r') {
      space = !out.empty();
      continue;
    }
    if (space) out += ' ';
    space = false;
    out += static_cast<char>(c);
  }
  return out;
}

std::string meta(const pugi::xml_node& root, const char* attr, const char* value) {
  for (auto m : root.select_nodes("//*[local-name()='meta']")) {
    auto n = m.node();
    if (std::string(n.attribute(attr).value()) == value) return collapse(n.attribute("content").value());
  }
  return "";
}

std::size_t text_len(const pugi::xml_node& n) {
  std::size_t s = 0;
  for (auto d : n.select_nodes(".//text()")) s += std::string_view(d.node().value()).size();
  return s;
}

std::size_t paragraph_text(const pugi::xml_node& n) {
  std::size_t total = 0;
  for (auto c : n.children()) {
    if (c.type() != pugi::node_element) continue;
    std::string name = local(c);
    if (name == "p" || name == "blockquote" || name == "pre" || name == "ul" || name == "ol") total += text_len(c);
  }
  return total;
}

// Letters and digits (any byte of a character outside ASCII counts), not blanks or ASCII marks.
std::size_t letters(const pugi::xml_node& n) {
  std::size_t s = 0;
  for (auto d : n.select_nodes(".//text()"))
    for (unsigned char c : std::string_view(d.node().value())) s += (c >= 0x80 || std::isalnum(c)) ? 1 : 0;
  return s;
}

// A navigation bar that is not marked as <nav>: an element marked as navigation by its role, or a
// short list, line or block made of three or more links and little else ("Home · About ·
// Contact"). It is not article text.
void drop_navigation(pugi::xml_node n) {
  static const std::set<std::string> blocks = {"ul", "ol", "div", "p", "table", "section", "menu", "header"};
  std::vector<pugi::xml_node> gone;
  for (auto c : n.children()) {
    if (c.type() != pugi::node_element) continue;
    std::string role = c.attribute("role").value();
    if (role == "navigation" || role == "menubar" || role == "menu") {
      gone.push_back(c);
      continue;
    }
    if (blocks.count(local(c))) {
      auto links = c.select_nodes(".//*[local-name()='a']");
      std::size_t total = letters(c), in_links = 0;
      for (auto a : links) in_links += letters(a.node());
      if (links.size() >= 3 && total > 0 && total < 400 && in_links * 10 >= total * 7) {
        gone.push_back(c);
        continue;
      }
    }
    drop_navigation(c);
  }
  for (auto& g : gone) n.remove_child(g);
}

// The element that holds the article: the largest <article>, else the one element whose own
// paragraphs hold the most text, else the body.
pugi::xml_node main_node(const pugi::xml_node& root) {
  pugi::xml_node best;
  std::size_t best_len = 0;
  for (auto a : root.select_nodes("//*[local-name()='article']")) {
    std::size_t len = text_len(a.node());
    if (len > best_len) best = a.node(), best_len = len;
  }
  if (best && best_len > 200) return best;
  best = {};
  best_len = 0;
  for (auto x : root.select_nodes("//*[local-name()='div' or local-name()='section' or local-name()='main' or local-name()='body' or local-name()='td']")) {
    std::size_t len = paragraph_text(x.node());
    if (len > best_len) best = x.node(), best_len = len;
  }
  if (best) return best;
  return root.select_node("//*[local-name()='body']").node();
}

// Kana and ideographs: each stands for a word in scripts written without spaces.
std::size_t ideographs(std::string_view utf8) {
  std::size_t n = 0;
  for (std::size_t i = 0; i + 2 < utf8.size(); ++i) {
    auto b = static_cast<unsigned char>(utf8[i]);
    if ((b & 0xF0) != 0xE0) continue;
    char32_t cp = ((b & 0x0F) << 12) | ((static_cast<unsigned char>(utf8[i + 1]) & 0x3F) << 6) |
                  (static_cast<unsigned char>(utf8[i + 2]) & 0x3F);
    if ((cp >= 0x3040 && cp <= 0x30FF) || (cp >= 0x3400 && cp <= 0x9FFF) || (cp >= 0xF900 && cp <= 0xFAFF)) ++n;
    i += 2;
  }
  return n;
}

}  // namespace

Json fetch_article_command(const std::vector<std::string>& args) {
  if (args.size() != 1) throw std::runtime_error("fetch-article takes one address");
  std::string url = args[0];
  url.erase(0, url.find_first_not_of(" \t\r\n"));
  url.erase(url.find_last_not_of(" \t\r\n") + 1);
  if (!is_web_address(url)) return Json{{"ok", false}, {"error", "Only http and https addresses can be opened."}};
  WebLimits limits;
  limits.allow_private = names_private_host(url);
  auto page = fetch_web(url, limits);
  if (!page) return Json{{"ok", false}, {"error", page.error()}};
  if (page->status >= 400) return Json{{"ok", false}, {"error", fmt::format("The site answered with status {}.", page->status)}};
  if (!page->content_type.empty() && page->content_type != "text/html" && page->content_type != "application/xhtml+xml")
    return Json{{"ok", false}, {"error", fmt::format("That address is not a web page ({}).", page->content_type)}};

  // Gumbo reads UTF-8: the page's own encoding is decoded first, as a browser picks it.
  const std::string text = decode_web_page(page->body, page->charset).utf8;
  pugi::xml_document doc;
  try {
    if (!read_html_document(text, doc)) return Json{{"ok", false}, {"error", "The page could not be read."}};
  } catch (const MarkupTooDeep&) {
    return Json{{"ok", false}, {"error", "That page is nested too deeply to read."}};
  }
  pugi::xml_node root = doc.document_element();
  std::string title = meta(root, "property", "og:title");
  if (title.empty()) title = collapse(root.select_node("//*[local-name()='title']").node().child_value());
  if (title.empty()) title = collapse(root.select_node("//*[local-name()='h1']").node().text().get());
  std::string author = meta(root, "name", "author");
  if (author.empty()) author = meta(root, "property", "article:author");
  std::string language = root.attribute("lang").value();
  if (language.empty()) language = root.attribute("xml:lang").value();

  pugi::xml_node main = main_node(root);
  if (!main) return Json{{"ok", false}, {"error", "No article was found on that page."}};
  drop_navigation(main);
  std::string inner;
  for (auto c : main.children()) inner += xhtml_string(c);
  const std::string base = page->url;
  auto cleaned = clean_article_html(inner, [&](const std::string& src, const std::string&) {
    std::string s = src;
    if (s.starts_with("data:")) return std::string();
    return resolve_web_address(base, s);
  });
  if (cleaned.words + ideographs(cleaned.xhtml) < 20) {
    // Robot checks and script-only pages leave next to nothing.
    return Json{{"ok", false}, {"error", "That page holds no readable article (the site may have answered with a robot check)."}};
  }
  // The page's own title heading is the article's title, not part of its text.
  std::string html = cleaned.xhtml;
  return Json{{"ok", true},          {"url", page->url},          {"title", title},
              {"author", author},    {"language", language},      {"html", html},
              {"words", cleaned.words}, {"pictures", cleaned.pictures}};
}

}  // namespace orvik::engine
