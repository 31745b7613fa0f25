/*
 * Fetches a page over http or https with libcurl and answers questions about web addresses using
 * curl's own URL parser. fetch_web checks the address, then runs one blocking transfer whose two
 * callbacks share a Transfer on its stack: on_open judges each address before a socket is made,
 * and on_write gathers the body up to the cap. A callback can only make curl stop, so it notes its
 * reason in the Transfer, and fetch_web reads those flags before curl's own error code.
 */
#include "oneshot/web_fetch.hpp"

#include <arpa/inet.h>
#include "common/curl_api.hpp"
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <fmt/format.h>
#include <memory>

namespace orvik::engine {

namespace {

struct UrlDeleter {
  void operator()(CURLU* u) const { curl_api().url_cleanup(u); }
};
using Url = std::unique_ptr<CURLU, UrlDeleter>;

// Curl allocates the string, so it is copied and handed back to curl's free. A missing part and an
// error both give an empty string.
std::string part(CURLU* u, CURLUPart p) {
  char* s = nullptr;
  if (curl_api().url_get(u, p, &s, 0) != CURLUE_OK || !s) return "";
  std::string out = s;
  curl_api().free(s);
  return out;
}

// Takes the address in host byte order, first byte highest. The masks cover ranges: with 172 in
// front, a second byte of 20 gives 20 & 0xF0 = 16 and matches, while 32 does not; with 100 in
// front, 64 to 127 match.
bool private_v4(std::uint32_t a) {
  std::uint8_t b0 = a >> 24, b1 = (a >> 16) & 0xFF;
  return b0 == 127 || b0 == 10 || b0 == 0 || (b0 == 172 && (b1 & 0xF0) == 16) || (b0 == 192 && b1 == 168) ||
         (b0 == 169 && b1 == 254) || (b0 == 100 && (b1 & 0xC0) == 64);
}

bool private_address(const sockaddr* sa) {
  if (sa->sa_family == AF_INET) return private_v4(ntohl(reinterpret_cast<const sockaddr_in*>(sa)->sin_addr.s_addr));
  if (sa->sa_family == AF_INET6) {
    const auto& a = reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr;
    if (IN6_IS_ADDR_LOOPBACK(&a) || IN6_IS_ADDR_LINKLOCAL(&a) || IN6_IS_ADDR_UNSPECIFIED(&a)) return true;
    if ((a.s6_addr[0] & 0xFE) == 0xFC) return true;  // unique local
    // An IPv4 address wrapped in IPv6 keeps its four bytes at the end; they get the IPv4 test,
    // since the IPv6 tests above would not recognise a wrapped loopback.
    if (IN6_IS_ADDR_V4MAPPED(&a)) {
      std::uint32_t v4 = (a.s6_addr[12] << 24) | (a.s6_addr[13] << 16) | (a.s6_addr[14] << 8) | a.s6_addr[15];
      return private_v4(v4);
    }
    return false;
  }
  return true;  // anything else is not for us
}

struct Transfer {
  std::string body;
  std::size_t cap = 0;
  bool too_big = false;
  bool allow_private = false;
  bool refused_private = false;
};

std::size_t on_write(char* data, std::size_t size, std::size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::size_t len = size * n;
  // Exactly `cap` bytes are still accepted. Returning fewer bytes than were offered makes curl
  // abort the transfer.
  if (t->body.size() + len > t->cap) {
    t->too_big = true;
    return 0;
  }
  t->body.append(data, len);
  return len;
}

// Curl calls this with the address already resolved, for redirect targets too, so a
// harmless-looking name that leads to a private address is caught here and not by
// names_private_host.
curl_socket_t on_open(void* user, curlsocktype, curl_sockaddr* addr) {
  auto* t = static_cast<Transfer*>(user);
  if (!t->allow_private && private_address(&addr->addr)) {
    t->refused_private = true;
    return CURL_SOCKET_BAD;
  }
  return ::socket(addr->family, addr->socktype | SOCK_CLOEXEC, addr->protocol);
}

// The charset parameter of a Content-Type value ("text/html; charset=\"windows-1251\"").
std::string charset_parameter(const std::string& type) {
  // Lower-casing keeps the length, so positions found in `lower` also fit `type`, from which the
  // value is cut with its case kept.
  std::string lower = type;
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char ch) { return std::tolower(ch); });
  for (std::size_t semi = lower.find(';'); semi != std::string::npos; semi = lower.find(';', semi + 1)) {
    std::size_t k = lower.find_first_not_of(" \t", semi + 1);
    if (k == std::string::npos || lower.compare(k, 7, "charset") != 0) continue;
    k = lower.find_first_not_of(" \t", k + 7);
    if (k == std::string::npos || lower[k] != '=') continue;
    k = lower.find_first_not_of(" \t", k + 1);
    if (k == std::string::npos) return "";
    // In the example above the quote is at 19 and its partner at 32, so 12 characters are taken
    // from 20. A missing closing quote takes the rest.
    if (lower[k] == '"') {
      std::size_t end = lower.find('"', k + 1);
      return type.substr(k + 1, end == std::string::npos ? std::string::npos : end - k - 1);
    }
    std::size_t end = lower.find_first_of("; \t", k);
    return type.substr(k, end == std::string::npos ? std::string::npos : end - k);
  }
  return "";
}

}  // namespace

bool is_web_address(const std::string& url) {
  Url u(curl_api().url());
  if (!u || curl_api().url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return false;
  std::string scheme = part(u.get(), CURLUPART_SCHEME);
  return (scheme == "http" || scheme == "https") && !part(u.get(), CURLUPART_HOST).empty();
}

// Judges only the host as written and looks no name up; an address that does not parse gives
// false.
bool names_private_host(const std::string& url) {
  Url u(curl_api().url());
  if (!u || curl_api().url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return false;
  std::string host = part(u.get(), CURLUPART_HOST);
  std::transform(host.begin(), host.end(), host.begin(), [](unsigned char c) { return std::tolower(c); });
  if (host == "localhost" || host.ends_with(".localhost")) return true;
  // Curl gives an IPv6 host in square brackets, which inet_pton does not accept.
  if (host.size() > 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
  sockaddr_in v4{};
  if (inet_pton(AF_INET, host.c_str(), &v4.sin_addr) == 1) {
    v4.sin_family = AF_INET;
    return private_address(reinterpret_cast<sockaddr*>(&v4));
  }
  sockaddr_in6 v6{};
  if (inet_pton(AF_INET6, host.c_str(), &v6.sin6_addr) == 1) {
    v6.sin6_family = AF_INET6;
    return private_address(reinterpret_cast<sockaddr*>(&v6));
  }
  return false;
}

std::string resolve_web_address(const std::string& base, const std::string& ref) {
  Url u(curl_api().url());
  if (!u || curl_api().url_set(u.get(), CURLUPART_URL, base.c_str(), 0) != CURLUE_OK) return "";
  // Setting a URL on a handle that already holds one resolves it as a link: "c.html" against a
  // base ending in "/a/b.html" ends in "/a/c.html". An absolute `ref` replaces the base.
  if (curl_api().url_set(u.get(), CURLUPART_URL, ref.c_str(), 0) != CURLUE_OK) return "";
  std::string out = part(u.get(), CURLUPART_URL);
  return is_web_address(out) ? out : "";
}

Result<WebReply> fetch_web(const std::string& url, const WebLimits& limits) {
  if (!is_web_address(url)) return fail("Only http and https addresses can be opened.");
  std::unique_ptr<CURL, void (*)(CURL*)> h(curl_api().easy_init(), curl_api().easy_cleanup);
  if (!h) return fail("the network client could not start");
  Transfer t;
  t.cap = limits.max_bytes;
  t.allow_private = limits.allow_private;
  CURL* c = h.get();
  curl_api().easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_api().easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  // is_web_address saw only the first address, so redirects need their own limit on schemes.
  curl_api().easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_api().easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_api().easy_setopt(c, CURLOPT_MAXREDIRS, 5L);
  curl_api().easy_setopt(c, CURLOPT_TIMEOUT, limits.timeout_s);
  curl_api().easy_setopt(c, CURLOPT_CONNECTTIMEOUT, 10L);
  // Keeps curl from using signals for its timeouts, which matters in a program with several
  // threads.
  curl_api().easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_api().easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "");
  curl_api().easy_setopt(c, CURLOPT_USERAGENT, "Mozilla/5.0 (X11; Linux x86_64) Orvik");
  curl_api().easy_setopt(c, CURLOPT_WRITEFUNCTION, on_write);
  curl_api().easy_setopt(c, CURLOPT_WRITEDATA, &t);
  curl_api().easy_setopt(c, CURLOPT_OPENSOCKETFUNCTION, on_open);
  curl_api().easy_setopt(c, CURLOPT_OPENSOCKETDATA, &t);
  CURLcode rc = curl_api().easy_perform(c);
  // The flags come before `rc`, because a stop by a callback also leaves an error there and would
  // be reported as a page that could not be reached.
  if (t.too_big) return fail(fmt::format("The page is larger than {} MB.", limits.max_bytes >> 20));
  if (t.refused_private) return fail("That address leads into a private network; Orvik does not open it from here.");
  if (rc != CURLE_OK) return fail(fmt::format("The page could not be reached: {}", curl_api().easy_strerror(rc)));
  // Any HTTP status counts as a reply, a 404 too; the caller has to look at `status`.
  WebReply r;
  curl_api().easy_getinfo(c, CURLINFO_RESPONSE_CODE, &r.status);
  char* eff = nullptr;
  curl_api().easy_getinfo(c, CURLINFO_EFFECTIVE_URL, &eff);
  r.url = eff ? eff : url;
  char* ct = nullptr;
  curl_api().easy_getinfo(c, CURLINFO_CONTENT_TYPE, &ct);
  if (ct) {
    std::string s = ct;
    // The charset is read before the parameters are cut off: "Text/HTML ; charset=UTF-8" gives
    // charset "UTF-8" and content type "text/html".
    r.charset = charset_parameter(s);
    s = s.substr(0, s.find(';'));
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char ch) { return std::tolower(ch); });
    while (!s.empty() && s.back() == ' ') s.pop_back();
    r.content_type = s;
  }
  r.body = std::move(t.body);
  return r;
}

}  // namespace orvik::engine
