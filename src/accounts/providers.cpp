/*
 * Resolves the base address of a provider or feed, letting an environment variable replace it only
 * with a loopback address. provider_base and feed_base each supply a table and a variable prefix
 * to base_with_test_override, which asks is_loopback_base before accepting a replacement. Anything
 * else is reported on stderr and the built-in address is used.
 */
#include "accounts/providers.hpp"

#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "common/catalogue.hpp"
#include "config/app_config.hpp"

namespace orvik::accounts {

namespace {

bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

bool loopback_ipv4(std::string_view host) {
  int parts = 0;
  std::string_view rest = host;
  while (true) {
    auto dot = rest.find('.');
    std::string_view part = rest.substr(0, dot);
    // The order matters: std::stoi throws on an empty or non-numeric part and on an oversized
    // number, and the first two tests rule these out.
    if (!all_digits(part) || part.size() > 3 || std::stoi(std::string(part)) > 255) return false;
    if (parts == 0 && part != "127") return false;
    ++parts;
    if (dot == std::string_view::npos) break;
    rest.remove_prefix(dot + 1);
  }
  return parts == 4;
}

}  // namespace

bool is_loopback_base(std::string_view url) {
  std::string_view rest;
  if (url.starts_with("http://")) {
    rest = url.substr(7);
  } else if (url.starts_with("https://")) {
    rest = url.substr(8);
  } else {
    return false;
  }
  if (rest.ends_with('/')) rest.remove_suffix(1);
  std::string_view host = rest, port;
  // Bracketed addresses are handled before the search for a port, since their own colons would be
  // taken for the port separator.
  if (rest.starts_with('[')) {
    auto close = rest.find(']');
    if (close == std::string_view::npos) return false;
    host = rest.substr(0, close + 1);
    std::string_view after = rest.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return false;
      port = after.substr(1);
      if (!all_digits(port)) return false;
    }
    return host == "[::1]";
  }
  if (auto colon = rest.find(':'); colon != std::string_view::npos) {
    host = rest.substr(0, colon);
    port = rest.substr(colon + 1);
    if (!all_digits(port) || port.size() > 5) return false;
  }
  return host == "localhost" || loopback_ipv4(host);
}

namespace {

// The built-in address of `id`, or the loopback address a test put in `<prefix><ID>`.
std::optional<std::string> base_with_test_override(const std::map<std::string, std::string>& bases,
                                                   std::string_view id, std::string_view prefix,
                                                   std::string_view what) {
  // Looked up before the environment, so a variable can replace a known address but not add an
  // unknown id.
  auto it = bases.find(std::string(id));
  if (it == bases.end()) return std::nullopt;
  std::string var(prefix);
  // ASCII letters are upper-cased and other characters kept: "openai" reads
  // ORVIK_TEST_PROVIDER_BASE_OPENAI.
  for (char c : id) var += static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
  // A variable set to nothing counts as not set and prints no message.
  if (const char* override_base = std::getenv(var.c_str()); override_base && *override_base) {
    std::string_view o = override_base;
    if (is_loopback_base(o)) {
      // Callers append paths that begin with '/', so a trailing one would be doubled.
      if (o.ends_with('/')) o.remove_suffix(1);
      return std::string(o);
    }
    std::string line = fmt::format("[accounts] {} ignored: only a loopback address may replace {}\n", var, what);
    std::fwrite(line.data(), 1, line.size(), stderr);
  }
  return it->second;
}

}  // namespace

std::optional<std::string> provider_base(std::string_view provider) {
  // Built from the current catalogue on each call, unlike the feed table below, which is filled
  // once and kept for the life of the process.
  std::map<std::string, std::string> bases;
  for (const auto& p : catalogue::current().providers)
    if (!p.api_base.empty()) bases.emplace(p.id, p.api_base);
  return base_with_test_override(bases, provider, "ORVIK_TEST_PROVIDER_BASE_", "a provider");
}

std::optional<std::string> feed_base(std::string_view feed) {
  static const auto bases = config::builtin_feed_bases();
  return base_with_test_override(bases, feed, "ORVIK_TEST_FEED_BASE_", "a feed");
}

}  // namespace orvik::accounts
