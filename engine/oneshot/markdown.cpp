/*
 * Turns text into XHTML in one pass over its lines, collecting paragraph lines in `para` and
 * tracking the open list in `list`. Each line is tested against the block patterns in a fixed
 * order, and the first match decides. A block that starts flushes or closes what was pending
 * before it writes its own markup. Text inside blocks goes through `inline_md`, which escapes it,
 * while code is only escaped. The plain text renderer shares just the trimming and the joining of
 * lines.
 */
#include "oneshot/markdown.hpp"

#include <regex>
#include <sstream>
#include <vector>

#include "oneshot/book_build.hpp"

namespace orvik::engine {

namespace {

std::string trim(const std::string& s) {
  auto b = s.find_first_not_of(" \t\r");
  if (b == std::string::npos) return "";
  return s.substr(b, s.find_last_not_of(" \t\r") - b + 1);
}

// Other targets, relative ones included, lose the link and keep the label. The comparison is
// case-sensitive.
bool safe_link(const std::string& u) {
  return u.starts_with("http://") || u.starts_with("https://") || u.starts_with("mailto:") || u.starts_with("#");
}

// Inline spans over escaped text: `code`, ![alt](src), [text](href), **strong**, *em*, _em_.
std::string inline_md(const std::string& raw) {
  // Labels and emphasised text are rendered by recursion, so marks can nest; code is not. A mark
  // without a valid close falls through to the end of the loop and is written as an ordinary
  // character.
  std::string out;
  std::size_t i = 0;
  auto find_close = [&](std::size_t from, const std::string& mark) { return raw.find(mark, from); };
  while (i < raw.size()) {
    char c = raw[i];
    if (c == '`') {
      auto e = find_close(i + 1, "`");
      if (e != std::string::npos) {
        out += "<code>" + escape_xml(raw.substr(i + 1, e - i - 1)) + "</code>";
        i = e + 1;
        continue;
      }
    }
    if ((c == '!' && i + 1 < raw.size() && raw[i + 1] == '[') || c == '[') {
      bool img = c == '!';
      std::size_t open = img ? i + 1 : i;
      auto close = raw.find("](", open);
      auto end = close == std::string::npos ? close : raw.find(')', close + 2);
      // The link must close before the next line break. Without a break, find gives npos, which is
      // larger than `end`, so the test passes.
      if (close != std::string::npos && end != std::string::npos && raw.find('\n', open) > end) {
        std::string label = raw.substr(open + 1, close - open - 1);
        std::string href = trim(raw.substr(close + 2, end - close - 2));
        // A picture with any other address is dropped along with its alt text.
        if (img) {
          if (href.starts_with("http://") || href.starts_with("https://"))
            out += "<img src=\"" + escape_xml(href) + "\" alt=\"" + escape_xml(label) + "\"/>";
        } else if (safe_link(href)) {
          out += "<a href=\"" + escape_xml(href) + "\">" + inline_md(label) + "</a>";
        } else {
          out += inline_md(label);
        }
        i = end + 1;
        continue;
      }
    }
    // Doubled marks are tried before single ones, or "**a**" could not become strong. Requiring
    // text between them leaves "****" literal.
    if ((c == '*' || c == '_') && i + 1 < raw.size() && raw[i + 1] == c) {
      std::string mark(2, c);
      auto e = find_close(i + 2, mark);
      if (e != std::string::npos && e > i + 2) {
        out += "<strong>" + inline_md(raw.substr(i + 2, e - i - 2)) + "</strong>";
        i = e + 2;
        continue;
      }
    }
    // No blank may follow the opening mark or precede the closing one, so "2 * 3 * 4" keeps its
    // asterisks.
    if ((c == '*' || c == '_') && i + 1 < raw.size() && raw[i + 1] != ' ') {
      auto e = find_close(i + 1, std::string(1, c));
      if (e != std::string::npos && e > i + 1 && raw[e - 1] != ' ') {
        out += "<em>" + inline_md(raw.substr(i + 1, e - i - 1)) + "</em>";
        i = e + 1;
        continue;
      }
    }
    out += escape_xml(std::string(1, c));
    ++i;
  }
  return out;
}

}  // namespace

std::string render_markdown(const std::string& text) {
  std::vector<std::string> lines;
  {
    std::stringstream ss(text);
    std::string l;
    while (std::getline(ss, l)) {
      if (!l.empty() && l.back() == '\r') l.pop_back();
      lines.push_back(l);
    }
  }
  static const std::regex heading(R"(^ {0,3}(#{1,6})\s+(.*?)\s*#*\s*$)");
  static const std::regex ul(R"(^ {0,3}[-*+]\s+(.*)$)");
  static const std::regex ol(R"(^ {0,3}\d{1,9}[.)]\s+(.*)$)");
  static const std::regex quote(R"(^ {0,3}>\s?(.*)$)");
  static const std::regex fence(R"(^ {0,3}(```|~~~))");
  static const std::regex rule(R"(^ {0,3}([-*_])(\s*\1){2,}\s*$)");
  static const std::regex setext(R"(^ {0,3}(=+|-+)\s*$)");
  static const std::regex table_sep(R"(^\s*\|?\s*:?-{3,}:?\s*(\|\s*:?-{3,}:?\s*)+\|?\s*$)");
  std::string out, para;
  std::string list;  // "ul" or "ol" while a list is open
  auto flush_para = [&] {
    if (!trim(para).empty()) out += "<p>" + inline_md(trim(para)) + "</p>\n";
    para.clear();
  };
  auto close_list = [&] {
    if (!list.empty()) out += "</" + list + ">\n";
    list.clear();
  };
  std::smatch m;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::string& l = lines[i];
    // Tested first, so that lines inside the fence are never read as headings or lists.
    if (std::regex_search(l, m, fence)) {
      flush_para();
      close_list();
      std::string mark = m[1];
      std::string code;
      // Stops on the closing line, which the outer ++i then skips. An unclosed fence runs to the
      // end of the text.
      for (++i; i < lines.size() && trim(lines[i]).rfind(mark, 0) != 0; ++i) code += lines[i] + "\n";
      out += "<pre><code>" + escape_xml(code) + "</code></pre>\n";
      continue;
    }
    if (trim(l).empty()) {
      flush_para();
      close_list();
      continue;
    }
    // Closing hashes are dropped: "## Title ##" gives an h2 with "Title".
    if (std::regex_match(l, m, heading)) {
      flush_para();
      close_list();
      auto n = m[1].length();
      out += "<h" + std::to_string(n) + ">" + inline_md(m[2]) + "</h" + std::to_string(n) + ">\n";
      continue;
    }
    // A line of "=" or "-" under a paragraph makes it a heading (of the first or second level).
    if (!trim(para).empty() && std::regex_match(l, m, setext)) {
      std::string n = m[1].str()[0] == '=' ? "1" : "2";
      out += "<h" + n + ">" + inline_md(trim(para)) + "</h" + n + ">\n";
      para.clear();
      continue;
    }
    // `para` is not flushed, so the rows above and below run together in one paragraph.
    if (std::regex_match(l, table_sep)) continue;  // a table's rule line; its rows stay as text
    // Must precede the list test, since "* * *" also matches a bullet item.
    if (std::regex_match(l, rule)) {
      flush_para();
      close_list();
      out += "<hr/>\n";
      continue;
    }
    bool is_ul = std::regex_match(l, m, ul);
    bool is_ol = !is_ul && std::regex_match(l, m, ol);
    if (is_ul || is_ol) {
      flush_para();
      std::string kind = is_ul ? "ul" : "ol";
      // Items of one kind share a list until another kind, a blank line or other text ends it. An
      // ordered item's own number is not kept.
      if (list != kind) {
        close_list();
        out += "<" + kind + ">\n";
        list = kind;
      }
      out += "<li>" + inline_md(trim(m[1])) + "</li>\n";
      continue;
    }
    if (std::regex_match(l, m, quote)) {
      flush_para();
      close_list();
      // Copied now, because the loop below matches into `m` again.
      std::string q = m[1];
      while (i + 1 < lines.size() && std::regex_match(lines[i + 1], m, quote)) q += " " + std::string(m[1]), ++i;
      out += "<blockquote><p>" + inline_md(trim(q)) + "</p></blockquote>\n";
      continue;
    }
    close_list();
    para += (para.empty() ? "" : " ") + trim(l);
  }
  flush_para();
  close_list();
  return out;
}

std::string render_plain_text(const std::string& text) {
  std::string out, para;
  std::stringstream ss(text);
  std::string l;
  auto flush = [&] {
    if (!trim(para).empty()) out += "<p>" + escape_xml(trim(para)) + "</p>\n";
    para.clear();
  };
  while (std::getline(ss, l)) {
    if (trim(l).empty()) {
      flush();
      continue;
    }
    para += (para.empty() ? "" : " ") + trim(l);
  }
  flush();
  return out;
}

}  // namespace orvik::engine
