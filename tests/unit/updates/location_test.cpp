// Where the updater may install: a copy the system's package manager installed, or one in a
// folder this user cannot change, is refused with the reason, before anything is downloaded.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "support/command_call.hpp"
#include "support/minisign_keys.hpp"
#include "support/test_env.hpp"
#include "updates/location.hpp"
#include "updates/updater.hpp"

namespace fs = std::filesystem;
using namespace orvik;
using namespace orvik::updates;

namespace {

// A program folder with the two program files, inside a folder others may pass through.
struct ProgramDir {
  test::TempDir tmp;
  fs::path dir = tmp / "orvik";
  ProgramDir() {
    fs::permissions(tmp.path(), fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    fs::create_directories(dir);
    for (const char* f : {"orvik", "orvik-sidecar"}) test::spit(dir / f, "program");
  }
};

// The check as an unprivileged user: as root, in a child that has become nobody.
Status check_as_unprivileged(const fs::path& dir) {
  if (::geteuid() != 0) return check_install_location(dir);
  int fds[2];
  if (::pipe(fds) != 0) return fail("pipe");
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    std::string out = "!";
    if (::setgid(65534) == 0 && ::setuid(65534) == 0) {
      auto st = check_install_location(dir);
      out = st ? std::string() : st.error();
    }
    (void)!::write(fds[1], out.data(), out.size());
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string got;
  char buf[512];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  ::waitpid(pid, nullptr, 0);
  if (got == "!") return fail("could not become an unprivileged user");
  if (got.empty()) return {};
  return fail(got);
}

}  // namespace

TEST(UpdateLocation, RefusesWhatThePackageManagerOrAnotherUserKeeps) {
  {
    ProgramDir p;
    EXPECT_TRUE(check_install_location(p.dir).has_value()) << "a folder of this user's own";
  }
  {
    ProgramDir p;
    test::spit(p.dir / kSystemPackageMark, "orvik-desktop\n");
    auto st = check_install_location(p.dir);
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error(), "Orvik in " + p.dir.string() +
                              " was installed by the system's package manager (package orvik-desktop): install the "
                              "update with it");
  }
  {
    // Only a plain package name from the mark reaches the message.
    ProgramDir p;
    test::spit(p.dir / kSystemPackageMark, "evil\x1b[2J; name\n");
    auto st = check_install_location(p.dir);
    ASSERT_FALSE(st.has_value());
    EXPECT_NE(st.error().find("(package orvik-desktop)"), std::string::npos) << st.error();
  }
  {
    ProgramDir p;
    fs::permissions(p.dir, fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                               fs::perms::group_exec | fs::perms::others_read | fs::perms::others_exec);
    auto st = check_as_unprivileged(p.dir);
    ASSERT_FALSE(st.has_value());
    EXPECT_NE(st.error().find("Orvik's folder " + p.dir.string() + " belongs to "), std::string::npos) << st.error();
    EXPECT_NE(st.error().find("this user may not change it"), std::string::npos) << st.error();
    fs::permissions(p.dir, fs::perms::owner_all);
  }
  {
    // A folder others may write (a shared drop folder) but a program file they may not.
    ProgramDir p;
    if (::geteuid() != 0) GTEST_SKIP() << "needs a file of another owner";
    fs::permissions(p.dir, fs::perms::all);
    for (const char* f : {"orvik", "orvik-sidecar"}) fs::permissions(p.dir / f, fs::perms::all);
    fs::permissions(p.dir / "orvik", fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    auto st = check_as_unprivileged(p.dir);
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error(), (p.dir / "orvik").string() +
                              " belongs to root and this user may not replace it: install the update as root");
  }
}

TEST(UpdateLocation, TheInstallStopsBeforeItDownloads) {
  ProgramDir p;
  test::spit(p.dir / kSystemPackageMark, "orvik-desktop\n");
  auto key = test::MinisignKey::make();
  UpdaterSettings s;
  s.pubkey = key.public_setting();
  Release r;
  r.version = "9.9.9";
  r.url = "https://127.0.0.1:1/orvik.zip";
  r.signature = key.signature("package");
  bool started = false;
  DownloadEvents events;
  events.started = [&](std::optional<std::uint64_t>) { started = true; };
  events.progress = [](std::uint64_t) {};
  events.finished = [] {};
  auto before_commit = []() -> Task<Status> { co_return Status{}; };
  auto st = test::wait_task(download_verify_install(s, r, p.dir, events, before_commit));
  ASSERT_FALSE(st.has_value());
  EXPECT_NE(st.error().find("system's package manager"), std::string::npos) << st.error();
  EXPECT_FALSE(started);
  EXPECT_EQ(test::slurp(p.dir / "orvik"), "program");
}
