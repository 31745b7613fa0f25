#pragma once
// The e-reader server's HTTP side: reading the request line, choosing the route, the response
// heads and the download page. Pure functions; the sockets are in server.cpp.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/percent.hpp"
#include "ereader/book.hpp"

namespace orvik::ereader {

enum class Target { Page, Cover, Book };

// What a request asks for. `head` is set for a HEAD request of one of the three targets.
struct EreaderRoute {
  enum class Kind { Get, Head, NotFound, MethodNotAllowed, BadRequest };
  Kind kind = Kind::BadRequest;
  Target target = Target::Page;  // for Get and Head
  bool operator==(const EreaderRoute&) const = default;
};

EreaderRoute parse_request_line(std::string_view request, std::string_view filename);
std::optional<std::string> percent_decode_path(std::string_view target);

std::string html_escape(std::string_view s);
using orvik::percent_encode;
std::string sanitize_header_value(std::string_view s);
// "0 kB" .. "1024 kB", then "1.0 MB" with one decimal (ties to even).
std::string size_text(std::uint64_t n);
std::string render_send_page(const EreaderBook& book);
// The cover's content type by its extension.
std::string cover_content_type(const std::filesystem::path& cover);

// A response's status and headers; the body is either in `body` or streamed from `file`.
struct EreaderResponse {
  std::uint16_t status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::optional<std::filesystem::path> file;  // streamed after the head when set
  std::uint64_t file_size = 0;
  bool send_body = true;  // false for HEAD
};

// The four standard headers for a body of `length` bytes.
EreaderResponse new_response(std::uint16_t status, std::string_view content_type, std::uint64_t length);
EreaderResponse text_response(std::uint16_t status, std::string_view text);
// The response for a route; looks at the files (run it off the I/O threads).
EreaderResponse route_request(const EreaderRoute& route, const EreaderBook& book);
std::string response_head(const EreaderResponse& r);

}  // namespace orvik::ereader
