#pragma once
// Reading one web address for the import sub-commands: http and https only (redirects too), at
// most five redirects, a size cap and time limits, and no connection to a loopback, private or
// link-local address unless the address the user gave is itself one.
#include <cstddef>
#include <string>

#include "common/result.hpp"

namespace orvik::engine {

struct WebReply {
  long status = 0;
  std::string url;           // after redirects
  std::string content_type;  // lower case, without parameters
  std::string charset;       // the Content-Type's charset parameter, as sent (empty: none)
  std::string body;
};

struct WebLimits {
  std::size_t max_bytes = 8u << 20;
  long timeout_s = 30;
  bool allow_private = false;
};

// True for an address that parses and is http or https.
bool is_web_address(const std::string& url);
// True when the address names a loopback, private or link-local host by number, or "localhost".
bool names_private_host(const std::string& url);
// `ref` resolved against `base`; empty when it does not parse or is not http(s).
std::string resolve_web_address(const std::string& base, const std::string& ref);

Result<WebReply> fetch_web(const std::string& url, const WebLimits& limits);

}  // namespace orvik::engine
