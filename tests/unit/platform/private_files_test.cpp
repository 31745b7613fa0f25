// The private runtime folder and the files written there for other programs of the user (the tray
// icon): planted links are replaced, never written through, and folders another user owns, or may
// enter, are refused.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include "platform/folders.hpp"
#include "support/test_env.hpp"

namespace orvik::platform {
namespace {
namespace fs = std::filesystem;
using test::slurp;
using test::spit;

unsigned mode_of(const fs::path& p) {
  struct stat st {};
  ::lstat(p.c_str(), &st);
  return st.st_mode & 07777;
}

// Another user's id, when this process may hand a folder to one (root may); else nullopt.
std::optional<uid_t> hand_to_other_user(const fs::path& p) {
  if (::chown(p.c_str(), 65534, 65534) != 0) return std::nullopt;
  return 65534;
}

TEST(PrivateFiles, APlantedLinkIsReplacedNeverWrittenThrough) {
  test::TempDir t;
  fs::path dir = t / "icons";
  fs::create_directory(dir);
  fs::permissions(dir, fs::perms::owner_all);
  fs::path notes = t / "notes.txt";
  spit(notes, "my own notes");
  ::chmod(notes.c_str(), 0600);
  fs::create_symlink(notes, dir / "orvik-tray.png");

  ASSERT_TRUE(write_private_file(dir, "orvik-tray.png", "\x89PNG icon").has_value());
  EXPECT_EQ(slurp(notes), "my own notes");
  EXPECT_EQ(mode_of(notes), 0600u);
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(dir / "orvik-tray.png")));
  EXPECT_EQ(slurp(dir / "orvik-tray.png"), "\x89PNG icon");
  EXPECT_EQ(mode_of(dir / "orvik-tray.png"), 0600u);
  // Written again over itself, and nothing left beside it.
  ASSERT_TRUE(write_private_file(dir, "orvik-tray.png", "second").has_value());
  EXPECT_EQ(slurp(dir / "orvik-tray.png"), "second");
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);

  EXPECT_FALSE(write_private_file(dir, "../escape.png", "x").has_value());
  EXPECT_FALSE(fs::exists(t / "escape.png"));
}

TEST(PrivateFiles, RuntimeFolderIsTheUsersOwnAndClosed) {
  test::TempDir t;
  fs::path run = t / "run";
  fs::create_directory(run);
  fs::permissions(run, fs::perms::owner_all);
  test::ScopedEnv runtime{"XDG_RUNTIME_DIR", run.string()};
  test::ScopedEnv tmp{"TMPDIR", (t / "tmp").string()};
  fs::create_directory(t / "tmp");

  auto dir = private_runtime_dir();
  ASSERT_TRUE(dir.has_value()) << dir.error();
  EXPECT_EQ(*dir, run / "orvik");
  EXPECT_EQ(mode_of(*dir), 0700u);
  auto icons = private_subdir(*dir, "icons");
  ASSERT_TRUE(icons.has_value()) << icons.error();
  EXPECT_EQ(mode_of(*icons), 0700u);

  // A runtime folder that others may enter is not used: the private temporary root is.
  fs::permissions(run, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  auto fallback = private_runtime_dir();
  ASSERT_TRUE(fallback.has_value()) << fallback.error();
  EXPECT_EQ(*fallback, private_temp_root_path());
}

// What another user (or a mistake) may have put where Orvik's folder goes: each is refused, with
// why, and nothing is made or written through it.
TEST(PrivateFiles, FoldersThatAreNotPrivateAreRefused) {
  struct Case {
    const char* what;
    std::function<bool(const fs::path& where, const fs::path& elsewhere)> plant;  // false: cannot here
    const char* reason;
  };
  const Case cases[] = {
      {"a link to a folder of ours",
       [](const fs::path& where, const fs::path& elsewhere) {
         fs::create_symlink(elsewhere, where);
         return true;
       },
       "is a link"},
      {"a folder another user owns",
       [](const fs::path& where, const fs::path&) {
         fs::create_directory(where);
         ::chmod(where.c_str(), 0700);
         return hand_to_other_user(where).has_value();
       },
       "belongs to another user"},
      {"a folder others may enter",
       [](const fs::path& where, const fs::path&) {
         fs::create_directory(where);
         ::chmod(where.c_str(), 0755);
         return true;
       },
       "open to other users"},
      {"a file", [](const fs::path& where, const fs::path&) {
         spit(where, "x");
         return true;
       },
       "not a folder"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test::TempDir t;
    fs::path run = t / "run", elsewhere = t / "elsewhere";
    fs::create_directory(run);
    fs::create_directory(elsewhere);
    fs::permissions(run, fs::perms::owner_all);
    fs::permissions(elsewhere, fs::perms::owner_all);
    test::ScopedEnv runtime{"XDG_RUNTIME_DIR", run.string()};
    if (!c.plant(run / "orvik", elsewhere)) {
      std::printf("skipped: %s (this user cannot hand a folder to another)\n", c.what);
      continue;
    }
    auto dir = private_runtime_dir();
    ASSERT_FALSE(dir.has_value()) << *dir;
    EXPECT_NE(dir.error().find(c.reason), std::string::npos) << dir.error();
    // The same folder named directly is refused too, and nothing is written into it.
    auto written = write_private_file(run / "orvik", "orvik-tray.png", "icon");
    ASSERT_FALSE(written.has_value());
    EXPECT_NE(written.error().find(c.reason), std::string::npos) << written.error();
    EXPECT_FALSE(private_subdir(run / "orvik", "icons").has_value());
    EXPECT_TRUE(fs::is_empty(elsewhere));
    std::error_code ec;
    if (fs::is_directory(fs::symlink_status(run / "orvik", ec))) {
      EXPECT_TRUE(fs::is_empty(run / "orvik"));
    }
  }
}

}  // namespace
}  // namespace orvik::platform
