#pragma once
// Outgoing HTTP requests, awaited by tasks without holding a thread: one libcurl multi handle is
// driven by a single thread of its own ("orvik-http"), and each request's end resumes its task on
// the task's executor. Every request follows no redirect unless it asks (the keyless feeds and the
// update server do), speaks only the schemes it names (http and https by default), checks
// certificates, has a time limit, a cap on the body it keeps and can be cancelled. The request is
// a plain value so that building it and reading the reply are tested without a network.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/async.hpp"
#include "common/cancel.hpp"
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
  // The schemes the request (and any redirect) may use, as libcurl lists them.
  std::string protocols = "http,https";
  // Extra trust (a local certificate of a test server), else the system's.
  std::optional<std::filesystem::path> ca_file;
  std::optional<std::chrono::milliseconds> connect_timeout;
};

struct HttpReply {
  int status = 0;
  std::string body;  // empty unless asked for (and empty when streamed to on_body)
};

struct HttpOptions {
  std::chrono::milliseconds time_limit = kProviderTimeout;  // the whole request, redirects included
  bool read_body = true;
  std::size_t max_body = 8u << 20;  // a larger body is a failure
  std::shared_ptr<CancelToken> cancel;  // optional
  // When set, the body is handed over chunk by chunk (on the HTTP thread, in order; it must be
  // quick) instead of being kept; `content_length` is what the answer announced, if anything. A
  // false return stops the request with "the answer was refused".
  std::function<bool(std::string_view chunk, std::optional<std::uint64_t> content_length)> on_body;
};

inline constexpr const char* kHttpCancelled = "the request was cancelled";
inline constexpr const char* kHttpRefused = "the answer was refused";

// The reply's status (and body), or the client's description of a failure that left no HTTP
// answer ("Operation timed out after …", "Could not connect to server", "the answer is larger
// than {} bytes", kHttpCancelled, kHttpRefused).
Task<Result<HttpReply>> http_request(HttpRequest request, HttpOptions options);

// Requests in flight on the HTTP thread (tests and diagnostics).
std::size_t http_requests_in_flight();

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
