// Provider keys and the custom endpoint end to end: the headless application's commands against
// loopback fakes of the providers, and the engine restart after a key save with the real engine.
#if __has_include("support/headless_app.hpp")

#include <gtest/gtest.h>

#include <future>

#include <fmt/format.h>

#include "accounts/keys.hpp"
#include "keychain/key_store.hpp"
#include "keychain/protect.hpp"
#include "sidecar/engine.hpp"
#include "sidecar/link.hpp"
#include "support/command_call.hpp"
#include "support/db_fixture.hpp"
#include "support/engine_wait.hpp"
#include "support/fake_http.hpp"
#include "support/headless_app.hpp"
#include "support/test_env.hpp"

namespace orvik {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::slurp;

std::string all_files_under(const fs::path& dir) {
  std::string out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator(); ++it) {
    if (it->is_regular_file()) out += slurp(it->path());
  }
  return out;
}

// Fails the test when a secret shows up in the app's stderr, its shell log, or any engine log.
void expect_nowhere(test::HeadlessApp& app, const std::vector<std::string>& secrets) {
  std::string text = app.stderr_text() + app.log().dump() + all_files_under(app.home() / ".local/share/Orvik/logs");
  for (const auto& s : secrets) EXPECT_EQ(text.find(s), std::string::npos) << "a key was logged: " << s;
}

struct FakeProviders : testing::Test {
  test::FakeHttp openai, anthropic, elsewhere;
  std::unique_ptr<test::HeadlessApp> app;
  void SetUp() override {
    test::HeadlessApp::Options o;
    o.env = {{"ORVIK_TEST_PROVIDER_BASE_OPENAI", openai.base()},
             {"ORVIK_TEST_PROVIDER_BASE_ANTHROPIC", anthropic.base() + "/"},
             // Not loopback: ignored, so the real address stays (nothing in this test asks Mistral).
             {"ORVIK_TEST_PROVIDER_BASE_MISTRAL", "http://10.1.2.3:9"}};
    app = std::make_unique<test::HeadlessApp>(o);
  }
  fs::path store() const { return app->home() / ".local/share/Orvik/api_keys.json"; }
};

TEST_F(FakeProviders, TestKeyClassifiesTheProvidersAnswer) {
  struct Case {
    int status;
    bool ok;
    const char* error;
  };
  const Case cases[] = {{200, true, ""}, {401, false, "Invalid key"}, {403, false, "Invalid key"},
                        {429, false, "Network error: HTTP 429 Too Many Requests"},
                        {402, false, "Network error: HTTP 402 Payment Required"}};
  for (const auto& c : cases) {
    openai.reply(c.status, "{}");
    auto r = app->invoke("test_key", {{"provider", "openai"}, {"key", "sk-typed-4242"}});
    EXPECT_EQ(r.ok, c.ok) << c.status << " " << r.error;
    if (c.ok) EXPECT_TRUE(r.value.is_null());
    else EXPECT_EQ(r.error, c.error);
  }
  auto seen = openai.requests();
  ASSERT_EQ(seen.size(), 5u);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].target, "/v1/models");
  EXPECT_EQ(seen[0].header("authorization"), "Bearer sk-typed-4242");

  anthropic.reply(200, R"({"id":"msg"})");
  auto a = app->invoke("test_key", {{"provider", "anthropic"}, {"key", "sk-ant-typed"}});
  EXPECT_TRUE(a.ok) << a.error;
  auto as = anthropic.requests();
  ASSERT_EQ(as.size(), 1u);
  EXPECT_EQ(as[0].method, "POST");
  EXPECT_EQ(as[0].target, "/v1/messages");
  EXPECT_EQ(as[0].header("x-api-key"), "sk-ant-typed");
  EXPECT_EQ(as[0].header("anthropic-version"), "2023-06-01");
  EXPECT_EQ(as[0].header("authorization"), "");
  EXPECT_EQ(Json::parse(as[0].body)["max_tokens"], 1);

  for (const char* id : {"custom", "google", "Gemini"}) {
    auto u = app->invoke("test_key", {{"provider", id}, {"key", "k"}});
    EXPECT_EQ(u.error, std::string("Unknown provider: ") + id);
  }
  // Nothing of the key store is read or written by a test.
  EXPECT_FALSE(fs::exists(store()));
  expect_nowhere(*app, {"sk-typed-4242", "sk-ant-typed"});
}

TEST_F(FakeProviders, AKeyNeverFollowsARedirectNorBreaksAHeader) {
  elsewhere.reply(200, "{}");
  openai.reply(302, "", {{"Location", elsewhere.base() + "/v1/models"}});
  auto r = app->invoke("test_key", {{"provider", "openai"}, {"key", "sk-follow-me"}});
  EXPECT_EQ(r.error, "Network error: HTTP 302 Found");
  EXPECT_TRUE(elsewhere.requests().empty()) << "the key followed the redirect";

  std::size_t before = openai.requests().size();
  auto bad = app->invoke("test_key", {{"provider", "openai"}, {"key", "sk-1\r\nX-Injected: yes"}});
  EXPECT_TRUE(bad.error.starts_with("Network error: the key holds a character")) << bad.error;
  EXPECT_EQ(openai.requests().size(), before) << "a request was sent with the broken key";

  // No answer at all: the client's own words after the prefix.
  std::string closed;
  {
    test::FakeHttp gone;
    closed = gone.base();
  }
  test::HeadlessApp::Options o;
  o.env = {{"ORVIK_TEST_PROVIDER_BASE_DEEPSEEK", closed}};
  test::HeadlessApp other(o);
  auto down = other.invoke("test_key", {{"provider", "deepseek"}, {"key", "sk-down"}});
  EXPECT_TRUE(down.error.starts_with("Network error: ")) << down.error;
  EXPECT_NE(down.error, "Network error: ");
}

TEST_F(FakeProviders, ADamagedStoreReadsUnreadableAndIsLeftByteForByte) {
  fs::create_directories(store().parent_path());
  const std::string damaged = "{\"openai\": \"sk-half-written";
  test::spit(store(), damaged);
  auto st = app->invoke("get_key_statuses");
  ASSERT_TRUE(st.ok) << st.error;
  EXPECT_EQ(st.value["statuses"], Json::object());
  std::string msg = st.value["unreadable"].get<std::string>();
  EXPECT_EQ(msg, fmt::format("{} could not be parsed ({}). Your keys are still in the file — Orvik will not overwrite it.",
                             store().string(), msg.substr(msg.find('(') + 1, msg.find(')') - msg.find('(') - 1)));
  auto save = app->invoke("save_key", {{"provider", "openai"}, {"key", "sk-new-one"}});
  EXPECT_EQ(save.error, msg);
  auto clear = app->invoke("clear_key", {{"provider", "openai"}});
  EXPECT_EQ(clear.error, msg);
  auto ce = app->invoke("save_custom_endpoint", {{"baseUrl", "http://127.0.0.1:1/v1"}, {"mode", "local"}});
  EXPECT_EQ(ce.error, msg);
  auto get = app->invoke("get_custom_endpoint");
  ASSERT_TRUE(get.ok);
  for (const auto& [k, v] : get.value.items()) EXPECT_TRUE(v.is_null()) << k;
  EXPECT_EQ(slurp(store()), damaged);
  expect_nowhere(*app, {"sk-new-one", "sk-half-written"});
}

TEST_F(FakeProviders, KeysAndEndpointRoundTrip) {
  // Unknown id, exactly as received; nothing written.
  auto bad = app->invoke("save_key", {{"provider", " openai"}, {"key", "k"}});
  EXPECT_EQ(bad.error, "Unknown provider:  openai");
  EXPECT_FALSE(fs::exists(store()));
  // No engine held: saved, nothing restarted.
  auto s = app->invoke("save_key", {{"provider", "openai"}, {"key", "sk-round-trip"}});
  ASSERT_TRUE(s.ok) << s.error;
  EXPECT_EQ(s.value.dump(), R"({"saved":true,"restarted":false,"job_running":false})");
  ASSERT_TRUE(app->invoke("save_key", {{"provider", "mistral"}, {"key", ""}}).ok);
  auto st = app->invoke("get_key_statuses");
  EXPECT_EQ(st.value["statuses"]["openai"], true);
  EXPECT_EQ(st.value["statuses"]["mistral"], false);
  EXPECT_TRUE(st.value["unreadable"].is_null());
  EXPECT_EQ(st.value["statuses"].size(), 7u);
  ASSERT_TRUE(app->invoke("clear_key", {{"provider", "openai"}}).ok);
  EXPECT_EQ(app->invoke("get_key_statuses").value["statuses"]["openai"], false);

  // The endpoint: a number where a text belongs is the dispatcher's error, nothing written.
  auto wrong = app->invoke("save_custom_endpoint",
                           {{"baseUrl", "http://127.0.0.1:1/v1"}, {"mode", "local"}, {"timeoutS", 600}});
  EXPECT_FALSE(wrong.ok);
  EXPECT_NE(wrong.error.find("timeoutS"), std::string::npos) << wrong.error;
  auto saved = app->invoke("save_custom_endpoint", {{"baseUrl", "  " + openai.base() + "/v1  "},
                                                    {"mode", "Cloud"},
                                                    {"timeoutS", "10"},
                                                    {"parallel", nullptr},
                                                    {"maxTokens", "+0600"},
                                                    {"stream", "on"},
                                                    {"reasoning", "off"}});
  ASSERT_TRUE(saved.ok) << saved.error;
  auto got = app->invoke("get_custom_endpoint");
  EXPECT_EQ(got.value.dump(), fmt::format(R"({{"base_url":"{}/v1","mode":"local","timeout_s":"30","parallel":null,)"
                                          R"("max_blocks":null,"retries":null,"min_wait_s":null,"stream":"on",)"
                                          R"("max_tokens":"4000","reasoning":null}})",
                                          openai.base()));
}

TEST_F(FakeProviders, EndpointTestSendsTheSavedKeyOnlyToItsOwnAddress) {
  openai.reply(200, R"({"object":"list","data":[{"id":"m1"},{"id":"m2"},{"id":7},{"id":"m1"}]})");
  elsewhere.reply(200, R"({"data":[{"id":"x"}]})");
  std::string base = openai.base() + "/v1";
  // Nothing saved and no key typed (a local server before it is saved): asked without a key.
  auto unsaved = app->invoke("test_custom_endpoint", {{"baseUrl", base}, {"apiKey", ""}});
  ASSERT_TRUE(unsaved.ok) << unsaved.error;
  EXPECT_EQ(unsaved.value, Json::array({"m1", "m2", "m1"}));
  ASSERT_EQ(openai.requests().size(), 1u);
  EXPECT_EQ(openai.requests()[0].header("authorization"), "");
  openai.reply(401, "{}");
  EXPECT_EQ(app->invoke("test_custom_endpoint", {{"baseUrl", base}, {"apiKey", ""}}).error,
            "The server asks for an API key. Enter it to test this address — the saved key is only ever sent to "
            "the endpoint it was saved for.");
  openai.reply(200, R"({"object":"list","data":[{"id":"m1"},{"id":"m2"},{"id":7},{"id":"m1"}]})");

  ASSERT_TRUE(app->invoke("save_custom_endpoint", {{"baseUrl", base}, {"mode", "local"}}).ok);
  ASSERT_TRUE(app->invoke("save_key", {{"provider", "custom"}, {"key", "ck-saved-77"}}).ok);
  // The same address, in other letters and with slashes: the saved key goes along.
  std::string upper = base;
  upper.replace(upper.size() - 2, 2, "V1");
  auto r = app->invoke("test_custom_endpoint", {{"baseUrl", upper + "//"}, {"apiKey", ""}});
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.value, Json::array({"m1", "m2", "m1"}));
  auto seen = openai.requests();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[2].target, "/V1/models");
  EXPECT_EQ(seen[2].header("authorization"), "Bearer ck-saved-77");

  // Another host without a typed key: asked without one, never with the saved key.
  auto other = app->invoke("test_custom_endpoint", {{"baseUrl", elsewhere.base() + "/v1"}, {"apiKey", ""}});
  ASSERT_TRUE(other.ok) << other.error;
  ASSERT_EQ(elsewhere.requests().size(), 1u);
  EXPECT_EQ(elsewhere.requests()[0].header("authorization"), "");
  // A typed key goes anywhere it is typed for, blanks included (the wire drops trailing blanks).
  auto typed = app->invoke("test_custom_endpoint", {{"baseUrl", elsewhere.base() + "/v1"}, {"apiKey", "  "}});
  ASSERT_TRUE(typed.ok) << typed.error;
  EXPECT_EQ(elsewhere.requests().at(1).header("authorization"), "Bearer");

  openai.reply(404, "not here");
  auto missing = app->invoke("test_custom_endpoint", {{"baseUrl", openai.base()}, {"apiKey", "k"}});
  EXPECT_EQ(missing.error, fmt::format("The server answered HTTP 404 Not Found at {}/models. If this is an "
                                       "OpenAI-compatible server, check that the address ends in /v1.",
                                       openai.base()));
  openai.reply(403, "{}");
  EXPECT_EQ(app->invoke("test_custom_endpoint", {{"baseUrl", base}, {"apiKey", ""}}).error,
            "The server rejected the API key.");
  openai.reply(200, "<html>hello</html>");
  EXPECT_TRUE(app->invoke("test_custom_endpoint", {{"baseUrl", base}, {"apiKey", ""}})
                  .error.starts_with("The server answered, but not with an OpenAI-style model list."));
  auto unreachable = app->invoke("test_custom_endpoint", {{"baseUrl", "http://127.0.0.1:1/v1"}, {"apiKey", "k"}});
  EXPECT_TRUE(unreachable.error.starts_with("Could not reach http://127.0.0.1:1/v1/models: ")) << unreachable.error;

  // Removing the endpoint takes the key with it.
  ASSERT_TRUE(app->invoke("save_custom_endpoint", {{"baseUrl", " "}, {"mode", "local"}}).ok);
  EXPECT_EQ(app->invoke("get_key_statuses").value["statuses"]["custom"], false);
  expect_nowhere(*app, {"ck-saved-77"});
}

// The restart after a key save, with the real engine driven in-process.
struct EngineHome : testing::Test {
  test::FakeHome home;
  test::ScopedEnv bus{"DBUS_SESSION_BUS_ADDRESS", "disabled:"};
  test::ScopedEnv run{"XDG_RUNTIME_DIR", (home.dir.path() / "run").string()};
  fs::path lib = home.dir.path() / "lib";
  fs::path db = lib / "state.db";
  std::optional<test::ScopedEnv> db_env;
  sidecar::SidecarState state = sidecar::new_sidecar_state();

  void SetUp() override {
    fs::create_directories(lib);
    db_env.emplace("ORVIK_STATE_DB", db.string());
    keychain::forget_master_key_for_tests();
    sidecar::wire_engine_link_to_state_db();
  }
  void TearDown() override { sidecar::kill_held_engine(state); }
  pid_t engine_pid() {
    auto g = state->lock();
    return (*g)->child ? (*g)->child->pid() : -1;
  }
  void start_engine() { ASSERT_TRUE(sidecar::start_on_engine(state, protocol::CancelRequest{"none"}).has_value()); }
  std::string env_of(pid_t pid) {
    std::string env;
    test::eventually([&] { return !(env = slurp(fmt::format("/proc/{}/environ", pid))).empty(); }, 3s);
    return env;
  }
};

TEST_F(EngineHome, SavingAKeyRestartsAnIdleEngineWithTheKey) {
  NEED_ENGINE();
  test::make_state_db(db);
  // No engine held: nothing is started.
  auto none = test::wait_task(accounts::save_key(state, "openai", "sk-before-start"));
  ASSERT_TRUE(none.has_value()) << none.error();
  EXPECT_EQ(none->to_json().dump(), R"({"saved":true,"restarted":false,"job_running":false})");
  EXPECT_EQ(engine_pid(), -1);

  start_engine();
  pid_t old_pid = engine_pid();
  auto r = test::wait_task(accounts::save_key(state, "openai", "sk-after-start"));
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->to_json().dump(), R"({"saved":true,"restarted":true,"job_running":false})");
  pid_t new_pid = engine_pid();
  ASSERT_NE(new_pid, -1);
  EXPECT_NE(new_pid, old_pid);
  EXPECT_NE(env_of(new_pid).find(std::string("OPENAI_API_KEY=sk-after-start") + '\0'), std::string::npos);

  std::string logs = all_files_under(lib / "logs");
  EXPECT_EQ(logs.find("sk-before-start"), std::string::npos);
  EXPECT_EQ(logs.find("sk-after-start"), std::string::npos);
}

TEST_F(EngineHome, ARunGoingLeavesTheEngineAlone) {
  NEED_ENGINE();
  // The engine closes runs it finds left running when it starts: the run going is recorded once
  // that sweep is over (its first row has been closed).
  test::make_state_db(db, "INSERT INTO job_state (job_id, status, epub_id, updated_at, cancelled) VALUES "
                          "('j0','running','0123456789ab',100,0);");
  start_engine();
  pid_t pid = engine_pid();
  test::eventually([&] {
    test::FixtureDb f(db);
    return f.text("SELECT status FROM job_state WHERE job_id = 'j0'") == "interrupted";
  }, 10s);
  test::make_state_db(db, "INSERT INTO job_state (job_id, status, epub_id, updated_at, cancelled) VALUES "
                          "('j1','running','0123456789ab',100,0);", test::Schema::None);
  accounts::EndpointSettings endpoint;
  endpoint.base_url = "http://127.0.0.1:9/v1";
  endpoint.mode = "local";
  auto r = accounts::save_custom_endpoint(state, endpoint);
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->to_json().dump(), R"({"saved":true,"restarted":false,"job_running":true})");
  EXPECT_EQ(engine_pid(), pid);
  auto k = test::wait_task(accounts::save_key(state, "gemini", "g-key"));
  ASSERT_TRUE(k.has_value()) << k.error();
  EXPECT_TRUE(k->job_running);
  EXPECT_EQ(engine_pid(), pid);
}

TEST_F(EngineHome, ASaveDuringARestartReachesTheNewEngine) {
  NEED_ENGINE();
  test::make_state_db(db);
  start_engine();
  auto first = std::async(std::launch::async, [&] { return test::wait_task(accounts::save_key(state, "openai", "sk-first")); });
  // Wait until the first restart is under way, then save again.
  test::eventually([&] {
    auto g = state->lock();
    return (*g)->respawning;
  }, 5s);
  auto second = test::wait_task(accounts::save_key(state, "deepseek", "sk-second"));
  ASSERT_TRUE(first.get().has_value());
  ASSERT_TRUE(second.has_value()) << second.error();
  EXPECT_TRUE(second->restarted);
  std::string env = env_of(engine_pid());
  EXPECT_NE(env.find(std::string("DEEPSEEK_API_KEY=sk-second") + '\0'), std::string::npos);
  EXPECT_NE(env.find(std::string("OPENAI_API_KEY=sk-first") + '\0'), std::string::npos);
}

}  // namespace
}  // namespace orvik

#endif
