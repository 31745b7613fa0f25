// The headless interface as tests and tools use it: guards, the page's serving, commands, the
// capability gate, dialogs, window commands, tray and second launch.
#include <gtest/gtest.h>

#include <fstream>

#include "shell/assets.hpp"
#include "support/headless_app.hpp"

using orvik::Json;
using orvik::test::HeadlessApp;

namespace {

// An entry matches when it holds each key of `want` with an equal value; further fields in the
// entry are ignored. So {"kind":"window","action":"hide"} also finds an entry carrying more than
// these two. An empty `want` matches the first entry, and an empty log gives false. Neither order
// nor count is looked at: tests that need those go through log_of instead.
bool has_entry(const Json& log, const Json& want) {
  for (const auto& e : log) {
    bool all = true;
    for (auto it = want.begin(); it != want.end(); ++it)
      if (!e.contains(it.key()) || e[it.key()] != it.value()) all = false;
    if (all) return true;
  }
  return false;
}

}  // namespace

TEST(HeadlessGuards, TokenOriginAndHost) {
  HeadlessApp app;
  EXPECT_EQ(app.request("POST", "/ipc/ui_flag_get", "{}").status, 401);
  EXPECT_EQ(app.request("POST", "/ipc/ui_flag_get", "{}", {{"Authorization", "Bearer wrong"}}).status, 401);
  EXPECT_EQ(app.request("GET", "/test/log").status, 401);
  // The right token goes along with the next POST requests, so a 403 there comes from the foreign
  // Origin or Host and not from a missing token, which would give 401.
  auto bearer = std::pair<std::string, std::string>{"Authorization", "Bearer " + app.token()};
  EXPECT_EQ(app.request("POST", "/ipc/ui_flag_get", "{}", {bearer, {"Origin", "http://evil.example"}}).status, 403);
  EXPECT_EQ(app.request("POST", "/ipc/ui_flag_get", "{}", {bearer, {"Host", "evil.example"}}).status, 403);
  // The page needs no token, yet its Host is still checked: the right port under a foreign name is
  // refused.
  EXPECT_EQ(app.request("GET", "/", "", {{"Host", "rebind.example:" + std::to_string(app.port())}}).status, 403);
  // The counterpart of the refusals above: the app's own loopback origin, port included, passes,
  // so an Origin header as such is no reason to refuse.
  EXPECT_EQ(app.request("POST", "/ipc/ui_flag_get", "{}",
                        {bearer, {"Origin", "http://127.0.0.1:" + std::to_string(app.port())}}).status, 200);

  auto r = app.invoke("no_such_command_yet", Json::object());
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error, "Command no_such_command_yet not found");
  // An application command answers through the dispatcher with its own argument errors.
  r = app.invoke("set_dock_progress", Json::object());
  EXPECT_FALSE(r.ok);
  EXPECT_NE(r.error.find("invalid args `running` for command `set_dock_progress`"), std::string::npos) << r.error;
}

TEST(HeadlessGuards, TestHooksOnlyWhenAsked) {
  HeadlessApp app(HeadlessApp::without_test_hooks());
  auto r = app.request("GET", "/test/log", "", {{"Authorization", "Bearer " + app.token()}});
  EXPECT_EQ(r.status, 200);
  // Status 200 alone would not tell the two cases apart, since unknown paths are answered with the
  // page as well; the content type does.
  EXPECT_EQ(r.header("content-type"), "text/html");  // the page, not a log
  auto ev = app.request("POST", "/test/event", R"({"kind":"tray","id":"quit"})",
                        {{"Authorization", "Bearer " + app.token()}});
  EXPECT_NE(ev.status, 200);
  // A quit event from the tray ends the process when the hooks are on, so still running after 300
  // ms shows that the event had no effect.
  EXPECT_FALSE(app.wait_exit(std::chrono::milliseconds(300)));
}

TEST(HeadlessServing, PageFilesTypesAndPolicy) {
  HeadlessApp app;
  // A path that names no file gets the page with 200, not a 404, and that includes a missing
  // script under /assets/. Query and fragment do not change what is served.
  for (const char* path : {"/", "/?a=1#b", "/index.html", "/assets/x.js", "/no/such/page"}) {
    auto r = app.request("GET", path);
    EXPECT_EQ(r.status, 200) << path;
    EXPECT_EQ(r.header("content-type"), "text/html") << path;
    EXPECT_NE(r.header("content-security-policy").find("script-src 'self' 'sha256-"), std::string::npos) << path;
    EXPECT_NE(r.body.find("<html"), std::string::npos) << path;
  }
  auto page = app.request("GET", "/").body;
  auto at = page.find("src=\"/assets/index-");
  ASSERT_NE(at, std::string::npos);
  // Skips the five characters of `src="`, leaving `at` on the slash of /assets/index-; the substr
  // below then runs up to the closing quote. The full file name is taken from the page because its
  // part after "index-" is not fixed here.
  at += 5;
  ASSERT_NE(at, std::string::npos);
  std::string script = page.substr(at, page.find('"', at) - at);
  auto js = app.request("GET", script);
  // A wrong path would also answer with a body, namely the page, so the type is what proves that
  // the script itself was found.
  EXPECT_EQ(js.header("content-type"), "text/javascript");
  EXPECT_TRUE(js.header("content-security-policy").empty());
  // Percent-encoded letters find the same file.
  std::string encoded = script;
  // 0x69 is the letter i, so /assets/index- is requested as /assets/%69ndex-. Without decoding,
  // the fallback page would come back and the bodies would differ.
  encoded.replace(encoded.find("index"), 1, "%69");
  EXPECT_EQ(app.request("GET", encoded).body, js.body);
  // A browser that takes Brotli gets the stored stream: the same file once decoded.
  EXPECT_TRUE(js.header("content-encoding").empty());
  auto br = app.request("GET", script, "", {{"Accept-Encoding", "gzip, deflate, br, zstd"}});
  EXPECT_EQ(br.header("content-encoding"), "br");
  EXPECT_EQ(br.header("content-type"), "text/javascript");
  // Being smaller shows that the body was sent compressed and that the header is not just a label;
  // decoding it must give back the plain answer byte for byte.
  EXPECT_LT(br.body.size(), js.body.size());
  EXPECT_EQ(orvik::shell::brotli_decode(br.body), js.body);
}

TEST(HeadlessCommands, WindowCommandsReachTheShell) {
  HeadlessApp app;
  EXPECT_TRUE(app.invoke("set_dock_progress", {{"running", true}, {"percent", 49.5}}).ok);
  EXPECT_TRUE(app.invoke("set_dock_progress", {{"running", true}, {"percent", nullptr}}).ok);
  EXPECT_TRUE(app.invoke("set_dock_progress", {{"running", false}, {"percent", 70}}).ok);
  auto progress = app.log_of("progress");
  ASSERT_EQ(progress.size(), 3u);
  // 49.5 is logged as the whole number 50. A null percent while running gives "indeterminate", and
  // running=false gives "none" even though 70 was passed.
  EXPECT_EQ(progress[0], (Json{{"kind", "progress"}, {"state", "normal"}, {"percent", 50}}));
  EXPECT_EQ(progress[1]["state"], "indeterminate");
  EXPECT_EQ(progress[2]["state"], "none");

  auto r = app.invoke("notify_job_done", {{"title", ""}, {"body", "<b>Done</b>"}});
  EXPECT_TRUE(r.ok);
  EXPECT_TRUE(has_entry(app.log(), {{"kind", "notification"}, {"title", ""}, {"body", "<b>Done</b>"}}));
  EXPECT_TRUE(has_entry(app.log(), {{"kind", "attention"}, {"critical", true}}));
  // Leaving out the body fails the call, and the count of one below shows that the refused call
  // raised no notification. An empty title, as above, is accepted.
  EXPECT_FALSE(app.invoke("notify_job_done", {{"title", "t"}}).ok);
  EXPECT_EQ(app.log_of("notification").size(), 1u);

  std::string missing = (app.home() / "gone.epub").string();
  r = app.invoke("reveal_in_finder", {{"path", missing}});
  EXPECT_EQ(r.error, "reveal:missing: " + missing);
  orvik::test::spit(app.home() / "book.epub", "x");
  EXPECT_TRUE(app.invoke("reveal_in_finder", {{"path", (app.home() / "book.epub").string()}}).ok);
  EXPECT_TRUE(has_entry(app.log(), {{"kind", "reveal"}, {"path", (app.home() / "book.epub").string()}}));

  EXPECT_TRUE(app.invoke("toggle_devtools").ok);
  EXPECT_TRUE(app.invoke("toggle_devtools").ok);
  auto dev = app.log_of("devtools");
  ASSERT_EQ(dev.size(), 2u);
  EXPECT_EQ(dev[0]["open"], true);
  EXPECT_EQ(dev[1]["open"], false);
}

TEST(HeadlessCapabilities, OnlyTheCallsThePageMakes) {
  HeadlessApp app;
  EXPECT_EQ(app.invoke("plugin:app|version").value, "0.4.6");
  EXPECT_EQ(app.invoke("plugin:path|join", {{"paths", {"/a", "b.epub"}}}).value, "/a/b.epub");
  EXPECT_EQ(app.invoke("plugin:path|dirname", {{"path", "/a/b.epub"}}).value, "/a");
  EXPECT_EQ(app.invoke("plugin:path|resolve_directory", {{"directory", "download"}}).value,
            (app.home() / "Downloads").string());
  EXPECT_TRUE(app.invoke("plugin:webview|set_webview_zoom", {{"label", "main"}, {"value", 1.25}}).ok);
  EXPECT_TRUE(app.invoke("plugin:opener|open_url", {{"url", "https://example.org/"}}).ok);
  // Waits for the entry instead of reading the log once, so the test does not depend on the entry
  // being there when the command answers.
  EXPECT_TRUE(app.wait_log([](const Json& l) { return has_entry(l, {{"kind", "open-url"}, {"url", "https://example.org/"}}); }));
  EXPECT_FALSE(app.invoke("plugin:opener|open_url", {{"url", "file:///etc/passwd"}}).ok);
  // The gate decides per command, not per plugin: set_webview_zoom passes above while
  // set_webview_size of the same plugin is refused. The text "not allowed" sets this apart from an
  // unknown command, which reports "not found".
  for (const char* refused : {"plugin:process|exit", "plugin:shell|spawn", "plugin:shell|execute", "plugin:window|set_title",
                              "plugin:window|hide", "plugin:webview|set_webview_size", "plugin:notification|notify"}) {
    auto r = app.invoke(refused, Json::object());
    EXPECT_FALSE(r.ok) << refused;
    EXPECT_NE(r.error.find("not allowed"), std::string::npos) << refused << ": " << r.error;
  }
  // Still running, so the refused plugin:process|exit really did nothing.
  EXPECT_FALSE(app.wait_exit(std::chrono::milliseconds(100)));
}

TEST(HeadlessDialogs, ScriptedAnswersInOrder) {
  HeadlessApp app;
  // Answers are used up in the order queued. A message answer names the button's role, and the
  // caller gets its label: "ok" becomes "Go" and "cancel" becomes "Stop" with the buttons given
  // below.
  app.queue_dialogs(Json::array({{{"kind", "message"}, {"button", "ok"}},
                                 {{"kind", "message"}, {"button", "cancel"}},
                                 {{"kind", "save"}, {"path", "/x/y.epub"}},
                                 {{"kind", "open"}, {"paths", {"/x/a.epub", "/x/b.epub"}}}}));
  Json ask = {{"message", "Sure?"}, {"title", "T"}, {"kind", "warning"}, {"buttons", {{"ok", "Go"}, {"cancel", "Stop"}}}};
  EXPECT_EQ(app.invoke("plugin:dialog|message", ask).value, "Go");
  EXPECT_EQ(app.invoke("plugin:dialog|message", ask).value, "Stop");
  EXPECT_EQ(app.invoke("plugin:dialog|save", {{"options", {{"defaultPath", "/x/z.epub"}}}}).value, "/x/y.epub");
  EXPECT_EQ(app.invoke("plugin:dialog|open", {{"options", {{"multiple", true}}}}).value, Json({"/x/a.epub", "/x/b.epub"}));
  // Nothing queued: cancelled.
  EXPECT_TRUE(app.invoke("plugin:dialog|open", {{"options", Json::object()}}).value.is_null());
  auto shown = app.log_of("dialog");
  // Two messages, one save and two opens: the dialog that found nothing queued is logged too.
  ASSERT_EQ(shown.size(), 5u);
  EXPECT_EQ(shown[0]["message"], "Sure?");
  EXPECT_EQ(shown[0]["buttons"], Json({"Go", "Stop"}));
}

TEST(HeadlessChannels, DropEventsReachListenersInOrder) {
  HeadlessApp app;
  // The channel is opened first, then named as the handler of the listen call, so both drops have
  // somewhere to arrive.
  auto ch = app.subscribe("dropchan1");
  ASSERT_TRUE(app.invoke("plugin:event|listen", {{"event", "drag-drop"}, {"target", {{"kind", "Webview"}, {"label", "main"}}},
                                                 {"handler", "dropchan1"}}).ok);
  app.event({{"kind", "drop"}, {"paths", {"/x/a.epub"}}});
  app.event({{"kind", "drop"}, {"paths", {"/x/b.epub", "/x/c.pdf"}}});
  auto m1 = ch->next();
  auto m2 = ch->next();
  ASSERT_TRUE(m1 && m2);
  EXPECT_EQ((*m1)["event"], "drag-drop");
  EXPECT_EQ((*m1)["payload"]["paths"], Json({"/x/a.epub"}));
  EXPECT_EQ((*m2)["payload"]["paths"], Json({"/x/b.epub", "/x/c.pdf"}));
  EXPECT_EQ(app.request("GET", "/channel/x?token=wrong", "", {{"Upgrade", "websocket"}, {"Connection", "Upgrade"}}).status,
            401);
}

TEST(HeadlessLifecycle, SecondStartHandsOverAndTheFirstShowsItsWindow) {
  HeadlessApp app;
  // With a tray present, closing hides the window and the process lives on; the hidden window is
  // what the second start has to bring back.
  app.event({{"kind", "close-requested"}});
  ASSERT_TRUE(app.wait_log([](const Json& l) { return has_entry(l, {{"kind", "window"}, {"action", "hide"}}); }));
  // The second process ends with 0 after handing over, while the first one shows, unminimizes and
  // focuses its window. The check below asks for all three entries but not for their order.
  EXPECT_EQ(app.start_second({"--headless", "/some/book.epub"}), 0);
  EXPECT_TRUE(app.wait_log([](const Json& l) {
    return has_entry(l, {{"kind", "window"}, {"action", "show"}}) &&
           has_entry(l, {{"kind", "window"}, {"action", "unminimize"}}) &&
           has_entry(l, {{"kind", "window"}, {"action", "focus"}});
  }));
  EXPECT_FALSE(app.wait_exit(std::chrono::milliseconds(100)));
}

TEST(HeadlessLifecycle, TrayShowAndQuit) {
  HeadlessApp app;
  auto tray = app.log_of("tray");
  ASSERT_EQ(tray.size(), 1u);
  EXPECT_EQ(tray[0]["tooltip"], "Orvik");
  EXPECT_EQ(tray[0]["items"], Json::parse(R"([{"id":"show","text":"Show Orvik"},{"id":"quit","text":"Quit Orvik"}])"));
  // An id that is not in the menu must do no harm: the show that follows still works. Quit comes
  // last because it ends the process.
  app.event({{"kind", "tray"}, {"id", "elsewhere"}});
  app.event({{"kind", "tray"}, {"id", "show"}});
  EXPECT_TRUE(app.wait_log([](const Json& l) { return has_entry(l, {{"kind", "window"}, {"action", "focus"}}); }));
  app.event({{"kind", "tray"}, {"id", "quit"}});
  EXPECT_EQ(app.wait_exit(), 0);
}

TEST(HeadlessLifecycle, WithoutATrayHostClosingAsksToQuit) {
  HeadlessApp app;
  // Must come before the close request: without a tray the same request ends the app with 0
  // instead of hiding a window that no tray icon could bring back.
  app.event({{"kind", "tray-host"}, {"present", false}});
  app.event({{"kind", "close-requested"}});
  EXPECT_EQ(app.wait_exit(), 0);
}

TEST(HeadlessLifecycle, TerminationSignalEndsWithZero) {
  HeadlessApp app;
  ::kill(app.pid(), SIGTERM);
  // By default SIGTERM kills a process without a normal exit status, so 0 means that the app
  // handled the signal and shut down itself.
  EXPECT_EQ(app.wait_exit(), 0);
}

// The process keeps its own name for ps, top and pgrep: only the threads it starts are named.
TEST(HeadlessShell, ProcessKeepsItsNameForPgrep) {
  orvik::test::HeadlessApp app;
  // On Linux this file holds the name of the main thread, which tools such as pgrep match against.
  // Renaming that thread would change it.
  std::ifstream comm("/proc/" + std::to_string(app.pid()) + "/comm");
  std::string name;
  std::getline(comm, name);
  EXPECT_EQ(name, "orvik");
}
