/*
 * Turns a request path into one stored file and builds the reply around it. serve_asset normalises
 * the path with asset_key, tries up to four table keys in turn and takes the first whose data is
 * present and decodes. The bytes then go with the path to content_type_for, and an HTML key also
 * gets the policy completed with the script hashes. A client that takes Brotli is spared the full
 * decode, as eight decoded bytes are enough to settle the type. What is kept between requests is a
 * mutex-guarded map of those leading bytes for the built-in table.
 */
#include "shell/assets.hpp"

#include <algorithm>
#include <map>
#include <mutex>
#include <vector>

#include <brotli/decode.h>

#include "common/utf8.hpp"

namespace orvik::shell {

// A binary search, so entries must be sorted by key in plain byte order or files go missing.
// lower_bound gives the first key not less than the wanted one, which is why equality is tested
// afterwards.
const AssetEntry* AssetProvider::find(std::string_view key) const {
  auto it = std::lower_bound(entries.begin(), entries.end(), key,
                             [](const AssetEntry& e, std::string_view k) { return e.key < k; });
  if (it == entries.end() || it->key != key) return nullptr;
  return &*it;
}

std::optional<std::string> AssetProvider::get(std::string_view key) const {
  const AssetEntry* e = find(key);
  if (!e || !blob) return std::nullopt;
  return brotli_decode(std::string_view(reinterpret_cast<const char*>(blob) + e->offset, e->size));
}

// The view points into the blob without copying, so it lasts as long as the blob does. A
// default-made provider has a null blob and yields nullopt.
std::optional<std::string_view> AssetProvider::compressed(std::string_view key) const {
  const AssetEntry* e = find(key);
  if (!e || !blob) return std::nullopt;
  return std::string_view(reinterpret_cast<const char*>(blob) + e->offset, e->size);
}

std::span<const std::string_view> AssetProvider::csp_hashes(std::string_view) const {
  return global_script_hashes;
}

std::optional<std::string> brotli_decode(std::string_view in) {
  BrotliDecoderState* st = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (!st) return std::nullopt;
  std::string out;
  // The floor of 64 matters for empty input, since doubling a size of 0 would never make room. A
  // 100-byte stream that decodes to 350 bytes goes through buffers of 100, 200 and 400 before the
  // cut to 350.
  out.resize(std::max<std::size_t>(in.size(), 64));
  std::size_t avail_in = in.size();
  const auto* next_in = reinterpret_cast<const std::uint8_t*>(in.data());
  std::size_t total = 0;
  BrotliDecoderResult r;
  for (;;) {
    std::size_t avail_out = out.size() - total;
    // Worked out anew on each pass because the resize may have moved the buffer; avail_in and
    // next_in carry over, so decoding resumes where it stopped.
    auto* next_out = reinterpret_cast<std::uint8_t*>(out.data()) + total;
    r = BrotliDecoderDecompressStream(st, &avail_in, &next_in, &avail_out, &next_out, nullptr);
    total = out.size() - avail_out;
    if (r == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
      out.resize(out.size() * 2);
      continue;
    }
    break;
  }
  BrotliDecoderDestroyInstance(st);
  // Bytes left over after the end of the stream make it invalid, as does a stream that stops
  // short.
  if (r != BROTLI_DECODER_RESULT_SUCCESS || avail_in != 0) return std::nullopt;
  out.resize(total);
  return out;
}

std::optional<std::string> brotli_decode_prefix(std::string_view in, std::size_t n) {
  BrotliDecoderState* st = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (!st) return std::nullopt;
  std::string out(n, '\0');
  std::size_t avail_in = in.size(), avail_out = n;
  const auto* next_in = reinterpret_cast<const std::uint8_t*>(in.data());
  auto* next_out = reinterpret_cast<std::uint8_t*>(out.data());
  // This starting value lets the loop run; with n of 0 the loop is skipped and the result is an
  // empty string.
  BrotliDecoderResult r = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
  while (avail_out > 0 && r == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT)
    r = BrotliDecoderDecompressStream(st, &avail_in, &next_in, &avail_out, &next_out, nullptr);
  BrotliDecoderDestroyInstance(st);
  if (r == BROTLI_DECODER_RESULT_ERROR || r == BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT) return std::nullopt;
  out.resize(n - avail_out);
  return out;
}

bool accepts_brotli(std::string_view value) {
  std::size_t start = 0;
  while (start <= value.size()) {
    auto end = value.find(',', start);
    if (end == std::string_view::npos) end = value.size();
    std::string_view item = value.substr(start, end - start);
    start = end + 1;
    std::string_view coding = item.substr(0, item.find(';'));
    auto trim = [](std::string_view s) {
      while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
      while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
      return s;
    };
    coding = trim(coding);
    const bool br = coding.size() == 2 && (coding[0] | 0x20) == 'b' && (coding[1] | 0x20) == 'r';
    if (!br && coding != "*") continue;
    // A weight of zero ("q=0", "q=0.0", "q=0.000") refuses the coding.
    auto semi = item.find(';');
    bool refused = false;
    if (semi != std::string_view::npos) {
      std::string_view param = trim(item.substr(semi + 1));
      if (param.starts_with("q=") || param.starts_with("Q=")) {
        std::string_view q = param.substr(2);
        // A weight made of zeros and dots alone is zero: "0.000" refuses, "0.5" does not. An empty
        // weight is not taken as a refusal.
        refused = !q.empty() && q.find_first_not_of("0.") == std::string_view::npos;
      }
    }
    if (!refused) return true;
  }
  return false;
}

namespace {

int hexval(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A '%' without two hex digits after it is kept as it stands, and the output is not decoded a
// second time: "%2541" becomes "%41", not "A".
std::string percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      int h = hexval(s[i + 1]), l = hexval(s[i + 2]);
      if (h >= 0 && l >= 0) {
        out.push_back(static_cast<char>(h * 16 + l));
        i += 2;
        continue;
      }
    }
    out.push_back(s[i]);
  }
  return out;
}

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

}  // namespace

std::string asset_key(std::string_view path) {
  auto cut = path.find_first_of("?#");
  if (cut != std::string_view::npos) path = path.substr(0, cut);
  if (!path.empty() && path.back() == '/') path.remove_suffix(1);
  // Decoding follows the cut at '?' and '#', so "/a%3Fb" keeps its question mark as part of the
  // name. The decoded bytes may be broken UTF-8, hence the repair afterwards.
  std::string decoded = utf8_lossy(percent_decode(path));
  std::string_view p = decoded;
  std::string rel;
  if (p.empty()) {
    rel = "index.html";
  } else {
    if (p.front() == '/') p.remove_prefix(1);
    rel = std::string(p);
  }
  std::string key;
  std::size_t start = 0;
  // Running one step past the end flushes the last component. Empty components vanish, so
  // "//assets//x.js" gives "/assets/x.js". A ".." is kept as text, because the key is compared
  // with table keys and opens no file.
  for (std::size_t i = 0; i <= rel.size(); ++i) {
    if (i == rel.size() || rel[i] == '/' || rel[i] == '\\') {
      std::string_view comp(rel.data() + start, i - start);
      if (!comp.empty()) {
        key.push_back('/');
        key.append(comp);
      }
      start = i + 1;
    }
  }
  if (key.empty()) key = "/index.html";
  return key;
}

std::string complete_policy(std::string_view policy, std::span<const std::string_view> hashes) {
  std::vector<std::string> directives;
  std::size_t start = 0;
  while (start <= policy.size()) {
    auto end = policy.find(';', start);
    if (end == std::string_view::npos) end = policy.size();
    std::string d(policy.substr(start, end - start));
    auto b = d.find_first_not_of(' ');
    auto e = d.find_last_not_of(' ');
    if (b != std::string::npos) directives.push_back(d.substr(b, e - b + 1));
    start = end + 1;
  }
  bool found = false;
  for (auto& d : directives) {
    if (d == "script-src" || d.starts_with("script-src ")) {
      found = true;
      std::vector<std::string> sources;
      // 11 is the length of "script-src " with its space. The bare directive has 10 characters, so
      // the loop does not run for it.
      std::size_t s = 11;
      while (s < d.size()) {
        auto n = d.find(' ', s);
        if (n == std::string::npos) n = d.size();
        if (n > s) sources.push_back(d.substr(s, n - s));
        s = n + 1;
      }
      auto self = std::find(sources.begin(), sources.end(), "'self'");
      // An index and not an iterator, since inserting invalidates iterators. It moves on with each
      // insert, so hashes H1 and H2 turn "script-src 'self' blob:" into "script-src 'self' H1 H2
      // blob:"; a hash already listed is skipped.
      std::size_t at;
      if (self == sources.end()) {
        sources.insert(sources.begin(), "'self'");
        at = 1;
      } else {
        at = static_cast<std::size_t>(self - sources.begin()) + 1;
      }
      for (auto h : hashes) {
        if (std::find(sources.begin(), sources.end(), h) == sources.end())
          sources.insert(sources.begin() + static_cast<std::ptrdiff_t>(at++), std::string(h));
      }
      d = "script-src";
      for (auto& src : sources) d += " " + src;
    }
  }
  // Without a script-src of its own a policy falls back to default-src for scripts, where these
  // hashes are not added, so the directive is created.
  if (!found) {
    std::string d = "script-src 'self'";
    for (auto h : hashes) d += " " + std::string(h);
    directives.push_back(d);
  }
  std::string out;
  for (std::size_t i = 0; i < directives.size(); ++i) {
    if (i) out += "; ";
    out += directives[i];
  }
  return out;
}

std::string content_type_for(std::string_view path, std::string_view body) {
  // Font signatures win over the extension, while the PNG signature at the end counts when no
  // extension matched. Both fit within the eight bytes that leading_bytes supplies.
  if (body.starts_with("wOF2") || body.starts_with("wOFF")) return "application/font-woff";
  if (ends_with(path, ".html") || ends_with(path, ".htm")) return "text/html";
  if (ends_with(path, ".js") || ends_with(path, ".mjs")) return "text/javascript";
  if (ends_with(path, ".css")) return "text/css";
  if (ends_with(path, ".json")) return "application/json";
  if (ends_with(path, ".woff2") || ends_with(path, ".woff")) return "application/font-woff";
  if (ends_with(path, ".svg")) return "image/svg+xml";
  if (ends_with(path, ".png")) return "image/png";
  if (ends_with(path, ".ico")) return "image/vnd.microsoft.icon";
  if (body.starts_with("\x89PNG")) return "image/png";
  return "application/octet-stream";
}

namespace {

// The first bytes of a stored file, for its type. Decoding even a few bytes fills a window of the
// stream, so for the built-in table (constant for the life of the process) each file's are
// decoded once and kept, a few bytes per file; any other table is decoded per request.
std::optional<std::string> leading_bytes(const AssetProvider& assets, std::string_view stored) {
  if (assets.blob != embedded_assets().blob) return brotli_decode_prefix(stored, 8);
  static std::mutex mu;
  // Keyed by the address where the stream starts in the blob, which is fixed for the process. A
  // failed decode is remembered too, as nullopt.
  static std::map<const char*, std::optional<std::string>> known;
  // Held through the decode, so two first requests for one file do not both decode it.
  std::lock_guard lk(mu);
  auto it = known.find(stored.data());
  if (it == known.end()) it = known.emplace(stored.data(), brotli_decode_prefix(stored, 8)).first;
  return it->second;
}

}  // namespace

AssetResponse serve_asset(const AssetProvider& assets, std::string_view policy, std::string_view request_path,
                          std::string_view accept_encoding) {
  std::string key = asset_key(request_path);
  // For "/about" these are "/about", "/about.html", "/about/index.html" and "/index.html". A path
  // that matches nothing therefore gets the page with status 200.
  const std::string candidates[] = {key, key + ".html", key + "/index.html", "/index.html"};
  const bool brotli = accepts_brotli(accept_encoding);
  for (const auto& c : candidates) {
    if (brotli) {
      auto stored = assets.compressed(c);
      if (!stored) continue;
      // The type looks at the file's first bytes only: nothing more is decoded.
      auto head = leading_bytes(assets, *stored);
      if (!head) continue;
      AssetResponse r;
      r.resolved = c;
      r.brotli = true;
      r.content_type = content_type_for(c == key ? std::string_view(key) : std::string_view(c), *head);
      if (ends_with(c, ".html")) r.policy = complete_policy(policy, assets.csp_hashes(c));
      r.body.assign(stored->data(), stored->size());
      return r;
    }
    auto body = assets.get(c);
    if (!body) continue;
    AssetResponse r;
    r.resolved = c;
    // The requested path decides the type, except where the page stands in for a missing file.
    r.content_type = content_type_for(c == key ? std::string_view(key) : std::string_view(c), *body);
    if (ends_with(c, ".html")) r.policy = complete_policy(policy, assets.csp_hashes(c));
    r.body = std::move(*body);
    return r;
  }
  AssetResponse r;
  r.status = 500;
  r.content_type = "text/plain";
  r.body = "the page is missing from this build";
  return r;
}

}  // namespace orvik::shell
