#pragma once
// One HTTP request, made with a fresh libcurl handle: follows no redirect unless the request asks
// (only the keyless feeds do), speaks only http and https, checks certificates, and gives up after
// the time limit. The request is a
// plain value so that building it and reading the reply are tested without a network.
#include <chrono>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.hpp"

namespace orvik::accounts {

inline constexpr std::chrono::seconds kProviderTimeout{10};

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;  // sent only with POST
  // Redirects followed in a row; 0 (every request that carries a key) follows none. A request
  // that starts on https is never redirected to plain http.
  int max_redirects = 0;
};

struct HttpReply {
  int status = 0;
  std::string body;  // empty unless asked for
};

// The reply's status (and body, when `read_body`), or the client's description of a failure that
// left no HTTP answer. A body larger than `max_body` is a failure.
Result<HttpReply> perform_http(const HttpRequest& request, std::chrono::milliseconds timeout, bool read_body,
                               std::size_t max_body = 8u << 20);

// True when every character may stand in a header value: printable ASCII (blank to '~'). A key
// with a line break or any other control or non-ASCII character is refused before a request is
// built, so it can never add a header of its own.
bool header_value_safe(std::string_view value);
inline constexpr const char* kUnsafeKeyText =
    "the key holds a character that cannot be sent in a request header (a line break, a control "
    "character or a non-ASCII character)";

// "429 Too Many Requests"; "<unknown status code>" in place of the phrase when there is none.
std::string status_text(int status);

}  // namespace orvik::accounts
