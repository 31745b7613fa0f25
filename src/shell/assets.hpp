#pragma once
// The embedded page: every file of the built front end, Brotli-compressed, in one constant table
// keyed by address path, with the script's hash source; and the rules by which the shell serves a
// request from it (the same for the private scheme of the window and the headless server).
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace orvik::shell {

struct AssetEntry {
  std::string_view key;  // "/index.html", "/assets/index-AbCd1234.js"
  std::uint32_t offset;  // into the blob
  std::uint32_t size;    // compressed length
};

// Refers to constant data only; cheap to copy.
struct AssetProvider {
  const unsigned char* blob = nullptr;
  std::span<const AssetEntry> entries;  // sorted by key
  // Hash sources that apply to every HTML page (the page's script); pages carry no inline code.
  std::span<const std::string_view> global_script_hashes;

  const AssetEntry* find(std::string_view key) const;
  // The decompressed file, or nullopt when absent or undecodable. Decompressed afresh per call.
  std::optional<std::string> get(std::string_view key) const;
  // The stored Brotli stream itself, as the build compressed it; nullopt when absent.
  std::optional<std::string_view> compressed(std::string_view key) const;
  // The hash sources that complete the policy of an HTML page.
  std::span<const std::string_view> csp_hashes(std::string_view html_key) const;
};

// The table built into the executable.
AssetProvider embedded_assets();

// Brotli-decodes a whole stream; nullopt when it is not one valid stream.
std::optional<std::string> brotli_decode(std::string_view compressed);
// The first `n` decoded bytes of a stream (fewer when it is shorter); nullopt when it does not
// decode that far.
std::optional<std::string> brotli_decode_prefix(std::string_view compressed, std::size_t n);

// Whether an Accept-Encoding header value admits Brotli ("br" with a weight above zero, or "*").
bool accepts_brotli(std::string_view accept_encoding);

// The request's path as a table key: cut at '?' or '#', one trailing '/' removed, percent-decoded
// (invalid UTF-8 replaced), empty → "/index.html", components joined by '/' ('\' separates too).
std::string asset_key(std::string_view request_path);

// The policy text completed with script hash sources after "'self'" in script-src.
std::string complete_policy(std::string_view policy, std::span<const std::string_view> script_hashes);

// Content type by leading bytes, else by extension.
std::string content_type_for(std::string_view path, std::string_view body);

struct AssetResponse {
  int status = 200;  // 200, or 500 when not even the page can be served
  std::string content_type;
  std::string body;
  std::optional<std::string> policy;  // HTML only
  std::string resolved;               // the key that was served
  bool brotli = false;                // the body is the stored stream: send "Content-Encoding: br"
};

// Serves one request: exact key, then key+".html", key+"/index.html", then "/index.html". A client
// that accepts Brotli gets the stored stream as it is, with nothing decompressed per request; any
// other gets the decompressed file.
AssetResponse serve_asset(const AssetProvider& assets, std::string_view policy, std::string_view request_path,
                          std::string_view accept_encoding = {});

}  // namespace orvik::shell
