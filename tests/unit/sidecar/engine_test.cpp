/*
 * Runs real child processes to check the long-lived engine that starters share, the one-shot runs
 * that answer with a JSON reply, and the private files staged as their input. The fixture puts a
 * shell script in the engine's place, moves its files into a temporary home and counts how often
 * interrupted work is marked. Its tests start, restart, kill or quit the engine and then read the
 * log and the script's notes. Process events arrive apart from the test's own flow, so tests poll
 * the log or wait on a notifier, promise or task first. The later tests drive spawn_process, the
 * one-shot runner and its cancel ids without the fixture.
 */
#include <fcntl.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <future>
#include <thread>

#include "keychain/key_store.hpp"
#include "keychain/protect.hpp"
#include "sidecar/engine.hpp"
#include "sidecar/oneshot.hpp"
#include "support/command_call.hpp"
#include "support/test_env.hpp"

namespace orvik::sidecar {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::slurp;
using test::spit;

// A stand-in engine: notes its key and database variables, logs every request line on stderr,
// ends on "shutdown" (after STANDIN_STOP_DELAY seconds, or never with STANDIN_IGNORE_SHUTDOWN).
constexpr const char* kStandIn = R"(#!/bin/sh
printf '%s|%s\n' "$OPENAI_API_KEY" "$ORVIK_STATE_DB" >> "$STANDIN_NOTES"
echo started
while IFS= read -r line; do
  printf '%s\n' "$line" >&2
  case "$line" in
    *'"cmd":"shutdown"'*)
      if [ -z "$STANDIN_IGNORE_SHUTDOWN" ]; then sleep "${STANDIN_STOP_DELAY:-0}"; exit 0; fi ;;
  esac
done
exit 0
)";

// Member order matters: home comes first because the paths and variables below are built from it.
// Destruction runs in reverse, so the variables are dealt with before the folder they point into.
struct EngineFixture : testing::Test {
  test::FakeHome home;
  test::ScopedEnv bus{"DBUS_SESSION_BUS_ADDRESS", std::nullopt};
  test::ScopedEnv runtime{"XDG_RUNTIME_DIR", (home.dir.path() / "run").string()};
  fs::path lib = home.dir.path() / "lib";
  test::ScopedEnv db{"ORVIK_STATE_DB", (lib / "state.db").string()};
  fs::path notes = home.dir.path() / "notes.txt";
  test::ScopedEnv notes_env{"STANDIN_NOTES", notes.string()};
  fs::path script = home.dir.path() / "standin.sh";
  SidecarState state = new_sidecar_state();
  // Atomic because the marking hook may run on another thread than the test that reads the count.
  std::atomic<int> marks{0};

  // The master key is forgotten before and after each test, so one held from an earlier home is
  // not carried into this one. Both hooks capture this and therefore have to be cleared before the
  // fixture goes away.
  void SetUp() override {
    keychain::forget_master_key_for_tests();
    spit(script, kStandIn);
    fs::permissions(script, fs::perms::owner_all);
    fs::create_directories(lib);
    set_sidecar_command_override([this]() -> Result<EngineCommand> {
      EngineCommand c;
      c.program = script;
      return c;
    });
    // Checks on every call that the database named by the environment is the one marked. The 2
    // stands for a successful result; the log shows only success or failure, not the number.
    set_mark_interrupted([this](const fs::path& p) -> Result<std::uint64_t> {
      EXPECT_EQ(p, lib / "state.db");
      ++marks;
      return 2;
    });
  }
  void TearDown() override {
    // The engine is ended first, while both hooks are still set.
    kill_held_engine(state);
    set_sidecar_command_override(nullptr);
    set_mark_interrupted(nullptr);
    keychain::forget_master_key_for_tests();
  }

  std::vector<fs::path> logs() const {
    std::vector<fs::path> out;
    std::error_code ec;
    // With an error code a missing folder yields an empty list, not an exception, so this can be
    // called before the engine has written a log.
    for (const auto& e : fs::directory_iterator(lib / "logs", ec)) out.push_back(e.path());
    // Directory order is unspecified; sorting makes logs()[0] the same file on each call.
    std::sort(out.begin(), out.end());
    return out;
  }
  // Waits until the log holds `text`.
  bool log_has(const std::string& text, std::chrono::milliseconds within = 5s) const {
    auto until = std::chrono::steady_clock::now() + within;
    // The log is looked at before the clock, so even a limit of zero gets one look.
    do {
      for (const auto& l : logs()) {
        if (slurp(l).find(text) != std::string::npos) return true;
      }
      std::this_thread::sleep_for(20ms);
    } while (std::chrono::steady_clock::now() < until);
    return false;
  }
  pid_t held_pid() {
    // The guard is held while the child is read, so it cannot be replaced between the test for
    // null and the call. -1 means no engine is held.
    auto g = state->lock();
    return (*g)->child ? (*g)->child->pid() : -1;
  }
  bool wait_not_held(std::chrono::milliseconds within = 5s) {
    auto until = std::chrono::steady_clock::now() + within;
    while (engine_held(state)) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(20ms);
    }
    return true;
  }
};

TEST_F(EngineFixture, StartersShareOneEngineWhoseOutputIsLogged) {
  ASSERT_TRUE(keychain::store_key("openai", "sk-test-key").has_value());
  ASSERT_TRUE(start_on_engine(state, protocol::CancelRequest{"job-1"}).has_value());
  pid_t pid = held_pid();
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(start_on_engine(state, protocol::RecoverBatchRequest{.job_id = "job-2", .epub_id = "0123456789ab", .model = {}})
                  .has_value());
  // The same pid shows that the second starter wrote to the running engine and did not spawn
  // another.
  EXPECT_EQ(held_pid(), pid);
  // The script echoes each request to stderr. The logged line keeps its own line feed and gets a
  // second one, and the empty model is left out of the request. The script reads in order, so once
  // job-2 is in the log job-1 is there too.
  ASSERT_TRUE(log_has("[stderr] {\"cmd\":\"recover_batch\",\"job_id\":\"job-2\",\"epub_id\":\"0123456789ab\"}\n\n"));
  ASSERT_EQ(logs().size(), 1u);
  std::string log = slurp(logs()[0]);
  EXPECT_TRUE(log.starts_with("[stdout] started\n\n")) << log;
  EXPECT_NE(log.find("[stderr] {\"cmd\":\"cancel\",\"job_id\":\"job-1\"}\n\n"), std::string::npos) << log;
  EXPECT_TRUE(logs()[0].filename().string().starts_with("sidecar-"));
  // The key went through the environment only; the database path is always given.
  EXPECT_EQ(slurp(notes), "sk-test-key|" + (lib / "state.db").string() + "\n");
  EXPECT_EQ(log.find("sk-test-key"), std::string::npos);
}

TEST_F(EngineFixture, KilledEngineIsForgottenAndItsWorkMarkedBeforeTheSignal) {
  ASSERT_TRUE(start_on_engine(state, protocol::CancelRequest{"j"}).has_value());
  std::shared_ptr<ExitNotifier> notifier;
  {
    // The notifier is copied under the lock before the kill, because the state forgets the engine
    // once it has ended.
    auto g = state->lock();
    notifier = (*g)->exit_notify;
  }
  // Waiting for the echoed request makes sure the script is already in its read loop when the
  // signal hits.
  ASSERT_TRUE(log_has("[stderr] {\"cmd\":\"cancel\""));
  ::kill(held_pid(), SIGKILL);
  ASSERT_TRUE(notifier->wait_for(5s));
  EXPECT_EQ(marks.load(), 1);  // already marked when the signal came
  EXPECT_FALSE(engine_held(state));
  // The log is read once, without polling, so the closing line must be in the file before the
  // notifier fires.
  std::string log = slurp(logs()[0]);
  EXPECT_TRUE(log.ends_with("[terminated] code=None signal=Some(9) reconciled=Some(true)\n")) << log;
  // Cancel does not start an engine; with none held it only reports that. Starting a request, just
  // below, does bring up a new one.
  EXPECT_EQ(cancel_on_engine(state, "j").error(), kNotRunning);
  // The next starter starts a fresh engine.
  ASSERT_TRUE(start_on_engine(state, protocol::CancelRequest{"k"}).has_value());
  EXPECT_TRUE(engine_held(state));
}

TEST_F(EngineFixture, FailedMarkingIsReportedAsSomeFalse) {
  // The log tells three outcomes apart: Some(true) for marked, Some(false) for a failed attempt as
  // here, and None when marking was not tried, as after a restart.
  set_mark_interrupted([](const fs::path&) -> Result<std::uint64_t> { return fail("database is locked"); });
  ASSERT_TRUE(start_on_engine(state, protocol::CancelRequest{"j"}).has_value());
  ::kill(held_pid(), SIGTERM);
  ASSERT_TRUE(log_has("[terminated] code=None signal=Some(15) reconciled=Some(false)\n"));
}

TEST_F(EngineFixture, RestartRefusesStartersShutsTheOldEngineDownAndUsesTheNewKeys) {
  ASSERT_TRUE(keychain::store_key("openai", "old-key").has_value());
  // Set before the start because a child gets its environment when it is spawned. The one-second
  // stop leaves a window in which the checks 300 ms after the restart began still meet the old
  // engine.
  test::ScopedEnv delay{"STANDIN_STOP_DELAY", "1"};
  ASSERT_TRUE(start_on_engine(state, protocol::CancelRequest{"j"}).has_value());
  pid_t old_pid = held_pid();
  // The running engine cannot see this change, since its key was fixed in its environment at the
  // start. The new key in the notes therefore proves a new process.
  ASSERT_TRUE(keychain::store_key("openai", "new-key").has_value());
  // The call returns only after the old engine has ended and the new one is up, so it runs on its
  // own thread while the test probes the state in between.
  auto restart = std::async(std::launch::async, [&] { return respawn_sidecar(state); });
  // While the old engine takes its second to stop, starters are refused and cancel finds none.
  std::this_thread::sleep_for(300ms);
  auto refused = start_on_engine(state, protocol::CancelRequest{"x"});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), kRestartingRefusal);
  EXPECT_EQ(refused.error().size(), 77u);
  EXPECT_EQ(cancel_on_engine(state, "x").error(), kNotRunning);
  // The first restart has already taken the old engine out of the state, so a second one succeeds
  // at once without waiting or starting anything.
  EXPECT_TRUE(respawn_sidecar(state).has_value());  // no engine held: nothing to do
  ASSERT_TRUE(restart.get().has_value());
  pid_t new_pid = held_pid();
  EXPECT_GT(new_pid, 0);
  EXPECT_NE(new_pid, old_pid);
  EXPECT_TRUE(log_has("[stderr] {\"cmd\":\"shutdown\"}\n"));
  EXPECT_TRUE(log_has("[terminated] code=Some(0) signal=None reconciled=None\n"));
  EXPECT_EQ(marks.load(), 0);  // the old engine's work is not interrupted by a restart
  // The new script writes its note shortly after it is spawned, which may be after the restart has
  // returned. The loop gives it up to 100 times 20 ms, 2 seconds.
  for (int i = 0; i < 100 && slurp(notes).find("new-key|") == std::string::npos; ++i) std::this_thread::sleep_for(20ms);
  EXPECT_NE(slurp(notes).find("new-key|"), std::string::npos) << slurp(notes);
  EXPECT_TRUE(start_on_engine(state, protocol::CancelRequest{"y"}).has_value());
}

// The script reads the shutdown line but keeps looping, so the restart has to end it with signal
// 9. Even then the work is not marked, and a new engine is held when the call returns.
TEST_F(EngineFixture, RestartKillsAnEngineThatDoesNotStop) {
  test::ScopedEnv ignore{"STANDIN_IGNORE_SHUTDOWN", "1"};
  ASSERT_TRUE(start_on_engine(state, protocol::CancelRequest{"j"}).has_value());
  ASSERT_TRUE(respawn_sidecar(state).has_value());
  EXPECT_TRUE(log_has("[terminated] code=None signal=Some(9) reconciled=None\n"));
  EXPECT_TRUE(engine_held(state));
}

TEST_F(EngineFixture, QuitEndsTheEngineThenExitsWithZero) {
  ASSERT_TRUE(start_on_engine(state, protocol::CancelRequest{"j"}).has_value());
  std::promise<int> code;
  // Starts at -1 so that a callback that never ran differs from one that ran before any marking.
  std::atomic<int> marks_at_exit{-1};
  shutdown_sidecar_and_exit(state, [&](int c) {
    // The count is taken inside the exit callback. Read later, it could not show that the marking
    // came before the exit.
    marks_at_exit = marks.load();
    code.set_value(c);
  });
  auto f = code.get_future();
  // The 8 s limit lies above the 5 s an engine gets to stop, so a slow stop still ends in an
  // answer and not a timeout.
  ASSERT_EQ(f.wait_for(8s), std::future_status::ready);
  EXPECT_EQ(f.get(), 0);
  EXPECT_EQ(marks_at_exit.load(), 1);
  // It ended by itself, before the grace that ends one that does not.
  EXPECT_TRUE(log_has("[terminated] code=Some(0) signal=None reconciled=Some(true)\n"));
}

TEST_F(EngineFixture, QuitKillsAnEngineThatIgnoresShutdown) {
  test::ScopedEnv ignore{"STANDIN_IGNORE_SHUTDOWN", "1"};
  ASSERT_TRUE(start_on_engine(state, protocol::CancelRequest{"j"}).has_value());
  std::promise<int> code;
  auto t0 = std::chrono::steady_clock::now();
  shutdown_sidecar_and_exit(state, [&](int c) { code.set_value(c); });
  auto f = code.get_future();
  ASSERT_EQ(f.wait_for(8s), std::future_status::ready);
  EXPECT_EQ(f.get(), 0);
  // The engine gets its full 5 s before it is killed; 100 ms are allowed for differences in
  // timing.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 4900ms);
  EXPECT_FALSE(engine_held(state));
  EXPECT_TRUE(log_has("signal=Some(9)"));
}

TEST_F(EngineFixture, QuitWithoutAnEngineDoesNotWait) {
  std::promise<int> code;
  auto t0 = std::chrono::steady_clock::now();
  shutdown_sidecar_and_exit(state, [&](int c) { code.set_value(c); });
  auto f = code.get_future();
  ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(f.get(), 0);
  // Not the 5 s an engine that does not stop is given.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 4s);
  // The log folder is made when an engine starts, so its absence shows that quitting did not start
  // one just to stop it.
  EXPECT_FALSE(fs::exists(lib / "logs"));
}

TEST_F(EngineFixture, StartFailures) {
  set_sidecar_command_override([this]() -> Result<EngineCommand> {
    EngineCommand c;
    c.program = home.dir.path() / "missing" / "orvik-sidecar";
    return c;
  });
  auto st = start_on_engine(state, protocol::CancelRequest{"j"});
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error(), "sidecar spawn failed: No such file or directory");
  EXPECT_FALSE(engine_held(state));
  {
    // An empty path has no parent folder to put logs in. The inner block limits this value to the
    // one check.
    test::ScopedEnv empty{"ORVIK_STATE_DB", ""};
    EXPECT_EQ(start_on_engine(state, protocol::CancelRequest{"j"}).error(), "state_db_path has no parent directory");
  }
  fs::path other = home.dir.path() / "other";
  // Logs go into a "logs" folder beside the database; a plain file of that name makes creating it
  // fail.
  spit(other / "logs", "a file where the folder should be");
  test::ScopedEnv elsewhere{"ORVIK_STATE_DB", (other / "state.db").string()};
  auto st2 = start_on_engine(state, protocol::CancelRequest{"j"});
  ASSERT_FALSE(st2.has_value());
  // The command still names a missing program, yet the error is about the folder: the log folder
  // is prepared before anything is spawned. The system's own reason follows the colon and is left
  // out of the comparison.
  EXPECT_TRUE(st2.error().starts_with("cannot create sidecar log dir " + (other / "logs").string() + ": "))
      << st2.error();
}

TEST(EngineProcess, WritesToADeadOrStuckEngineFailWithoutKillingUs) {
  EngineCommand sleeper;
  sleeper.program = "/bin/sleep";
  sleeper.args = {"30"};
  std::promise<void> closed;
  auto p = spawn_process(sleeper, [&](ProcessEvent ev) {
    if (ev.kind == ProcessEvent::Kind::Closed) closed.set_value();
  });
  ASSERT_TRUE(p.has_value());
  // sleep never reads: the pipe fills and the write gives up.
  std::string big(1 << 20, 'x');
  auto t0 = std::chrono::steady_clock::now();
  // The text is 1 MiB, far more than the 64 KiB a Linux pipe holds by default, so the write cannot
  // finish while nobody reads.
  auto st = (*p)->write_all(big, 300ms);
  ASSERT_FALSE(st.has_value());
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
  // Part of a line is in the pipe now: nothing more may follow it.
  EXPECT_FALSE((*p)->write_all("{}\n", 300ms).has_value());
  ASSERT_TRUE((*p)->kill().has_value());
  ASSERT_EQ(closed.get_future().wait_for(5s), std::future_status::ready);
  EXPECT_TRUE((*p)->exited());

  // This program ends at once. Waiting for its Closed event makes sure the pipe has no reader, so
  // the write meets a broken pipe, which must come back as an error and not end the test process
  // by SIGPIPE.
  EngineCommand truecmd;
  truecmd.program = "/bin/true";
  std::promise<void> ended;
  auto q = spawn_process(truecmd, [&](ProcessEvent ev) {
    if (ev.kind == ProcessEvent::Kind::Closed) ended.set_value();
  });
  ASSERT_TRUE(q.has_value());
  ended.get_future().wait();
  auto w = (*q)->write_all("{\"cmd\":\"cancel\"}\n");
  ASSERT_FALSE(w.has_value());
  EXPECT_EQ(w.error(), "Broken pipe");
  // Once a process has been reaped its pid may belong to another one, so a late kill must report
  // failure.
  EXPECT_FALSE((*q)->kill().has_value());
}

TEST(EngineProcess, TheChildGetsOnlyItsStandardStreams) {
  // A descriptor without close-on-exec, as the network library's accepted sockets are.
  int null_fd = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(null_fd, 0);
  // F_DUPFD returns the lowest free descriptor from 50 up and leaves close-on-exec unset, so an
  // ordinary fork and exec would pass it on. The high number also cannot be confused with the few
  // descriptors ls has of its own.
  int fd = ::fcntl(null_fd, F_DUPFD, 50);
  ::close(null_fd);
  ASSERT_GE(fd, 50);
  EngineCommand sh;
  sh.program = "/bin/sh";
  sh.args = {"-c", "ls /proc/self/fd"};
  // Guards the lines, which the event callback may add from another thread.
  std::mutex m;
  std::vector<std::string> out;
  std::promise<void> closed;
  auto p = spawn_process(sh, [&](ProcessEvent ev) {
    std::lock_guard lock(m);
    if (ev.kind == ProcessEvent::Kind::Stdout) out.push_back(ev.text);
    if (ev.kind == ProcessEvent::Kind::Closed) closed.set_value();
  });
  ASSERT_TRUE(p.has_value());
  closed.get_future().wait();
  ::close(fd);
  std::lock_guard lock(m);
  // 0, 1, 2 and the one ls opens to read the directory.
  EXPECT_LE(out.size(), 4u) << fmt::format("{}", fmt::join(out, ""));
  EXPECT_EQ(std::ranges::count(out, fmt::format("{}\n", fd)), 0);
}

TEST(EngineProcess, InvalidUtf8IsReplacedAndLinesKeepTheirEnd) {
  EngineCommand sh;
  sh.program = "/bin/sh";
  // The shell's \377 is the byte 0xff, which is not valid UTF-8. The text on stderr has no line
  // feed, so it can only be delivered when the stream ends.
  sh.args = {"-c", "printf 'a\\377b\\n' ; printf 'tail' >&2"};
  std::mutex m;
  std::vector<ProcessEvent> events;
  std::promise<void> closed;
  auto p = spawn_process(sh, [&](ProcessEvent ev) {
    std::lock_guard lock(m);
    // Closed is announced before this event is stored, but the lock is still held. The test takes
    // the same lock after its wait and so sees the complete list.
    if (ev.kind == ProcessEvent::Kind::Closed) closed.set_value();
    events.push_back(std::move(ev));
  });
  ASSERT_TRUE(p.has_value());
  closed.get_future().wait();
  std::lock_guard lock(m);
  std::vector<std::string> out, err;
  std::optional<int> code;
  for (const auto& e : events) {
    if (e.kind == ProcessEvent::Kind::Stdout) out.push_back(e.text);
    if (e.kind == ProcessEvent::Kind::Stderr) err.push_back(e.text);
    if (e.kind == ProcessEvent::Kind::Terminated) code = e.code;
  }
  // The literal is split because b is a hex digit: written in one piece, the escape \xBD would
  // take it in as well.
  EXPECT_EQ(out, std::vector<std::string>{"a\xEF\xBF\xBD" "b\n"});
  EXPECT_EQ(err, std::vector<std::string>{"tail"});
  EXPECT_EQ(code, 0);
}

TEST(OneShotRunner, ReplyAndProgressFromAStandIn) {
  test::TempDir dir;
  fs::path script = dir / "oneshot.sh";
  // The second progress line has no line feed. If read found input, its message would be glued to
  // that line and spoil the JSON, so the count of two also shows that stdin was at its end. The
  // reply stands between blank lines and the script leaves with 3, yet the reply must still be
  // returned.
  spit(script,
       "#!/bin/sh\n"
       "echo \"ORVIK-PROGRESS {\\\"phase\\\":\\\"pages\\\",\\\"done\\\":1,\\\"total\\\":2}\" >&2\n"
       "echo 'note: working' >&2\n"
       "printf 'ORVIK-PROGRESS {\"phase\":\"pages\",\"done\":2,\"total\":2}' >&2\n"
       "read x && echo \"stdin was open\" >&2\n"
       "printf '\\n{\"ok\": true, \"arg\": \"%s\"}\\n\\n' \"$1\"\n"
       "exit 3\n");
  fs::permissions(script, fs::perms::owner_all);
  EngineCommand cmd;
  cmd.program = script;
  cmd.args = {"with space; $(rm -rf /)"};
  std::vector<PdfConvertProgress> seen;
  OneShotOptions opts;
  opts.on_progress = [&](const PdfConvertProgress& p) { seen.push_back(p); };
  auto r = test::wait_task(run_oneshot_async_with(OneShot{"convert-pdf", {}, false}, cmd, opts));
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ((*r)["ok"], true);
  EXPECT_EQ((*r)["arg"], "with space; $(rm -rf /)");  // an argument, never a shell line
  // The last progress line has no line feed: it still counts once the stream ends.
  EXPECT_EQ(seen, (std::vector<PdfConvertProgress>{{"pages", 1, 2}, {"pages", 2, 2}}));

  EngineCommand missing;
  // A program that cannot be started is reported under the name of the run, here count-edits.
  missing.program = dir / "nope";
  EXPECT_EQ(test::wait_task(run_oneshot_async_with(OneShot{"count-edits", {}, false}, missing, {})).error(),
            "count-edits spawn failed: No such file or directory");
  // When the command itself could not be worked out, its error comes back unchanged, without the
  // name of the run in front.
  EXPECT_EQ(
      test::wait_task(run_oneshot_async_with(OneShot{"count-edits", {}, false}, fail("sidecar config error: x"), {}))
          .error(),
      "sidecar config error: x");
}

// A run over its time limit or cancelled is killed (with what it started) and answers at once.
TEST(OneShotRunner, TimeLimitAndCancelKillTheProcess) {
  test::TempDir dir;
  fs::path pid_file = dir / "pid";
  EngineCommand slow;
  slow.program = "/bin/sh";
  // exec replaces the shell with sleep under the same pid, so the number in the file is that of
  // the process which has to disappear.
  slow.args = {"-c", "echo $$ > " + pid_file.string() + "; exec sleep 30"};
  auto gone = [&] {
    pid_t pid = static_cast<pid_t>(std::stol(slurp(pid_file)));
    // Signal 0 delivers nothing and only asks whether the pid exists. A killed child that was not
    // yet reaped would still exist, so this checks the reaping too.
    return ::kill(pid, 0) != 0;
  };

  OneShotOptions limited;
  limited.time_limit = 1s;
  auto t0 = std::chrono::steady_clock::now();
  auto r = test::wait_task(run_oneshot_async_with(OneShot{"structure", {}, false}, slow, limited));
  EXPECT_EQ(r.error(), "structure did not finish within 1 second and was stopped");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  EXPECT_TRUE(gone());

  OneShotOptions cancelled;
  cancelled.cancel = CancelToken::make();
  // The thread gets its own copy of the token and cancels 300 ms into the run. No time limit is
  // set here, so an end well before the 30 s of sleep comes from the cancel.
  std::thread later([token = cancelled.cancel] {
    std::this_thread::sleep_for(300ms);
    token->cancel();
  });
  t0 = std::chrono::steady_clock::now();
  r = test::wait_task(run_oneshot_async_with(OneShot{"structure", {}, false}, slow, cancelled));
  later.join();
  EXPECT_EQ(r.error(), "structure was cancelled");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  // The second run overwrote the pid file, so this asks about the new process.
  EXPECT_TRUE(gone());

  // Cancelled before it starts: killed at once.
  r = test::wait_task(run_oneshot_async_with(OneShot{"structure", {}, false}, slow, cancelled));
  // The token stays cancelled, so reusing the same options is enough; no second cancel is needed.
  EXPECT_EQ(r.error(), "structure was cancelled");
}

// A view's Stop names its run by id: the id cancels that run while it runs, and a Stop that
// overtakes its run's start cancels the run as it registers.
TEST(OneShotRunner, CancelByRunId) {
  EngineCommand hang;
  hang.program = "/bin/sh";
  hang.args = {"-c", "exec sleep 30"};
  // No run has this id yet, hence false, but the request is remembered for the next run that
  // registers under it.
  EXPECT_FALSE(cancel_oneshot("tidy-0"));
  {
    OneShotCancel overtaken("tidy-0");
    EXPECT_TRUE(overtaken.token()->cancelled());
  }
  {
    OneShotCancel fresh("tidy-0");  // the early Stop counted once
    EXPECT_FALSE(fresh.token()->cancelled());
  }
  {
    // The id is registered from here to the end of the block, before the process is started, so a
    // Stop finds it during the whole run.
    OneShotCancel cancel("tidy-1");
    OneShotOptions opts;
    opts.cancel = cancel.token();
    // Retries until a registered run is found. Whether the cancel lands before or after the
    // process starts, the run gives the same answer.
    std::thread stopper([] {
      while (!cancel_oneshot("tidy-1")) std::this_thread::sleep_for(20ms);
    });
    auto r = test::wait_task(run_oneshot_async_with(OneShot{"structure-pass", {}, false}, hang, opts));
    stopper.join();
    EXPECT_EQ(r.error(), "structure-pass was cancelled");
    // An empty id cannot be cancelled by name, even while its owner exists, so unnamed runs cannot
    // stop one another.
    OneShotCancel unnamed("");
    EXPECT_FALSE(cancel_oneshot(""));
  }
  EXPECT_FALSE(cancel_oneshot("tidy-1"));  // the run left the registry when it ended
}

// A staged input is a new private file holding the text byte for byte, gone with its owner.
TEST(StagedFile, PrivateExactAndRemoved) {
  // The leading blank and the carriage return would be lost if the text were trimmed or its line
  // ends converted.
  std::string text = " {\"ops\": [ ]}\r\n";
  fs::path path;
  {
    // Two files with the same tag and text exist at once, so their names have to differ by more
    // than the content.
    auto a = StagedFile::write("srcedit", text, "could not stage the corrections: {}");
    auto b = StagedFile::write("srcedit", text, "could not stage the corrections: {}");
    ASSERT_TRUE(a && b) << (a ? b.error() : a.error());
    // Copied out of the block so that the path can still be checked after its owner is gone.
    path = a->path();
    EXPECT_NE(path, b->path());
    EXPECT_TRUE(path.filename().string().starts_with("orvik-srcedit-"));
    EXPECT_TRUE(path.filename().string().ends_with(".json"));
    EXPECT_EQ(slurp(path), text);
    // Exactly mode 0600: the owner may read and write, and group and others have no access.
    EXPECT_EQ(fs::status(path).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  }
  EXPECT_FALSE(fs::exists(path));
}

}  // namespace
}  // namespace orvik::sidecar
