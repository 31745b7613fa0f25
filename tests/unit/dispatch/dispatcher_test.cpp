/*
 * Drives invoke_handler with small command tables and checks what comes back through the
 * responder. Most tests go through call(), which turns the callback into a plain result; those
 * about timing hold several Answer objects at once and look at their futures. Covered are name
 * matching, the exact texts for bad arguments, exceptions, and the promise that sync commands
 * answer at once while waiting tasks do not block others. The runtime and its blocking pool are
 * shared by the whole process, so work left over from one test would disturb the next.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <thread>

#include "dispatch/dispatcher.hpp"
#include "support/test_env.hpp"

using namespace orvik;
using namespace orvik::dispatch;
using namespace std::chrono_literals;

namespace {

// Receives a single answer. The responder keeps a pointer to this object, so it must stay at the
// same address until the answer has come. A second answer would make set_value throw, and get()
// can be used only once because it empties the future.
struct Answer {
  std::promise<Result<Json>> p;
  // Has to be declared after the promise, from which it is made during initialisation.
  std::future<Result<Json>> f = p.get_future();
  Responder responder() {
    return [this](Result<Json> r) { p.set_value(std::move(r)); };
  }
  Result<Json> get() {
    // The limit turns a lost answer into a failed comparison; without it the test program would
    // hang.
    if (f.wait_for(5s) != std::future_status::ready) return fail("no answer");
    return f.get();
  }
};

CommandTable table() {
  CommandTable t;
  t.add_sync("ui_flag_set", [](const Args& a, CallContext&) -> Result<Json> {
    // Name is read before value, so an empty argument object is reported for `name`. The handler
    // checks nothing itself: the texts for bad arguments come from the dispatcher.
    auto name = a.str("name");
    auto value = a.boolean("value");
    return Json{{"name", name}, {"value", value}};
  });
  // Task handlers take their arguments by value, since parameters are kept in the coroutine frame
  // and stay valid across a wait. Reporting only "given" or "absent" lets a test tell false apart
  // from null.
  t.add_task("assess_epub", [](Args a, CallContext) -> Task<Result<Json>> {
    co_return Json(a.opt_boolean("skipBoilerplate").has_value() ? "given" : "absent");
  });
  t.add_task("delete_book", [](Args a, CallContext) -> Task<Result<Json>> { co_return Json(a.str("epubId")); });
  t.add_task("list_library", [](Args, CallContext) -> Task<Result<Json>> {
    // Long enough for a test to see this command still pending after a quick one has been
    // answered.
    co_await sleep_for(400ms);
    co_return Json("slow");
  });
  t.add_sync("set_dock_progress", [](const Args&, CallContext&) -> Result<Json> { return Json("quick"); });
  t.add_task("fails", [](Args, CallContext) -> Task<Result<Json>> { co_return fail("its own message"); });
  t.add_sync("counts", [](const Args& a, CallContext&) -> Result<Json> {
    // The upper bound also decides the type named in the error text, here u32.
    return Json(a.unsigned_integer("n", UINT32_MAX));
  });
  // Arguments read after a wait, on the blocking pool: still the dispatcher's texts.
  t.add_task("get_book_details", [](Args a, CallContext) -> Task<Result<Json>> {
    co_await sleep_for(1ms);
    // The arguments move into the closure because it runs on another thread. A missing key is thus
    // noticed there and must still reach the caller as the usual text.
    auto read = [a = std::move(a)]() -> Result<Json> { return Json(a.str("epubId")); };
    co_return co_await on_blocking(std::move(read));
  });
  return t;
}

// Runs one command to its end. An unknown name never reaches the responder, so the error is
// returned directly; waiting would only run into the five-second limit.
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
    // Starts as true so that the false expected below must come from the dispatcher.
    bool handled = true;
    auto r = call(t, name, Json::object(), &handled);
    EXPECT_FALSE(handled) << name;
    EXPECT_EQ(r.error(), std::string("Command ") + name + " not found");
  }
}

TEST(Dispatcher, ArgumentRules) {
  auto t = table();
  // The expected value is a whole Result, so one comparison covers both answers and error texts. A
  // key that is null gives another message than a missing one, unless the argument is optional,
  // where both count as absent. Unknown keys are ignored, and 1.5 is refused, not cut to 1.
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
      {"get_book_details", Json::object(),
       fail("invalid args `epubId` for command `get_book_details`: command get_book_details missing required key epubId")},
      {"get_book_details", Json{{"epubId", "b1"}}, Json("b1")},
  };
  for (auto& c : cases) {
    auto r = call(t, c.cmd, c.args);
    EXPECT_EQ(r, c.expected) << c.cmd << " " << c.args.dump();
  }
}

TEST(Dispatcher, SyncCommandIsAnsweredBeforeTheCallReturns) {
  auto t = table();
  // A plain bool without any lock or wait is enough only because the responder runs on this
  // thread, before invoke_handler returns.
  bool answered = false;
  invoke_handler(t, "set_dock_progress", Json::object(), [&](Result<Json>) { answered = true; }, CallContext{});
  EXPECT_TRUE(answered);
}

TEST(Dispatcher, SlowTaskDoesNotHoldBackALaterSyncCommand) {
  auto t = table();
  Answer slow, quick;
  ASSERT_TRUE(invoke_handler(t, "list_library", Json::object(), slow.responder(), CallContext{}));
  ASSERT_TRUE(invoke_handler(t, "set_dock_progress", Json::object(), quick.responder(), CallContext{}));
  // Zero wait time only asks for the state: a sync command must be finished by now.
  EXPECT_EQ(quick.f.wait_for(0ms), std::future_status::ready);
  // The quick one was answered while the slow one still sleeps: it did not wait behind it.
  EXPECT_EQ(slow.f.wait_for(0ms), std::future_status::timeout);
  // Waiting for the slow answer also keeps its Answer alive until the responder has used it.
  EXPECT_EQ(slow.get(), Json("slow"));
}

TEST(Dispatcher, InternalFaultInATaskIsAnsweredNotFatal) {
  test::FakeHome home;  // panic.log goes to its own folder
  CommandTable t;
  t.add_task("boom", [](Args, CallContext) -> Task<Result<Json>> {
    // The co_return below is never reached, but it makes the lambda a coroutine. Without it the
    // exception would be thrown by the call itself and not inside the task.
    throw std::runtime_error("bad state");
    co_return Json();
  });
  // Thrown on the blocking pool, after the task has waited there.
  t.add_task("boom_blocking", [](Args, CallContext) -> Task<Result<Json>> {
    // A plain function that throws on a pool thread; the exception has to travel back through
    // co_await before the dispatcher can turn it into an answer.
    auto read = []() -> Result<Json> { throw std::runtime_error("bad row"); };
    co_return co_await on_blocking(std::move(read));
  });
  for (auto [name, message] : {std::pair{"boom", "bad state"}, std::pair{"boom_blocking", "bad row"}}) {
    auto r = call(t, name, Json::object());
    ASSERT_FALSE(r) << name;
    // The exception's own message is passed on unchanged, with nothing put before it.
    EXPECT_EQ(r.error(), message);
  }
}

// Waiting tasks hold no thread: far more sleeping tasks than there are task threads all end after
// about one sleep, and a quick command answers meanwhile.
TEST(Dispatcher, WaitingTasksHoldNoThread) {
  CommandTable t;
  t.add_task("wait", [](Args a, CallContext) -> Task<Result<Json>> {
    co_await sleep_for(std::chrono::milliseconds(a.integer("ms")));
    co_return Json(a.integer("i"));
  });
  t.add_task("quick", [](Args, CallContext) -> Task<Result<Json>> { co_return Json("here"); });
  constexpr int kTasks = 100;
  // Created at full size because each responder points into the vector; growing it later could
  // move the elements.
  std::vector<Answer> waits(kTasks);
  // Taken before the first command is posted, so the limit at the end covers the posting too.
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kTasks; ++i)
    ASSERT_TRUE(invoke_handler(t, "wait", Json{{"ms", 1000}, {"i", i}}, waits[i].responder(), CallContext{}));
  EXPECT_EQ(call(t, "quick", Json::object()), Json("here"));
  // Answered while every wait is still on, not queued behind them.
  EXPECT_EQ(std::ranges::count_if(waits, [](Answer& w) { return w.f.wait_for(0ms) == std::future_status::ready; }), 0);
  // Each task returns its own index, which shows that no answer went to the wrong responder.
  for (int i = 0; i < kTasks; ++i) EXPECT_EQ(waits[i].get(), Json(i));
  // Holding a thread each, 100 one-second waits would take many seconds on at most 8 task threads.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
}

// The blocking pool's queue is bounded: once it is full, a command that needs it is answered with
// the busy text (not a fault), and the pool serves again once the queue drains.
TEST(Dispatcher, FullBlockingQueueAnswersBusy) {
  CommandTable t;
  t.add_task("read", [](Args, CallContext) -> Task<Result<Json>> {
    auto read = []() -> Result<Json> { return Json("read"); };
    co_return co_await on_blocking(std::move(read));
  });
  // One gate holds all the filler jobs. Each copies the shared future, so a single set_value lets
  // them all go.
  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  // Filler jobs are posted until one is refused. The count is exact only if the pool is idle at
  // the start, since it covers running and queued jobs alike.
  std::size_t queued = 0;
  while (Runtime::get().post_blocking([gate] { gate.wait(); })) ++queued;
  EXPECT_EQ(queued, kBlockingThreads + kBlockingQueueLimit);
  auto r = call(t, "read", Json::object());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), kBlockingPoolBusy);
  release.set_value();
  // Gives the pool up to 200 x 10 ms = 2 s to drain. Asking right after the release could still
  // meet a full queue and get the busy text again.
  for (int i = 0; i < 200 && Runtime::get().blocking_load() > 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(call(t, "read", Json::object()), Json("read"));
}
