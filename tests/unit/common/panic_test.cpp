#include <gtest/gtest.h>

#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <barrier>
#include <regex>
#include <thread>

#include "common/panic.hpp"
#include "support/test_env.hpp"

using namespace orvik;
namespace fs = std::filesystem;

namespace {
int count(const std::string& hay, const std::string& needle) {
  int n = 0;
  for (auto p = hay.find(needle); p != std::string::npos; p = hay.find(needle, p + 1)) ++n;
  return n;
}
}  // namespace

TEST(PanicLog, UnnamedThreadEntryLayout) {
  test::FakeHome home;
  std::thread t([] { catch_panic([] { panic("it broke"); }); });
  t.join();
  std::string log = test::slurp(home.app_data() / "panic.log");
  std::regex layout(
      "=== panic @ [0-9]+ ===\nthread: <unnamed>\npanicked at [^\n]*panic_test\\.cpp:[0-9]+:[0-9]+:\nit broke\n"
      "stack backtrace:\n(  *[0-9]+: [^\n]*\n)+\n");
  EXPECT_TRUE(std::regex_match(log, layout)) << log;
}

TEST(PanicLog, NamedThreadAndEntriesFollowEachOther) {
  test::FakeHome home;
  std::thread t([] {
    set_thread_name("context builder");
    catch_panic([] { throw std::runtime_error("first"); });
    catch_panic([] { throw std::runtime_error("second"); });
  });
  t.join();
  std::string log = test::slurp(home.app_data() / "panic.log");
  EXPECT_EQ(count(log, "thread: context builder\n"), 2);
  EXPECT_NE(log.find("\n\n=== panic @ "), std::string::npos);
  EXPECT_EQ(log.rfind("=== panic @ ", 0), 0u);
}

TEST(PanicLog, EntryNamesTheWorkUnderWayInnermostFirstAndOnlyWhileItLasts) {
  test::FakeHome home;
  std::thread t([] {
    PanicScope run("run 7");
    {
      PanicScope chapter("reading chapter OEBPS/deep.xhtml of run 7");
      catch_panic([] { panic("inside"); });
    }
    catch_panic([] { panic("after the chapter"); });
  });
  t.join();
  catch_panic([] { panic("another thread"); });
  std::string log = test::slurp(home.app_data() / "panic.log");
  EXPECT_NE(log.find("thread: <unnamed>\nwhile: reading chapter OEBPS/deep.xhtml of run 7\npanicked at "), std::string::npos)
      << log;
  std::regex after("while: run 7\npanicked at [^\n]+:\nafter the chapter\n");
  EXPECT_TRUE(std::regex_search(log, after)) << log;
  std::regex other("thread: [^\n]+\npanicked at [^\n]+:\nanother thread\n");
  EXPECT_TRUE(std::regex_search(log, other)) << log;
}

TEST(PanicLog, TwoThreadsAtOnceLeaveTwoWholeEntries) {
  test::FakeHome home;
  std::barrier sync(2);
  auto body = [&](const char* msg) {
    sync.arrive_and_wait();
    catch_panic([msg] { panic(msg); });
  };
  std::thread a(body, "alpha"), b(body, "beta");
  a.join();
  b.join();
  std::string log = test::slurp(home.app_data() / "panic.log");
  EXPECT_EQ(count(log, "=== panic @ "), 2);
  // Each entry is contiguous: from its head to the blank line that ends it.
  std::regex entry("=== panic @ [0-9]+ ===\nthread: <unnamed>\npanicked at [^\n]+:\n(alpha|beta)\nstack backtrace:\n(  *[0-9]+: [^\n]*\n)+\n");
  auto begin = std::sregex_iterator(log.begin(), log.end(), entry);
  EXPECT_EQ(std::distance(begin, std::sregex_iterator()), 2) << log;
}

TEST(PanicLog, UnopenableLogWritesTheStderrLineAndTheFaultProceeds) {
  test::FakeHome home;
  fs::create_directories(home.app_data() / "panic.log");  // a folder where the file should be
  testing::internal::CaptureStderr();
  auto message = catch_panic([] { panic("still proceeds"); });
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(message, "still proceeds");
  EXPECT_NE(err.find("[panic-log] Is a directory\n"), std::string::npos) << err;
}

TEST(PanicLog, FallsBackToTheTemporaryFolderWithoutUserFolders) {
  test::FakeHome home;
  fs::permissions(home.dir.path(), fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  fs::path tmp = home.dir / "shared-tmp";
  fs::create_directories(tmp);
  fs::permissions(tmp, fs::perms::all);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // A user with no home at all: no HOME and no password entry.
    ::unsetenv("HOME");
    ::setenv("TMPDIR", tmp.c_str(), 1);
    uid_t nobody_uid = 54321;
    while (getpwuid(nobody_uid)) ++nobody_uid;
    if (setgid(nobody_uid) != 0 || setuid(nobody_uid) != 0) _exit(3);
    catch_panic([] { panic("no home"); });
    _exit(0);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  if (WIFEXITED(status) && WEXITSTATUS(status) == 3) GTEST_SKIP() << "cannot change user here";
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_NE(test::slurp(tmp / "panic.log").find("no home"), std::string::npos);
  EXPECT_FALSE(fs::exists(tmp / "Orvik"));
}

TEST(PanicLogDeathTest, MainThreadFaultExitsWith101AndIsLogged) {
  test::FakeHome home;
  EXPECT_EXIT(
      {
        install_panic_hook();
        set_thread_name("main");
        // An exception that escapes the main thread's entry ends in std::terminate.
        static void (*thrower)() = [] { throw std::runtime_error("uncaught on main"); };
        [&]() noexcept { thrower(); }();
      },
      testing::ExitedWithCode(101), "");
  std::string log = test::slurp(home.app_data() / "panic.log");
  EXPECT_NE(log.find("thread: main\n"), std::string::npos);
  EXPECT_NE(log.find("uncaught on main"), std::string::npos);
}

namespace {
// Recurses until the stack runs out; the buffer and the use of the result keep every frame.
// The volatile flag is never cleared; it only keeps the compiler from seeing a loop with no end.
volatile bool keep_going = true;
[[gnu::noinline]] int overflow(int n) {
  volatile char frame[4096];
  frame[0] = static_cast<char>(n);
  if (!keep_going) return frame[0];
  return overflow(n + 1) + frame[0];
}
}  // namespace

// A stack overflow runs the fault handler on the thread's alternate stack, so its entry is written
// with the thread's name before the process ends by the signal.
TEST(PanicLogDeathTest, StackOverflowOnAStartedThreadIsLogged) {
  test::FakeHome home;
  EXPECT_EXIT(
      {
        install_panic_hook();
        std::thread t([] {
          set_thread_name("deep-worker");
          overflow(0);
        });
        t.join();
      },
      testing::KilledBySignal(SIGSEGV), "");
  std::string log = test::slurp(home.app_data() / "panic.log");
  EXPECT_NE(log.find("thread: deep-worker\n"), std::string::npos) << log;
  EXPECT_NE(log.find("fatal signal 11"), std::string::npos) << log;
}

// The main thread keeps the process's name in the system; threads we start carry theirs.
TEST(ThreadNames, MainThreadKeepsTheProcessName) {
  auto comm = [](const std::string& path) {
    std::string s = test::slurp(path);
    while (!s.empty() && s.back() == '\n') s.pop_back();
    return s;
  };
  std::string before = comm("/proc/self/comm");
  std::optional<std::string> old = current_thread_name();
  set_thread_name("main");
  EXPECT_EQ(comm("/proc/self/comm"), before);
  EXPECT_EQ(current_thread_name(), "main");
  std::string started;
  std::thread t([&] {
    set_thread_name("orvik-io-worker-long-name");
    started = comm("/proc/thread-self/comm");
  });
  t.join();
  EXPECT_EQ(started, "orvik-io-worker");
  if (old) set_thread_name(*old);
}
