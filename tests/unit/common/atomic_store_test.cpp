#include <gtest/gtest.h>

#include <csignal>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "common/atomic_store.hpp"
#include "support/test_env.hpp"

using namespace orvik;
namespace fs = std::filesystem;

TEST(AtomicStore, WritesIndentedAndCreatesFolders) {
  test::TempDir d;
  fs::path store = d / "a/b/store.json";
  ASSERT_TRUE(write_json_store(store, Json{{"x", 1}}));
  EXPECT_EQ(test::slurp(store), "{\n  \"x\": 1\n}");
  EXPECT_FALSE(fs::exists(d / "a/b/store.json.tmp"));
  EXPECT_EQ(store_temp_path(store).filename(), "store.json.tmp");
}

TEST(AtomicStore, FailureLeavesTheStore) {
  test::TempDir d;
  fs::path store = d / "s.json";
  ASSERT_TRUE(write_json_store(store, Json{{"v", 1}}));
  // The temporary name is taken by a folder: the write fails with the system's message.
  fs::create_directory(d / "s.json.tmp");
  auto st = write_json_store(store, Json{{"v", 2}});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error(), "Is a directory");
  EXPECT_EQ(test::slurp(store), "{\n  \"v\": 1\n}");
}

TEST(AtomicStore, ModeIsApplied) {
  test::TempDir d;
  fs::path store = d / "private/keys.json";
  ASSERT_TRUE(write_text_atomic(store, "{}", {.mode = 0600, .dir_mode = 0700}));
  struct stat st {};
  ASSERT_EQ(::stat(store.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(store.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

// A writer killed at any moment leaves either the old or the new store, never a broken one.
TEST(AtomicStore, SurvivesSigkillMidWrite) {
  test::TempDir d;
  fs::path store = d / "ui_flags.json";
  std::string big(200000, 'x');
  ASSERT_TRUE(write_json_store(store, Json{{"gen", 0}, {"pad", big}}));
  for (int round = 0; round < 12; ++round) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      for (int gen = 1;; ++gen) (void)write_json_store(store, Json{{"gen", gen}, {"pad", big}});
    }
    usleep(2000 + round * 1500);
    kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    auto parsed = parse_lenient(test::slurp(store));
    ASSERT_TRUE(parsed) << "round " << round;
    EXPECT_TRUE((*parsed)["gen"].is_number_integer());
    EXPECT_EQ((*parsed)["pad"], big);
  }
}

// A file is read whole whatever its size, also when the system gives no size for it (files under
// /proc say 0); what cannot be read as a file gives nothing.
TEST(AtomicStore, ReadFileTakesTheWholeFile) {
  test::TempDir d;
  std::string binary;
  for (std::size_t i = 0; i < (std::size_t{1} << 20) + 7; ++i) binary.push_back(static_cast<char>(i * 131 % 256));
  for (const std::string& bytes : {std::string(), std::string("x"), std::string("a\0b", 3), binary}) {
    ASSERT_TRUE(write_text_atomic(d / "f.bin", bytes));
    auto got = read_file(d / "f.bin");
    ASSERT_TRUE(got) << bytes.size();
    EXPECT_EQ(*got, bytes) << bytes.size();
  }
  auto status = read_file("/proc/self/status");
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->starts_with("Name:"));
  EXPECT_NE(status->find("\nPid:"), std::string::npos);
  EXPECT_FALSE(read_file(d / "missing"));
  EXPECT_FALSE(read_file(d.path()));
}
