/*
 * Turns the text of an HTTP request into a response for the single book on offer, without touching
 * a socket. `parse_request_line` reduces the request to a route, `route_request` turns that into
 * status, headers and either a text body or a file to send, and `response_head` writes out the
 * status line and headers. The book name is compared with the request but no part of the request
 * becomes a path on disk; the files come from `EreaderBook`. The page's link and the parser must
 * agree on how that name is encoded.
 */
#include "ereader/http.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <expected>
#include <cmath>
#include <cstring>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "common/utf8.hpp"

namespace orvik::ereader {

namespace {

// The -1 lets `percent_decode_path` tell a bad digit from the value 0.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The size of a regular file, or the system's text for why it cannot be read.
std::expected<std::uint64_t, std::string> regular_file_size(const std::filesystem::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return std::unexpected(std::string(std::strerror(errno)));
  if (!S_ISREG(st.st_mode)) return std::unexpected(std::string("not a regular file"));
  // Opening tells an unreadable file apart from a readable one.
  std::ifstream f(p, std::ios::binary);
  // A failed stream need not set `errno`, and the text for 0 would read like success, so EACCES
  // stands in.
  if (!f) return std::unexpected(std::string(std::strerror(errno ? errno : EACCES)));
  return static_cast<std::uint64_t>(st.st_size);
}

}  // namespace

// Decodes once and leaves '+' alone: "%C3%A9" gives the bytes 195 and 169, one "é", while "%2541"
// gives "%41". UTF-8 is tested on the finished text because one character may span several
// escapes.
std::optional<std::string> percent_decode_path(std::string_view t) {
  std::string out;
  out.reserve(t.size());
  for (std::size_t i = 0; i < t.size(); ++i) {
    if (t[i] != '%') {
      out.push_back(t[i]);
      continue;
    }
    // Two digits must follow the sign. "%4" has size 2, and 0 + 2 >= 2 refuses it; "%41" has size
    // 3 and passes.
    if (i + 2 >= t.size()) return std::nullopt;
    int hi = hex_value(t[i + 1]), lo = hex_value(t[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  if (!utf8_valid(out)) return std::nullopt;
  return out;
}

// Looks at the first line alone; headers are ignored. A malformed line is refused before the
// method is considered, and a method other than GET or HEAD gives MethodNotAllowed whether or not
// the path exists. "GET /cover?x=1 HTTP/1.1" becomes Get with Target::Cover.
EreaderRoute parse_request_line(std::string_view text, std::string_view filename) {
  using K = EreaderRoute::Kind;
  std::string_view line = text;
  if (auto lf = text.find('\n'); lf != std::string_view::npos) {
    line = text.substr(0, lf);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  }
  if (text.empty()) return {K::BadRequest};
  auto sp1 = line.find(' ');
  if (sp1 == std::string_view::npos) return {K::BadRequest};
  auto sp2 = line.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos) return {K::BadRequest};
  std::string_view method = line.substr(0, sp1);
  std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  auto sp3 = line.find(' ', sp2 + 1);
  std::string_view version = line.substr(sp2 + 1, sp3 == std::string_view::npos ? std::string_view::npos : sp3 - sp2 - 1);
  if (version.size() < 7 || !version.starts_with("HTTP/1.")) return {K::BadRequest};
  // The query is cut off before decoding, so a "%3F" in a file name stays part of the name.
  if (auto q = target.find('?'); q != std::string_view::npos) target = target.substr(0, q);
  auto path = percent_decode_path(target);
  if (!path) return {K::BadRequest};

  std::optional<Target> found;
  // The fixed paths are tested first and win over a book file of the same name. The book must
  // match in full and in case, after the leading slash.
  if (*path == "/" || *path == "/index.html") found = Target::Page;
  else if (*path == "/cover") found = Target::Cover;
  else if (path->size() == filename.size() + 1 && (*path)[0] == '/' && std::string_view(*path).substr(1) == filename)
    found = Target::Book;

  if (method == "GET") return found ? EreaderRoute{K::Get, *found} : EreaderRoute{K::NotFound};
  if (method == "HEAD") return found ? EreaderRoute{K::Head, *found} : EreaderRoute{K::NotFound};
  return {K::MethodNotAllowed};
}

// Working byte by byte is sound for UTF-8, whose multi-byte characters contain no ASCII bytes.
// Both quote marks are replaced, so the result also fits inside an attribute.
std::string html_escape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

// Makes text fit for a quoted header parameter: a quote or backslash would disturb the quoting,
// and a line break would end the header. "é.epub" becomes "_.epub".
std::string sanitize_header_value(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      // One "_" for the whole character, whatever its length in bytes.
      std::size_t len = (c >= 0xF0) ? 4 : (c >= 0xE0) ? 3 : (c >= 0xC0) ? 2 : 1;
      out.push_back('_');
      // The length comes from the lead byte alone, so it is limited to what is left in case the
      // last character is cut short.
      i += std::min(len, s.size() - i);
      continue;
    }
    out.push_back((c < 32 || c == 127 || c == '"' || c == '\\') ? '_' : static_cast<char>(c));
    ++i;
  }
  return out;
}

std::string size_text(std::uint64_t n) {
  // Kilobytes are rounded up, so 1 byte shows as 1 kB and 1025 bytes as 2 kB.
  if (n < 1048576) return fmt::format("{} kB", (n + 1023) / 1024);
  // Tenths of a MB, rounded to the nearest with ties to even, in integers.
  const std::uint64_t unit = 1048576;
  // 1310720 bytes are 12.5 tenths: the remainder is exactly half and 12 is even, so 1.2 MB.
  // 1835008 bytes are 17.5 tenths, and the odd 17 goes up to give 1.8 MB.
  std::uint64_t tenths = (n * 10) / unit;
  std::uint64_t rem = (n * 10) % unit;
  if (rem * 2 > unit || (rem * 2 == unit && (tenths % 2 == 1))) ++tenths;
  return fmt::format("{}.{} MB", tenths / 10, tenths % 10);
}

std::string render_send_page(const EreaderBook& b) {
  const std::string heading = html_escape(b.page.heading);
  const std::string author = html_escape(b.author);
  std::string out;
  out += "<!DOCTYPE html>\n";
  out += "<html><head><meta charset=\"utf-8\">\n";
  out += "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n";
  out += "<title>" + heading + "</title>\n";
  out += "<style>\n";
  out += "body{margin:0;padding:24px;font-family:Georgia,serif;color:#000;background:#fff;text-align:center}\n";
  out += "h1{font-size:20px;font-weight:normal;margin:0 0 20px;color:#444}\n";
  out += ".cover{display:block;margin:0 auto 18px;max-width:60%;max-height:40vh;box-shadow:0 2px 8px rgba(0,0,0,.3)}\n";
  out += ".title{font-size:26px;margin:0 0 6px}\n";
  out += ".author{font-size:18px;color:#444;margin:0 0 6px}\n";
  out += ".size{font-size:16px;color:#666;margin:0 0 28px}\n";
  out += "a.dl{display:block;box-sizing:border-box;width:100%;max-width:420px;margin:0 auto;padding:22px 16px;"
         "font-size:24px;color:#fff;background:#000;text-decoration:none;border-radius:8px}\n";
  out += ".hint{font-size:16px;color:#444;margin:28px auto 0;max-width:420px;line-height:1.4}\n";
  out += "</style></head><body>\n";
  out += "<h1>" + heading + "</h1>\n";
  // The explicit `std::string` is needed because the conditional yields a plain character pointer,
  // and two of those cannot be added.
  out += (b.cover ? "<img class=\"cover\" src=\"/cover\" alt=\"\">" : "") + std::string("<p class=\"title\">") +
         html_escape(b.title) + "</p>\n";
  out += (author.empty() ? std::string() : "<p class=\"author\">" + author + "</p>") + "<p class=\"size\">" +
         size_text(b.size_bytes) + "</p>\n";
  // The encoded href must decode in `percent_decode_path` to exactly `filename`, or the link would
  // lead to a 404. The `download` attribute takes the readable name, so it is escaped as HTML
  // instead.
  out += "<a class=\"dl\" href=\"/" + percent_encode(b.filename) + "\" download=\"" + html_escape(b.filename) + "\">" +
         html_escape(b.page.download) + "</a>\n";
  out += "<p class=\"hint\">" + html_escape(b.page.hint) + "</p>\n";
  out += "</body></html>\n";
  return out;
}

std::string cover_content_type(const std::filesystem::path& cover) {
  std::string ext = cover.extension().string();
  if (!ext.empty()) ext.erase(0, 1);
  if (!utf8_valid(ext)) return "application/octet-stream";
  for (auto& c : ext)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (ext == "jpg" || ext == "jpeg") return "image/jpeg";
  if (ext == "png") return "image/png";
  if (ext == "gif") return "image/gif";
  if (ext == "webp") return "image/webp";
  if (ext == "svg") return "image/svg+xml";
  return "application/octet-stream";
}

// The length is passed separately because a file's bytes are not in `body`. It must equal what a
// GET sends, since the client relies on it to know when the content is complete.
EreaderResponse new_response(std::uint16_t status, std::string_view content_type, std::uint64_t length) {
  EreaderResponse r;
  r.status = status;
  r.headers = {{"Content-Type", std::string(content_type)},
               {"Content-Length", std::to_string(length)},
               {"Connection", "close"},
               {"Cache-Control", "no-store"}};
  return r;
}

EreaderResponse text_response(std::uint16_t status, std::string_view text) {
  auto r = new_response(status, "text/plain; charset=utf-8", text.size());
  r.body = std::string(text);
  return r;
}

EreaderResponse route_request(const EreaderRoute& route, const EreaderBook& book) {
  using K = EreaderRoute::Kind;
  switch (route.kind) {
    case K::NotFound: return text_response(404, "not found");
    case K::BadRequest: return text_response(400, "bad request");
    case K::MethodNotAllowed: {
      auto r = text_response(405, "GET only");
      r.headers.emplace_back("Allow", "GET, HEAD");
      return r;
    }
    case K::Get:
    case K::Head: break;
  }
  EreaderResponse r;
  switch (route.target) {
    case Target::Page: {
      std::string page = render_send_page(book);
      r = new_response(200, "text/html; charset=utf-8", page.size());
      r.body = std::move(page);
      break;
    }
    case Target::Cover: {
      // Having no cover and having one that cannot be read end in the same 404. An unreadable book
      // gives a 500 instead, as the book is what the send exists for.
      auto size = book.cover ? regular_file_size(*book.cover) : std::unexpected(std::string());
      if (!size) {
        r = text_response(404, "no cover");
        break;
      }
      r = new_response(200, cover_content_type(*book.cover), *size);
      r.file = *book.cover;
      // The same measurement feeds Content-Length and `file_size`, so the two agree.
      r.file_size = *size;
      break;
    }
    case Target::Book: {
      auto size = regular_file_size(book.path);
      if (!size) {
        r = text_response(500, fmt::format("cannot read book: {}", size.error()));
        break;
      }
      r = new_response(200, "application/epub+zip", *size);
      // Two names are sent: a plain ASCII one for simple clients and the percent-encoded UTF-8
      // one, which clients that know `filename*` prefer.
      r.headers.emplace_back("Content-Disposition",
                             fmt::format("attachment; filename=\"{}\"; filename*=UTF-8''{}",
                                         sanitize_header_value(book.filename), percent_encode(book.filename)));
      r.file = book.path;
      r.file_size = *size;
      break;
    }
  }
  // The response is first built as for GET, so HEAD reports the same status and Content-Length;
  // then the content is dropped.
  if (route.kind == K::Head) {
    r.body.clear();
    r.file.reset();
    r.send_body = false;
  }
  return r;
}

std::string response_head(const EreaderResponse& r) {
  // Stays in place for 500 and for any status not listed below.
  const char* reason = "Internal Server Error";
  switch (r.status) {
    case 200: reason = "OK"; break;
    case 400: reason = "Bad Request"; break;
    case 404: reason = "Not Found"; break;
    case 405: reason = "Method Not Allowed"; break;
    default: break;
  }
  std::string head = fmt::format("HTTP/1.1 {} {}\r\n", r.status, reason);
  // Values are written as they are, so they must hold no line breaks; the empty line after the
  // loop ends the head.
  for (const auto& [k, v] : r.headers) head += k + ": " + v + "\r\n";
  head += "\r\n";
  return head;
}

}  // namespace orvik::ereader
