// The service feeds: the fetch and its limits, the cache file, the news filter and the status
// document, and both commands' fallbacks, in process against loopback fakes.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "feeds/fetch.hpp"
#include "feeds/news.hpp"
#include "feeds/status.hpp"
#include "keychain/key_store.hpp"
#include "keychain/protect.hpp"
#include "support/command_call.hpp"
#include "support/fake_http.hpp"
#include "support/test_env.hpp"

namespace orvik::feeds {
namespace {

using namespace std::chrono_literals;

// A date alone means midnight UTC. A time must have its seconds and follow a capital T or a blank,
// and blanks around the whole text are ignored.
TEST(FeedTimestamp, Forms) {
  const double may1 = 1714521600;  // 2024-05-01T00:00:00Z
  struct Case {
    const char* text;
    std::optional<double> want;
  };
  // The clock time counts as written, without its offset or fraction: 10:00:00 adds 10 × 3600 =
  // 36000 seconds, with +02:00 or with .5Z. Second 60 is accepted and lands on the next midnight,
  // 86400. February 31 is two days past the 29th, hence March 2.
  const Case cases[] = {{"2024-05-01", may1},
                        {" 2024-05-01 ", may1},
                        {"2024-05-01T10:00:00+02:00", may1 + 36000},
                        {"2024-05-01 10:00:00.5Z", may1 + 36000},
                        {"2024-05-01T23:59:60", may1 + 86400},
                        {"2024-02-31", 1709337600},  // counts on into March
                        {"1969-12-31", -86400},
                        {"2024-05-01 10:00", std::nullopt},
                        {"2024-05-01t10:00:00", std::nullopt},
                        {"2024-13-01", std::nullopt},
                        {"2024-05-01T24:00:00", std::nullopt},
                        {"2024/05/01", std::nullopt},
                        {"", std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(parse_feed_timestamp(c.text), c.want) << c.text;
}

// An empty result means the two cannot be compared, which is different from equal.
TEST(AppVersion, Comparison) {
  using O = std::strong_ordering;
  struct Case {
    const char* a;
    const char* b;
    std::optional<O> want;
  };
  // Missing parts count as zero, so 1.2 equals 1.2.0. Leading small v letters are dropped, however
  // many, but a capital V is not, and the long number does not fit in 64 bits.
  const Case cases[] = {{"0.4.6", "0.4.6", O::equal},   {"0.4.6", "0.4", O::greater},   {"1.2", "1.2.0", O::equal},
                        {"0.4.6", "v0.4.6", O::equal},  {"0.4.6", "vv0.4.6", O::equal}, {"0.4.6", "0.5.0-beta", O::less},
                        {"0.4.6", "0..4", O::greater},  {"0.4.6", "V9", std::nullopt},  {"0.4.6", "soon", std::nullopt},
                        {"0.4.6", "99999999999999999999", std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(compare_app_versions(c.a, c.b), c.want) << c.a << " vs " << c.b;
}

// The items are pasted in as they are, so the caller supplies the commas between them; doubled
// braces are how fmt writes a single one.
std::string feed_of(const std::string& items, int schema = 1) {
  return fmt::format(R"({{"schema":{},"items":[{}]}})", schema, items);
}
// The extra text lands right after the body, so it must begin with a comma. It can also repeat a
// key already written, which a later case uses to make a document invalid.
std::string item(const std::string& id, const std::string& extra = "", const std::string& at = "2024-05-01") {
  return fmt::format(R"({{"id":"{}","published_at":"{}","title":{{"en":"T {}"}},"body":{{}}{}}})", id, at, id, extra);
}

// Each case adds one condition to an item that would otherwise be shown, against the fixed version
// 0.4.6 and a single stored key.
TEST(NewsFilter, WhichItemsShow) {
  const double now = 1714600000;  // 2024-05-01T21:46:40Z
  const std::vector<std::string> keys = {"openai"};
  struct Case {
    std::string extra;
    bool shown;
  };
  // Both version bounds are inclusive, and a maximum of 0.4 means 0.4.0, which 0.4.6 is past.
  // Unreadable values go different ways: a version that cannot be compared leaves the item shown,
  // an expiry that cannot be read hides it. Provider names must match in case.
  const Case cases[] = {
      {"", true},
      {R"(,"min_app_version":"0.4.6","max_app_version":"0.4.6")", true},
      {R"(,"max_app_version":"0.4")", false},
      {R"(,"min_app_version":"0.5.0-beta")", false},
      {R"(,"min_app_version":"V9")", true},
      {R"(,"expires_at":"2024-05-01T21:46:40")", false},  // expires exactly now
      {R"(,"expires_at":"tomorrow")", false},
      {R"(,"expires_at":null)", true},
      {R"(,"providers":["openai"])", true},
      {R"(,"providers":["OpenAI"])", false},
      {R"(,"providers":["deepseek"])", false},
  };
  for (const auto& c : cases) {
    auto out = filter_news(feed_of(item("a", c.extra)), now, "0.4.6", keys);
    EXPECT_EQ(out.size(), c.shown ? 1u : 0u) << c.extra;
  }
  // Shown from the second it is published, not before; a title needs non-blank English.
  EXPECT_EQ(filter_news(feed_of(item("a", "", "2024-05-01T21:46:40")), now, "0.4.6", keys).size(), 1u);
  EXPECT_EQ(filter_news(feed_of(item("a", "", "2024-05-01T21:46:41")), now, "0.4.6", keys).size(), 0u);
  auto no_en = R"({"id":"x","published_at":"2024-05-01","title":{"de":"Hallo","en":"  "},"body":{}})";
  EXPECT_TRUE(filter_news(feed_of(no_en), now, "0.4.6", keys).empty());
  // An id made only of blanks hides the item, as a blank title does.
  auto blank_id = R"({"id":" ","published_at":"2024-05-01","title":{"en":"T"},"body":{}})";
  EXPECT_TRUE(filter_news(feed_of(blank_id), now, "0.4.6", keys).empty());
}

TEST(NewsFilter, NewestFirstFullRecordsAndWholeDocumentRules) {
  const double now = 1800000000;
  // The feed lists the oldest item first so that the sorting shows. The published_epoch of 5 must
  // not survive: the output has 1704067200, worked out from 2024-01-01.
  std::string items = item("old", R"(,"link":"http://x","published_epoch":5)", "2024-01-01") + "," +
                      item("same1", R"(,"link":"HTTPS://x")", "2024-03-01") + "," +
                      item("same2", R"(,"link":"https://ok")", "2024-03-01") + "," +
                      item("new", R"(,"severity":"issue")", "2024-04-01") + "," + item("new", "", "2024-04-01");
  auto out = filter_news(feed_of(items), now, "0.4.6", {});
  std::vector<std::string> ids;
  for (const auto& i : out) ids.push_back(i.id);
  // Items of the same date keep their order in the feed, and two with the same id both stay.
  EXPECT_EQ(ids, (std::vector<std::string>{"new", "new", "same1", "same2", "old"}));
  EXPECT_EQ(out.back().to_json().dump(),
            R"({"id":"old","published_at":"2024-01-01","expires_at":null,"severity":"notice","providers":[],)"
            R"("min_app_version":null,"max_app_version":null,"title":{"en":"T old"},"body":{},"link":null,)"
            R"("published_epoch":1704067200.0})");
  // An https link is recognised only in lower case; with any other the item stays and loses just
  // its link.
  EXPECT_EQ(out[2].link, std::nullopt);
  EXPECT_EQ(out[3].link, "https://ok");

  // One broken item empties the whole feed, good items included. A severity may be left out, as
  // the records above show, but it may not be null.
  for (const std::string& bad : {feed_of(items + R"(,{"id":"t","published_at":"2024-01-01","body":{}})"),  // no title
                                feed_of(item("a", R"(,"severity":null)")),
                                feed_of(item("a", R"(,"providers":[1])")),
                                feed_of(item("a", R"(,"id":"again")")),  // a repeated key
                                feed_of(items, 2), std::string(R"({"items":[]})")}) {
    EXPECT_TRUE(filter_news(bad, now, "0.4.6", {}).empty()) << bad;
  }
}

TEST(CacheFile, WrittenCompactAndReadStrictly) {
  // The raw text is kept as a JSON string inside the file: quotes and the line break are escaped,
  // while é stays as UTF-8.
  EXPECT_EQ(serialize_cache_file({1.5, "{\"a\":\"é\"}\n"}), R"({"fetched_at":1.5,"raw":"{\"a\":\"é\"}\n"})");
  struct Case {
    const char* text;
    bool ok;
  };
  // Key order, unknown keys and blanks at the end do not matter. A repeated key, other text after
  // the object or a time given as a string make the file unusable.
  const Case cases[] = {{R"({"raw":"x","fetched_at":2})", true},
                        {R"({"fetched_at":2.5,"raw":"x","more":1}  )", true},
                        {R"({"fetched_at":null,"raw":"x"})", false},
                        {R"({"fetched_at":2})", false},
                        {R"({"fetched_at":2,"raw":"x","raw":"y"})", false},
                        {R"({"fetched_at":2,"raw":"x"} x)", false},
                        {R"({"fetched_at":"2","raw":"x"})", false}};
  for (const auto& c : cases) EXPECT_EQ(parse_cache_file(c.text).has_value(), c.ok) << c.text;
}

// The order of the members matters: home must exist before runtime, and fake before news and
// status, because their initialisers use its address.
struct FeedHome : testing::Test {
  test::FakeHome home;
  // D-Bus clients without this address commonly try the bus socket in XDG_RUNTIME_DIR, so that
  // variable is moved into the test's home as well, to keep the desktop's own session out of
  // reach.
  test::ScopedEnv bus{"DBUS_SESSION_BUS_ADDRESS", std::nullopt};
  test::ScopedEnv runtime{"XDG_RUNTIME_DIR", (home.dir.path() / "run").string()};
  test::FakeHttp fake;
  test::ScopedEnv news{"ORVIK_TEST_FEED_BASE_NEWS", fake.base()};
  test::ScopedEnv status{"ORVIK_TEST_FEED_BASE_STATUS", fake.base()};
  // The master key is forgotten before and after each test, so that one held in the process is not
  // used with the next test's home.
  FeedHome() { keychain::forget_master_key_for_tests(); }
  ~FeedHome() override { keychain::forget_master_key_for_tests(); }
  // Blocks until the fetch is done. The small default cap of 16 bytes lets the tests sit exactly
  // on the limit.
  std::optional<std::string> get(std::uint64_t cap = 16) { return test::wait_task(fetch_with_cache(fake.base() + "/f", "0.4.6", 5s, cap)); }
};

TEST_F(FeedHome, FetchLimits) {
  fake.reply(200, std::string(16, 'a'));
  EXPECT_EQ(get(), std::string(16, 'a'));
  auto seen = fake.requests().back();
  EXPECT_EQ(seen.header("user-agent"), "Orvik/0.4.6");
  EXPECT_EQ(seen.header("accept"), "*/*");
  // One byte over the cap gives no text at all, not the first 16 bytes.
  fake.reply(200, std::string(17, 'a'));
  EXPECT_EQ(get(), std::nullopt);
  // An empty body with a success status is a value; callers must not take it for a failed fetch.
  fake.reply(204, "");
  EXPECT_EQ(get(), "");
  for (int status : {304, 404, 500}) {
    fake.reply(status, status == 304 ? "" : "body");
    EXPECT_EQ(get(), std::nullopt) << status;
  }
  fake.reply(200, "\xff\xfe");
  EXPECT_EQ(get(), std::nullopt);

  // Redirects are followed to their end, but not forever.
  test::FakeHttp target;
  target.reply(200, "moved");
  fake.reply(302, "", {{"Location", target.base() + "/g"}});
  EXPECT_EQ(get(), "moved");
  // The fake redirects to itself on each request, so only the limit ends the chain: the first
  // request and ten redirects followed make 11.
  fake.reply(302, "", {{"Location", fake.base() + "/again"}});
  std::size_t before = fake.requests().size();
  EXPECT_EQ(get(), std::nullopt);
  EXPECT_EQ(fake.requests().size() - before, 11u);
}

TEST_F(FeedHome, NewsFallsBackToTheLastGoodCopyAndNeverCachesAnotherSchema) {
  // Item b is newer but asks for a key that is not stored yet, so it is hidden at first and comes
  // out on top once the key is there.
  std::string good = feed_of(item("a") + "," + item("b", R"(,"providers":["deepseek"])", "2024-06-01"));
  fake.reply(200, good);
  auto fresh = test::wait_task(fetch_news());
  EXPECT_FALSE(fresh.from_cache);
  ASSERT_EQ(fresh.items.size(), 1u);  // b needs a DeepSeek key
  auto cached = read_feed_cache(kNewsCache);
  ASSERT_TRUE(cached);
  // The cache holds the whole answer, hidden item b included; a cache of filtered items could not
  // show b later.
  EXPECT_EQ(cached->raw, good);

  // Another schema, or something that is no feed: nothing shown, the good copy stays.
  for (std::string other : {feed_of(item("c"), 2), std::string("<html>")}) {
    fake.reply(200, other);
    auto r = test::wait_task(fetch_news());
    EXPECT_FALSE(r.from_cache);
    EXPECT_TRUE(r.items.empty());
    EXPECT_EQ(read_feed_cache(kNewsCache)->raw, good);
  }

  // Offline: the cached copy, filtered with the keys stored now.
  ASSERT_TRUE(keychain::store_key("deepseek", "ds"));
  // This takes the place of the fixture's address and leads away from the fake, so the fetch is
  // expected to fail on a port with no listener.
  test::ScopedEnv closed{"ORVIK_TEST_FEED_BASE_NEWS", "http://127.0.0.1:9"};
  auto offline = test::wait_task(fetch_news());
  EXPECT_TRUE(offline.from_cache);
  EXPECT_EQ(offline.fetched_at, cached->fetched_at);
  ASSERT_EQ(offline.items.size(), 2u);
  EXPECT_EQ(offline.items[0].id, "b");

  std::filesystem::remove(feed_cache_path(kNewsCache));
  // With neither network nor cache the answer is still a value: no items, from_cache true and a
  // time of zero.
  EXPECT_EQ(test::wait_task(fetch_news()).to_json().dump(), R"({"items":[],"from_cache":true,"fetched_at":0.0})");
}

TEST(StatusDocument, Rules) {
  const std::vector<std::string> keys = {"openai", "anthropic", "deepseek"};
  // The provider text goes inside the braces of the providers object, so it has to bring its own
  // keys.
  auto doc = [](const std::string& providers, const std::string& head = R"("schema":1,"generated_at":"g")") {
    return fmt::format(R"({{{},"providers":{{{}}}}})", head, providers);
  };
  const std::string ok = R"({"checked_at":"c","source":"https://s","realtime":"operational"})";
  // The result is sorted by name whatever the order in the document, and mistral is left out
  // because no key for it is stored.
  auto list = build_status_list(
      doc(R"("openai":{"checked_at":"c","source":"http://s","realtime":"Operational","batch":"degraded","incident":"slow"},)"
          R"("mistral":)" + ok + R"(,"deepseek":{"checked_at":"c","source":"https://","realtime":"outage","batch":null,)"
          R"("combined":true,"readable":false},"anthropic":)" + ok),
      keys);
  ASSERT_TRUE(list);
  EXPECT_EQ(list->generated_at, "g");
  ASSERT_EQ(list->providers.size(), 3u);
  EXPECT_EQ(list->providers[0].first, "anthropic");
  EXPECT_EQ(list->providers[1].first, "deepseek");
  EXPECT_EQ(list->providers[1].second.to_json().dump(),
            R"({"checked_at":"c","source":"https://","realtime":"outage","batch":null,"combined":true,"readable":false,"incident":null})");
  // Unusable values are replaced and the entry is kept: a source that is not https becomes empty,
  // and Operational with a capital becomes unknown.
  EXPECT_EQ(list->providers[2].second.to_json().dump(),
            R"({"checked_at":"c","source":"","realtime":"unknown","batch":"degraded","combined":false,"readable":true,"incident":"slow"})");

  EXPECT_TRUE(build_status_list(R"({"schema":1})", keys));
  // The mistral entry spoils its document although no mistral key is stored, so entries are
  // checked before they are picked by key. A provider without realtime is refused as well.
  for (const std::string& bad : {doc(ok, R"("schema":2)"), doc(ok, R"("schema":"1")"), doc(R"("openai":)" + ok, R"("generated_at":"g")"),
                                doc(R"("openai":{"checked_at":"c","source":"s"})"),
                                doc(R"("mistral":{"checked_at":null,"source":"s","realtime":"x"})"),
                                doc(R"("openai":{"checked_at":"c","source":"s","realtime":"x","combined":"yes"})"),
                                doc(ok, R"("schema":1,"generated_at":null)")}) {
    EXPECT_FALSE(build_status_list(bad, keys)) << bad;
  }
}

TEST_F(FeedHome, StatusFallsBackToItsCacheForAnUnusableDocument) {
  ASSERT_TRUE(keychain::store_key("openai", "sk"));
  std::string good = R"({"schema":1,"generated_at":"g1","providers":{"openai":{"checked_at":"c","source":"https://s","realtime":"degraded"}}})";
  fake.reply(200, good);
  auto r = test::wait_task(fetch_provider_status());
  EXPECT_FALSE(r.from_cache);
  ASSERT_EQ(r.list.providers.size(), 1u);
  // The server answers with success here, yet the cached copy is used. The news feed differs:
  // there an unusable document gives an empty list with from_cache false.
  fake.reply(200, R"({"schema":2})");
  r = test::wait_task(fetch_provider_status());
  EXPECT_TRUE(r.from_cache);
  EXPECT_EQ(r.list.generated_at, "g1");
  EXPECT_EQ(read_feed_cache(kStatusCache)->raw, good);
  std::filesystem::remove(feed_cache_path(kStatusCache));
  EXPECT_EQ(test::wait_task(fetch_provider_status()).to_json().dump(),
            R"({"providers":[],"generated_at":"","from_cache":true,"fetched_at":0.0})");
}

}  // namespace
}  // namespace orvik::feeds
