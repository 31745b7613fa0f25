/*
 * Stores provider keys and custom endpoint settings in a throwaway home, reads them back and
 * compares both the answers and the raw bytes of api_keys.json. Saving seals the key with a master
 * key kept in its own file, so reading needs both files to match. When the store cannot be parsed
 * or opened, saving and status calls give the same message and leave the file untouched, and the
 * engine's environment carries that reason instead of keys. A test that removes or swaps the
 * master key file must then call forget_master_key_for_tests, so that the next call looks at the
 * disk again.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "keychain/custom_endpoint.hpp"
#include "keychain/key_store.hpp"
#include "keychain/protect.hpp"
#include "support/test_env.hpp"

namespace orvik::keychain {
namespace {

using test::slurp;
using test::spit;

// A fresh home with no session bus, so the master key goes to the key file.
struct KeyHome {
  test::FakeHome home;
  test::ScopedEnv bus{"DBUS_SESSION_BUS_ADDRESS", std::nullopt};
  // Must stay declared after home, whose path it uses: members are initialised in the order of
  // their declaration.
  test::ScopedEnv runtime{"XDG_RUNTIME_DIR", (home.dir.path() / "run").string()};
  // The body runs once all members are built, so the master key is forgotten with the new
  // environment already in place. The destructor's body runs before they go, so no key from this
  // home reaches the next test.
  KeyHome() { forget_master_key_for_tests(); }
  ~KeyHome() { forget_master_key_for_tests(); }
  std::filesystem::path store() const { return home.app_data() / "api_keys.json"; }
};

// Keeps only the nine permission bits, without the file type, so the result compares directly with
// values such as 0600. The struct starts zeroed, so a failed stat does not read leftover memory.
unsigned mode_of(const std::filesystem::path& p) {
  struct stat st{};
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

TEST(KeyStore, NoFileIsAnEmptyStoreAndTheFirstSaveCreatesAPrivateFile) {
  KeyHome h;
  auto s = load_key_store();
  ASSERT_TRUE(s.has_value());
  EXPECT_TRUE(s->empty());
  auto st = key_statuses();
  EXPECT_FALSE(st.unreadable.has_value());
  // With no file the providers are still listed, each as not set, in a fixed order that starts
  // with anthropic and ends with custom.
  ASSERT_EQ(st.statuses.size(), 7u);
  for (const auto& [id, set] : st.statuses) EXPECT_FALSE(set) << id;
  EXPECT_EQ(st.statuses[0].first, "anthropic");
  EXPECT_EQ(st.statuses[6].first, "custom");

  ASSERT_TRUE(store_key("openai", "sk-secret-123").has_value());
  EXPECT_EQ(mode_of(h.store()), 0600u);
  EXPECT_EQ(mode_of(h.home.app_data()), 0700u);
  EXPECT_EQ(mode_of(master_key_file()), 0600u);
  // Searched as raw text, not parsed, so that the key would be found anywhere in the file. The
  // marker has to follow the opening quote directly, as it is what tells a sealed value from a
  // plain one.
  std::string text = slurp(h.store());
  EXPECT_EQ(text.find("sk-secret-123"), std::string::npos) << "key written in the clear";
  EXPECT_NE(text.find(std::string("\"openai\": \"") + std::string(kProtectedMarker)), std::string::npos) << text;
  EXPECT_EQ(get_stored_key("openai"), "sk-secret-123");
  // A save must not leave its temporary file beside the store.
  EXPECT_FALSE(std::filesystem::exists(h.home.app_data() / "api_keys.json.tmp"));
}

TEST(KeyStore, RemovingWithoutAFileWritesAnEmptyObject) {
  KeyHome h;
  // Removing a key that was never stored is a success, not an error, and it still writes the file.
  ASSERT_TRUE(remove_key("openai").has_value());
  EXPECT_EQ(slurp(h.store()), "{}");
}

TEST(KeyStore, RoundTripKeepsUnknownMembersAndWritesInByteOrder) {
  KeyHome h;
  // A mix of what a store may hold: members no provider owns, a key of the wrong type, an unsealed
  // key and an empty one. Saving one more key has to carry all of them over.
  spit(h.store(), R"({"zeta": {"nested": [1, 2]}, "gemini_tier": "free", "openai": 5, "custom_base_url": "http://x",)"
                  R"( "anthropic": "plain-key", "deepseek": "", "Upper": true})");
  ASSERT_TRUE(store_key("custom", "ck").has_value());
  std::string text = slurp(h.store());
  auto j = Json::parse(text);
  std::vector<std::string> order;
  for (const auto& [k, v] : j.items()) order.push_back(k);
  // Byte order puts capitals first: "U" is 0x55 and "a" is 0x61. "custom" comes before
  // "custom_base_url" because it is the beginning of the longer name.
  EXPECT_EQ(order, (std::vector<std::string>{"Upper", "anthropic", "custom", "custom_base_url", "deepseek",
                                             "gemini_tier", "openai", "zeta"}));
  EXPECT_EQ(j["zeta"], Json::parse(R"({"nested":[1,2]})"));
  EXPECT_EQ(j["openai"], 5);  // a key member of another type is kept as it is
  EXPECT_EQ(j["Upper"], true);
  EXPECT_EQ(j["gemini_tier"], "free");
  // The plain key found in the file is written protected now, and still reads the same.
  EXPECT_TRUE(is_protected(j["anthropic"].get<std::string>()));
  EXPECT_EQ(get_stored_key("anthropic"), "plain-key");
  // The number 5 stays in the file but is no usable key, and an empty text counts as not set, so
  // both read as nothing.
  EXPECT_EQ(get_stored_key("openai"), std::nullopt);
  EXPECT_EQ(get_stored_key("deepseek"), std::nullopt);
  // Indented by two spaces, with no line break at the end.
  EXPECT_EQ(text.substr(0, 4), "{\n  ");
  EXPECT_NE(text.back(), '\n');

  auto st = key_statuses();
  std::map<std::string, bool> m(st.statuses.begin(), st.statuses.end());
  EXPECT_TRUE(m["anthropic"]);
  EXPECT_TRUE(m["custom"]);
  EXPECT_FALSE(m["openai"]);
  EXPECT_FALSE(m["deepseek"]);
  EXPECT_EQ(get_gemini_tier_value(), "free");
  // Clearing the tier rewrites the same file, so the sealed key is read once more afterwards to
  // show that it survived.
  ASSERT_TRUE(set_gemini_tier_value(std::nullopt).has_value());
  EXPECT_EQ(get_gemini_tier_value(), std::nullopt);
  EXPECT_EQ(get_stored_key("anthropic"), "plain-key");
}

TEST(KeyStore, DamagedStoresAreNeverOverwritten) {
  struct Case {
    std::string content;
    std::string message_tail;
  };
  // An array instead of an object, a complete object with text after it, and an object that breaks
  // off. An empty tail marks the two parse failures, whose message carries a position and is
  // checked in pieces below.
  const std::vector<Case> cases = {
      {"[]", " is valid JSON but not an object, so it is not a key store."},
      {R"({"openai": "sk-live-abc"} trailing)", ""},
      {R"({"openai": "sk-live-abc",)", ""},
  };
  for (const auto& c : cases) {
    KeyHome h;
    spit(h.store(), c.content);
    // All three calls run inside one capture, which ends before the first ASSERT; a return in
    // between would leave stderr captured for the tests that follow.
    testing::internal::CaptureStderr();
    auto st = store_key("anthropic", "new");
    auto statuses = key_statuses();
    auto lenient = load_key_store_lenient();
    std::string err = testing::internal::GetCapturedStderr();
    ASSERT_FALSE(st.has_value()) << c.content;
    EXPECT_EQ(slurp(h.store()), c.content);
    EXPECT_TRUE(statuses.statuses.empty());
    ASSERT_TRUE(statuses.unreadable.has_value());
    // The status call reports word for word what the refused save reported.
    EXPECT_EQ(*statuses.unreadable, st.error());
    // The lenient load gives an empty store where the strict one fails, so its result alone does
    // not tell a damaged file from a missing one.
    EXPECT_TRUE(lenient.empty());
    EXPECT_TRUE(st.error().starts_with(h.store().string())) << st.error();
    if (c.message_tail.empty()) {
      EXPECT_NE(st.error().find(" could not be parsed ("), std::string::npos) << st.error();
      EXPECT_NE(st.error().find(" line 1 column "), std::string::npos) << st.error();
      EXPECT_TRUE(st.error().ends_with(
          "). Your keys are still in the file — Orvik will not overwrite it."))
          << st.error();
    } else {
      EXPECT_TRUE(st.error().ends_with(c.message_tail)) << st.error();
    }
    // Neither the message nor the stderr line ever carries text from the file.
    EXPECT_EQ(st.error().find("sk-live"), std::string::npos);
    EXPECT_EQ(err.find("sk-live"), std::string::npos);
    EXPECT_NE(err.find("[keychain] "), std::string::npos);
  }
}

TEST(KeyStore, ProviderIdsAreExact) {
  KeyHome h;
  // Neither case nor blanks are adjusted. Saving and removing name the id exactly as given, while
  // reading just finds nothing.
  for (std::string id : {"OpenAI", " openai", "openai ", "claude"}) {
    auto st = store_key(id, "k");
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error(), "Unknown provider: " + id);
    EXPECT_EQ(remove_key(id).error(), "Unknown provider: " + id);
    EXPECT_EQ(get_stored_key(id), std::nullopt);
  }
  // The id is checked before anything is written, so a refused save does not even create the
  // store.
  EXPECT_FALSE(std::filesystem::exists(h.store()));
}

TEST(KeyStore, StaleTemporaryFileIsReplaced) {
  KeyHome h;
  // Stands for a save that was cut short. Its content must neither block the next save nor end up
  // in the store.
  spit(h.home.app_data() / "api_keys.json.tmp", "half a store");
  ASSERT_TRUE(store_key("mistral", "m").has_value());
  EXPECT_FALSE(std::filesystem::exists(h.home.app_data() / "api_keys.json.tmp"));
  EXPECT_EQ(get_stored_key("mistral"), "m");
}

TEST(KeyStore, SealedValuesWithoutTheirMasterKeyMakeTheStoreUnreadable) {
  KeyHome h;
  ASSERT_TRUE(store_key("openai", "sk-one").has_value());
  std::string before = slurp(h.store());
  // The master key is gone: the value can no longer be opened, and no new key may be sealed beside it.
  std::filesystem::remove(master_key_file());
  // Without this the remembered master key would still open the values, and the missing file would
  // go unnoticed.
  forget_master_key_for_tests();
  testing::internal::CaptureStderr();
  // A plain read has no way to report the problem and gives nothing; the reason comes from
  // key_statuses and from the refused save.
  EXPECT_EQ(get_stored_key("openai"), std::nullopt);
  auto statuses = key_statuses();
  auto saved = store_key("gemini", "g");
  auto cleared = remove_key("openai");
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err.find("sk-one"), std::string::npos);
  ASSERT_TRUE(statuses.unreadable);
  EXPECT_TRUE(statuses.statuses.empty());
  EXPECT_NE(statuses.unreadable->find("master key is missing"), std::string::npos) << *statuses.unreadable;
  EXPECT_NE(statuses.unreadable->find("to start over, move the file away"), std::string::npos);
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error(), *statuses.unreadable);
  EXPECT_FALSE(cleared);
  EXPECT_FALSE(std::filesystem::exists(master_key_file())) << "no new master key is made";
  // Neither the refused save nor the refused removal changed a byte, so putting the old master key
  // back would still open the store.
  EXPECT_EQ(slurp(h.store()), before);
  // Another master key in its place does not open them either.
  spit(master_key_file(), "a2tra2tra2tra2tra2tra2tra2tra2tra2tra2tra2s=\n");  // 32 bytes of 'k'
  ::chmod(master_key_file().c_str(), 0600);
  // The replaced file has to be read afresh, as after the removal above.
  forget_master_key_for_tests();
  testing::internal::CaptureStderr();
  auto other = key_statuses();
  testing::internal::GetCapturedStderr();
  ASSERT_TRUE(other.unreadable);
  EXPECT_NE(other.unreadable->find("does not open them"), std::string::npos) << *other.unreadable;
  EXPECT_FALSE(store_key("gemini", "g"));
  EXPECT_EQ(slurp(h.store()), before);
  // Starting over: with the file moved away, a save makes a fresh store.
  std::filesystem::rename(h.store(), h.store().string() + ".old");
  // No sealed value is left that the present master key cannot open, so sealing is allowed again.
  ASSERT_TRUE(store_key("gemini", "g").has_value());
  EXPECT_EQ(get_stored_key("gemini"), "g");
}

TEST(CustomEndpoint, SaveRulesTrimClampAndRemove) {
  KeyHome h;
  ASSERT_TRUE(store_key("custom", "ck").has_value());
  // Numbers outside their range move to the nearest limit: 0 becomes 30, 12 becomes 8, 2 becomes
  // 4, 7 becomes 3, 301 becomes 300 and 200000 becomes 128000. Words must match exactly: " cloud"
  // falls back to local, while "On" and "HIGH" are dropped.
  ASSERT_TRUE(save_custom_endpoint_values("  http://localhost:1234/v1 ", " cloud", "0", " 12 ", "2", "7", "301",
                                          "On", "200000", "HIGH")
                  .has_value());
  auto e = load_custom_endpoint();
  EXPECT_EQ(e.base_url, "http://localhost:1234/v1");
  EXPECT_EQ(e.mode, "local");
  EXPECT_EQ(e.timeout_s, "30");
  EXPECT_EQ(e.parallel, "8");
  EXPECT_EQ(e.max_blocks, "4");
  EXPECT_EQ(e.retries, "3");
  EXPECT_EQ(e.min_wait_s, "300");
  EXPECT_EQ(e.stream, std::nullopt);
  EXPECT_EQ(e.max_tokens, "128000");
  EXPECT_EQ(e.reasoning, std::nullopt);
  EXPECT_EQ(get_stored_key("custom"), "ck");

  // Blank numbers are left unset instead of getting a default, but a retry count of 0 is a real
  // value and is kept. " on " is accepted because blanks around it are trimmed, and 1000 tokens
  // rise to the minimum of 4000.
  ASSERT_TRUE(save_custom_endpoint_values("http://h", "cloud", "+45", "", "", "0", "", " on ", "1000", "none")
                  .has_value());
  e = load_custom_endpoint();
  EXPECT_EQ(e.mode, "cloud");
  EXPECT_EQ(e.timeout_s, "45");
  EXPECT_EQ(e.parallel, std::nullopt);
  EXPECT_EQ(e.retries, "0");
  EXPECT_EQ(e.stream, "on");
  EXPECT_EQ(e.max_tokens, "4000");
  EXPECT_EQ(e.reasoning, "none");

  ASSERT_TRUE(store_key("openai", "o").has_value());
  // A base URL of blanks removes the endpoint as a whole: the other settings are dropped although
  // they are valid, and the custom key goes with them. Keys of other providers stay.
  ASSERT_TRUE(save_custom_endpoint_values(" \t ", "cloud", "60", "2", "8", "1", "5", "on", "8000", "low").has_value());
  e = load_custom_endpoint();
  EXPECT_EQ(e.to_json(), CustomEndpoint{}.to_json());
  EXPECT_EQ(get_stored_key("custom"), std::nullopt);
  EXPECT_EQ(get_stored_key("openai"), "o");
}

TEST(CustomEndpoint, NumberTexts) {
  struct Case {
    std::string text;
    std::optional<std::string> stored;
  };
  // Whole numbers are clamped to 30 through 7200 and written back plainly, so "+45" loses its sign
  // and "0600" its zero. 4294967295 is the largest unsigned 32-bit value and still clamps to 7200;
  // 99999999999 is beyond it and gives nothing, like a sign alone, a fraction or an exponent.
  const std::vector<Case> cases = {{"0", "30"},   {"99999", "7200"}, {"+45", "45"},   {"0600", "600"},
                                   {"-5", {}},    {"4.5", {}},       {"1e3", {}},     {"abc", {}},
                                   {"", {}},      {"99999999999", {}}, {"4294967295", "7200"}, {"+", {}},
                                   {"1 2", {}}};
  for (const auto& c : cases) EXPECT_EQ(clamp_setting(c.text, 30, 7200), c.stored) << c.text;
}

TEST(KeyEnvironment, StoredKeysAndSettingsInOrderWithoutEmptyOnes) {
  KeyHome h;
  EXPECT_TRUE(key_environment().empty());
  ASSERT_TRUE(store_key("openai", "o-key").has_value());
  ASSERT_TRUE(store_key("anthropic", "a-key").has_value());
  // An empty key is accepted by the save but must not turn into an empty variable, which the
  // expected list shows by leaving it out, just like the blank settings below.
  ASSERT_TRUE(store_key("gemini", "").has_value());
  ASSERT_TRUE(save_custom_endpoint_values("http://h", "local", "60", "", "", "", "", "", "", "").has_value());
  auto env = key_environment();
  // The order is fixed and does not follow the saves: openai was stored first, yet anthropic
  // leads, and the endpoint settings come after the keys.
  std::vector<std::pair<std::string, std::string>> expected = {{"ANTHROPIC_API_KEY", "a-key"},
                                                               {"OPENAI_API_KEY", "o-key"},
                                                               {"ORVIK_CUSTOM_BASE_URL", "http://h"},
                                                               {"ORVIK_CUSTOM_MODE", "local"},
                                                               {"ORVIK_CUSTOM_TIMEOUT_S", "60"}};
  EXPECT_EQ(env, expected);

  // An unreadable store hands the engine no keys, only why there are none.
  spit(h.store(), "{ broken");
  testing::internal::CaptureStderr();
  auto broken = key_environment();
  EXPECT_NE(testing::internal::GetCapturedStderr().find("[keychain] "), std::string::npos);
  // The endpoint settings are gone as well, so the reason is the single entry.
  ASSERT_EQ(broken.size(), 1u);
  EXPECT_EQ(broken[0].first, kKeyStoreProblemVar);
  EXPECT_NE(broken[0].second.find("could not be parsed"), std::string::npos) << broken[0].second;
}

}  // namespace
}  // namespace orvik::keychain
