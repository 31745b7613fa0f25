#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "app/dispatcher.hpp"

using namespace orvik;
using namespace orvik::app;
using namespace std::chrono_literals;

namespace {

// Collects one answer. p has to be declared before f, which is taken from it. The responder keeps
// a pointer to this object, so it must stay alive and in place until the answer has come. A
// promise can be set only once and get() empties the future, so each object serves a single call.
struct Answer {
  std::promise<Result<Json>> p;
  std::future<Result<Json>> f = p.get_future();
  Responder responder() {
    return [this](Result<Json> r) { p.set_value(std::move(r)); };
  }
  Result<Json> get() {
    // Turns a command that never answers into a failed result after 5 s instead of a test that
    // hangs.
    if (f.wait_for(5s) != std::future_status::ready) return fail("no answer");
    return f.get();
  }
};

CommandTable table() {
  CommandTable t;
  t.add("ui_flag_set", RunMode::Sync, [](const Args& a, CallContext&) -> Result<Json> {
    // name is read before value, so when both are missing the error is about name.
    auto name = a.str("name");
    auto value = a.boolean("value");
    return Json{{"name", name}, {"value", value}};
  });
  t.add("assess_epub", RunMode::Task, [](const Args& a, CallContext&) -> Result<Json> {
    // Shows whether the key counted as given: null is the same as absent, while false is a given
    // value.
    return Json(a.opt_boolean("skipBoilerplate").has_value() ? "given" : "absent");
  });
  t.add("delete_book", RunMode::Task, [](const Args& a, CallContext&) -> Result<Json> {
    return Json(a.str("epubId"));
  });
  t.add("list_library", RunMode::Task, [](const Args&, CallContext&) -> Result<Json> {
    // Has to stay clearly longer than the 200 ms bound in the test of slow tasks.
    std::this_thread::sleep_for(400ms);
    return Json("slow");
  });
  t.add("set_dock_progress", RunMode::Sync, [](const Args&, CallContext&) -> Result<Json> { return Json("quick"); });
  t.add("fails", RunMode::Task, [](const Args&, CallContext&) -> Result<Json> { return fail("its own message"); });
  t.add("counts", RunMode::Sync, [](const Args& a, CallContext&) -> Result<Json> {
    return Json(a.unsigned_integer("n", UINT32_MAX));
  });
  return t;
}

// An unknown command never calls its responder, so the function returns before a.get(), which
// would wait the full 5 s.
Result<Json> call(const CommandTable& t, const std::string& name, Json args, bool* handled = nullptr) {
  Answer a;
  bool h = invoke_handler(t, name, std::move(args), a.responder(), CallContext{});
  if (handled) *handled = h;
  if (!h) return fail(command_not_found(name));
  return a.get();
}

}  // namespace

TEST(Dispatcher, NamesMatchExactly) {
  auto t = table();
  for (const char* name : {"UI_FLAG_SET", "ui_flag_set ", " ui_flag_set", "ui_flag", "plugin:ui_flag_set"}) {
    // Starts as true, so that only the dispatcher's own result can make the check pass.
    bool handled = true;
    auto r = call(t, name, Json::object(), &handled);
    EXPECT_FALSE(handled) << name;
    EXPECT_EQ(r.error(), std::string("Command ") + name + " not found");
  }
}

TEST(Dispatcher, ArgumentRules) {
  auto t = table();
  // The rows cover the checks in order. The arguments must be an object; then each key is checked
  // as the handler reads it, with different messages for a missing key, a null and a wrong type.
  // Keys the handler doesn't read are ignored, and an error returned by the handler arrives
  // unchanged.
  struct Case {
    const char* cmd;
    Json args;
    Result<Json> expected;
  } cases[] = {
      {"delete_book", Json::object(),
       fail("invalid args `epubId` for command `delete_book`: command delete_book missing required key epubId")},
      {"ui_flag_set", Json::object(),
       fail("invalid args `name` for command `ui_flag_set`: command ui_flag_set missing required key name")},
      {"ui_flag_set", Json{{"name", nullptr}, {"value", true}},
       fail("invalid args `name` for command `ui_flag_set`: invalid type: null, expected a string")},
      {"ui_flag_set", Json{{"name", "x"}, {"value", "yes"}},
       fail("invalid args `value` for command `ui_flag_set`: invalid type: a string, expected a boolean")},
      {"ui_flag_set", Json{{"name", "x"}, {"value", true}, {"extra", 1}}, Json{{"name", "x"}, {"value", true}}},
      {"assess_epub", Json{{"skipBoilerplate", nullptr}}, Json("absent")},
      {"assess_epub", Json::object(), Json("absent")},
      {"assess_epub", Json{{"skipBoilerplate", false}}, Json("given")},
      {"counts", Json{{"n", -1}}, fail("invalid args `n` for command `counts`: invalid value: integer `-1`, expected u32")},
      {"counts", Json{{"n", 1.5}},
       fail("invalid args `n` for command `counts`: invalid type: floating point `1.5`, expected u32")},
      {"counts", Json{{"n", 7}}, Json(7)},
      {"fails", Json::object(), fail("its own message")},
      // Arguments are an object: a list in its place is refused before any key is read, for
      // commands with only optional keys too.
      {"assess_epub", Json::array({false}),
       fail("invalid args for command `assess_epub`: invalid type: a sequence, expected a map")},
      {"set_dock_progress", Json::array(),
       fail("invalid args for command `set_dock_progress`: invalid type: a sequence, expected a map")},
      {"assess_epub", Json(nullptr), fail("invalid args for command `assess_epub`: invalid type: null, expected a map")},
      {"ui_flag_set", Json("name"),
       fail("invalid args for command `ui_flag_set`: invalid type: a string, expected a map")},
  };
  for (auto& c : cases) {
    auto r = call(t, c.cmd, c.args);
    EXPECT_EQ(r, c.expected) << c.cmd << " " << c.args.dump();
  }
}

TEST(Dispatcher, SyncCommandIsAnsweredBeforeTheCallReturns) {
  auto t = table();
  bool answered = false;
  // The plain bool needs no waiting or locking because a Sync command calls its responder before
  // invoke_handler returns.
  invoke_handler(t, "set_dock_progress", Json::object(), [&](Result<Json>) { answered = true; }, CallContext{});
  EXPECT_TRUE(answered);
}

TEST(Dispatcher, SlowTaskDoesNotHoldBackALaterSyncCommand) {
  auto t = table();
  Answer slow, quick;
  auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(invoke_handler(t, "list_library", Json::object(), slow.responder(), CallContext{}));
  ASSERT_TRUE(invoke_handler(t, "set_dock_progress", Json::object(), quick.responder(), CallContext{}));
  // A zero wait only looks: the quick answer must already be there while the slow task still
  // sleeps.
  EXPECT_EQ(quick.f.wait_for(0ms), std::future_status::ready);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 200ms);
  // Also keeps slow alive until its task has answered, since the responder writes into it.
  EXPECT_EQ(slow.get(), Json("slow"));
}

TEST(Dispatcher, InternalFaultInATaskIsAnsweredNotFatal) {
  CommandTable t;
  // The text of the exception becomes the error of the answer, so the caller gets a reply even
  // though the handler never returned one.
  t.add("boom", RunMode::Task, [](const Args&, CallContext&) -> Result<Json> { throw std::runtime_error("bad state"); });
  auto r = call(t, "boom", Json::object());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "bad state");
}
