/*
 * Checks how request paths become table keys, how a page policy gains the script hash, and how
 * stored Brotli bodies are found, decoded and served. Most tests compress a few literal bodies
 * into a small in-memory table, take a provider that points into it and compare the fields of the
 * answers from serve_asset. The table has to outlive its provider, because the bodies are passed
 * as a bare pointer. One test walks the table embedded in the application instead and checks that
 * its files name each other consistently.
 */
#include <brotli/encode.h>
#include <gtest/gtest.h>

#include "shell/assets.hpp"
#include "shell/context.hpp"

using namespace orvik::shell;

namespace {

// The buffer starts at the encoder's worst-case size. The encoder reads n as the room available
// and writes back the length used, so the final resize cuts off the unused tail.
std::string compress(const std::string& s) {
  std::string out(BrotliEncoderMaxCompressedSize(s.size()) + 16, '\0');
  std::size_t n = out.size();
  // Quality 5 and a window of 22 bits, about 4 MiB. EXPECT is used because ASSERT returns without
  // a value and cannot stand in a function that returns a string.
  EXPECT_TRUE(BrotliEncoderCompress(5, 22, BROTLI_MODE_GENERIC, s.size(), reinterpret_cast<const uint8_t*>(s.data()), &n,
                                    reinterpret_cast<uint8_t*>(out.data())));
  out.resize(n);
  return out;
}

// A small table of our own: the page, a script, a catalogue, a font, and one broken body.
struct FakeTable {
  // The stored bodies, back to back with no separators; only the offset and length in an entry
  // tell where one ends.
  std::string blob;
  std::vector<AssetEntry> entries;
  std::vector<std::string> keys;
  std::vector<std::string_view> hashes{"'sha256-abc'"};

  // Files are sorted by path first, so the entries end up in ascending key order however a test
  // lists them.
  explicit FakeTable(std::vector<std::pair<std::string, std::string>> files) {
    std::sort(files.begin(), files.end());
    // With the room reserved, push_back never reallocates. Views of strings already in the list
    // stay valid, even for short strings whose characters lie inside the string object.
    keys.reserve(files.size());
    for (auto& [k, body] : files) {
      // The marker body is stored as three 0xff bytes without compression, so its key is present
      // in the table but its body does not decode.
      std::string c = body == "<broken>" ? std::string("\xff\xff\xff") : compress(body);
      keys.push_back(k);
      // The offset is read before the body is appended. Bodies of 10 and 20 compressed bytes get
      // offsets 0 and 10.
      entries.push_back({keys.back(), static_cast<uint32_t>(blob.size()), static_cast<uint32_t>(c.size())});
      blob += c;
    }
  }
  AssetProvider provider() const {
    return AssetProvider{reinterpret_cast<const unsigned char*>(blob.data()), entries, hashes};
  }
};

// script-src sits between two other directives, so a hash put in the wrong one, or a damaged
// neighbour, shows up in the comparison.
const std::string kPolicy = "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'";

}  // namespace

// Query and fragment are cut, percent escapes decoded, backslashes turned into slashes, and
// doubled or trailing slashes dropped; an empty result means the page. Dot segments stay as plain
// text and are not resolved. The byte 0xff is not valid UTF-8 and becomes U+FFFD, the bytes ef bf
// bd.
TEST(AssetKey, NormalisesRequestPaths) {
  const std::pair<const char*, const char*> cases[] = {
      {"", "/index.html"},
      {"/", "/index.html"},
      {"/?a=1#b", "/index.html"},
      {"/index.html?x", "/index.html"},
      {"/assets/%61pp.js", "/assets/app.js"},
      {"/assets/app.js/", "/assets/app.js"},
      {"/assets\\app.js", "/assets/app.js"},
      {"//assets//app.js", "/assets/app.js"},
      {"/assets/../index.html", "/assets/../index.html"},
      {"/%ff", "/\xef\xbf\xbd"},
  };
  for (auto [in, want] : cases) EXPECT_EQ(asset_key(in), want) << in;
}

TEST(CompletePolicy, AddsHashAfterSelfInScriptSrc) {
  std::string_view h[] = {"'sha256-X'"};
  EXPECT_EQ(complete_policy(kPolicy, h),
            "default-src 'self'; script-src 'self' 'sha256-X'; style-src 'self' 'unsafe-inline'");
  // Without a script-src a new directive is appended and default-src keeps its text.
  EXPECT_EQ(complete_policy("default-src 'self'", h), "default-src 'self'; script-src 'self' 'sha256-X'");
  // The old source stays behind the added ones. In a policy, 'none' has no effect once other
  // sources stand beside it.
  EXPECT_EQ(complete_policy("script-src 'none'", h), "script-src 'self' 'sha256-X' 'none'");
}

TEST(ServeAsset, FallbacksTypesAndPolicy) {
  // The font body is given with its length of 6 because it contains a zero byte; built from the
  // bare literal, the string would end after "wOF2".
  FakeTable t({{"/index.html", "<!doctype html><p>page"},
               {"/assets/index-AAAAAAAA.js", "console.log(1)"},
               {"/assets/de-BBBBBBBB.json", "{}"},
               {"/assets/F-CCCCCCCC.woff2", std::string("wOF2\0\1", 6)},
               {"/docs/index.html", "<p>docs"},
               {"/about.html", "<p>about"},
               {"/assets/bad-DDDDDDDD.js", "<broken>"}});
  auto p = t.provider();

  auto page = serve_asset(p, kPolicy, "/");
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.content_type, "text/html");
  ASSERT_TRUE(page.policy);
  EXPECT_NE(page.policy->find("script-src 'self' 'sha256-abc'"), std::string::npos);

  auto js = serve_asset(p, kPolicy, "/assets/index-AAAAAAAA.js?v=2");
  EXPECT_EQ(js.content_type, "text/javascript");
  EXPECT_EQ(js.body, "console.log(1)");
  EXPECT_FALSE(js.policy);

  EXPECT_EQ(serve_asset(p, kPolicy, "/assets/de-BBBBBBBB.json").content_type, "application/json");
  EXPECT_EQ(serve_asset(p, kPolicy, "/assets/F-CCCCCCCC.woff2").content_type, "application/font-woff");
  // Neither path has an entry of its own: the first is found by adding .html, the second through
  // the index.html in its folder.
  EXPECT_EQ(serve_asset(p, kPolicy, "/about").resolved, "/about.html");
  EXPECT_EQ(serve_asset(p, kPolicy, "/docs/").resolved, "/docs/index.html");

  // Unknown and undecodable files get the page, with its type and policy.
  for (const char* path : {"/assets/x.js", "/assets/bad-DDDDDDDD.js", "/../../etc/passwd"}) {
    // The path that climbs upwards is only a key with no entry, so it ends in the same fallback as
    // a misspelt name.
    auto r = serve_asset(p, kPolicy, path);
    EXPECT_EQ(r.resolved, "/index.html") << path;
    EXPECT_EQ(r.content_type, "text/html") << path;
    EXPECT_TRUE(r.policy) << path;
  }
}

// A client that takes Brotli gets the stored stream untouched, with the same type, policy and
// fallbacks as a decompressed answer.
TEST(ServeAsset, StoredStreamForClientsThatTakeBrotli) {
  FakeTable t({{"/index.html", "<!doctype html><p>page"},
               {"/assets/index-AAAAAAAA.js", std::string(5000, 'x')},
               {"/assets/F-CCCCCCCC.woff2", std::string("wOF2\0\1", 6)},
               {"/assets/bad-DDDDDDDD.js", "<broken>"}});
  auto p = t.provider();
  const char* chromium = "gzip, deflate, br, zstd";
  // The last two paths both end at the page: one has a body that does not decode, the other no
  // entry. A client that takes Brotli must not be handed the broken stream either.
  for (const char* path : {"/", "/assets/index-AAAAAAAA.js", "/assets/F-CCCCCCCC.woff2", "/assets/bad-DDDDDDDD.js", "/nope"}) {
    SCOPED_TRACE(path);
    auto plain = serve_asset(p, kPolicy, path);
    auto br = serve_asset(p, kPolicy, path, chromium);
    EXPECT_FALSE(plain.brotli);
    EXPECT_TRUE(br.brotli);
    EXPECT_EQ(br.resolved, plain.resolved);
    EXPECT_EQ(br.content_type, plain.content_type);
    EXPECT_EQ(br.policy, plain.policy);
    // The body is compared with the table's bytes under the resolved key, not the requested one,
    // so the check holds for fallbacks too.
    EXPECT_EQ(std::string_view(br.body), *p.compressed(br.resolved));
    EXPECT_EQ(brotli_decode(br.body), plain.body);
  }
  struct Case {
    const char* header;
    bool br;
  };
  // A coding must match as a whole word, ignoring case and surrounding blanks. A weight of zero
  // refuses it however many decimals it has, a star stands for br when br is not named, and an
  // empty header counts as no.
  for (auto [header, br] : {Case{"", false}, Case{"gzip, deflate", false}, Case{"br", true}, Case{" gzip ,BR", true},
                            Case{"br;q=0", false}, Case{"br; q=0.000, gzip", false}, Case{"br;q=0.5", true}, Case{"*", true},
                            Case{"brotli", false}, Case{"gzip, *;q=0", false}})
    EXPECT_EQ(accepts_brotli(header), br) << header;
}

// A script is served even when the table has no page. The 500 comes when the fallback itself
// fails, whether the page is absent or its body does not decode.
TEST(ServeAsset, FiveHundredOnlyWithoutThePage) {
  FakeTable t({std::pair<std::string, std::string>{"/assets/a-AAAAAAAA.js", "x"}});
  EXPECT_EQ(serve_asset(t.provider(), kPolicy, "/assets/a-AAAAAAAA.js").status, 200);
  EXPECT_EQ(serve_asset(t.provider(), kPolicy, "/").status, 500);
  FakeTable broken({std::pair<std::string, std::string>{"/index.html", "<broken>"}});
  EXPECT_EQ(serve_asset(broken.provider(), kPolicy, "/").status, 500);
}

TEST(EmbeddedAssets, CarryThePageScriptStyleFontsAndCatalogues) {
  auto p = embedded_assets();
  ASSERT_TRUE(p.get("/index.html"));
  int js = 0, css = 0, fonts = 0, json = 0;
  for (const auto& e : p.entries) {
    std::string_view k = e.key;
    if (k == "/index.html") continue;
    ASSERT_TRUE(k.starts_with("/assets/")) << k;
    auto dot = k.rfind('.');
    // "/assets/" takes 8 characters, then come at least one of name, a dash and 8 of tag, so the
    // dot is at 18 or later. In "/assets/F-CCCCCCCC.woff2" the dot is at 18 and the dash at 9. The
    // bound also keeps dot - 9 from wrapping.
    ASSERT_TRUE(dot != std::string_view::npos && dot > 17 && k[dot - 9] == '-') << "content tag of " << k;
    EXPECT_TRUE(p.get(k)) << k;
    if (k.ends_with(".js")) ++js;
    if (k.ends_with(".css")) ++css;
    if (k.ends_with(".woff2")) ++fonts;
    if (k.ends_with(".json")) ++json;
  }
  // The start-up script with the chunks it imports, the find worker, and the chunks of the screens
  // loaded on first use.
  EXPECT_GT(js, 2);
  EXPECT_EQ(css, 1);
  EXPECT_EQ(fonts, 10);
  EXPECT_GE(json, 1);
  ASSERT_EQ(p.global_script_hashes.size(), 1u);
  // Two quotes, the 7 characters of "sha256-" and the 44 of a 32-byte digest in base64 make 53.
  EXPECT_EQ(p.global_script_hashes[0].size(), 53u);
  // The page names the style sheet and the start-up script by their tagged names; every other
  // script is named by a script the table carries, so nothing the page loads is missing.
  auto page = *p.get("/index.html");
  int named_by_page = 0;
  for (const auto& e : p.entries) {
    if (e.key.ends_with(".css")) {
      EXPECT_NE(page.find(e.key), std::string::npos) << e.key;
    }
    if (!e.key.ends_with(".js")) continue;
    if (page.find(e.key) != std::string::npos) {
      ++named_by_page;
      continue;
    }
    // Only the part after the last slash is searched for, so a script that names its neighbour by
    // a relative path counts as well.
    const std::string name{e.key.substr(e.key.rfind('/') + 1)};
    bool imported = false;
    for (const auto& other : p.entries)
      if (other.key != e.key && other.key.ends_with(".js") && p.get(other.key)->find(name) != std::string::npos) imported = true;
    EXPECT_TRUE(imported) << e.key << " is named neither by the page nor by another script";
  }
  // At least one script must be named by the page itself, or the chain of imports would have no
  // beginning.
  EXPECT_GE(named_by_page, 1);
}

// The long run of one letter shrinks to very little, so decoding must produce far more than it
// reads. Half a stream is a valid beginning without an end and must give nothing, not a partial
// body.
TEST(BrotliDecode, RefusesGarbageAndTruncation) {
  auto c = compress(std::string(100000, 'a'));
  EXPECT_EQ(brotli_decode(c)->size(), 100000u);
  EXPECT_FALSE(brotli_decode(c.substr(0, c.size() / 2)));
  EXPECT_FALSE(brotli_decode("\xff\xff\xff\xff"));
}
