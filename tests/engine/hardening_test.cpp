// The engine under careless or hostile input: a request line nested far too deep is refused and the
// engine goes on serving; what it finds looser in the data folder is tightened at start, and what a
// run writes is private; the process keeps its own name.
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "db/paths.hpp"
#include "engine_support.hpp"

using namespace orvik;
using namespace orvik::test;
namespace fs = std::filesystem;

namespace {

unsigned mode_of(const fs::path& p) {
  struct stat st {};
  ::lstat(p.c_str(), &st);
  return st.st_mode & 07777;
}

std::string command_output(const std::string& cmd) {
  std::string out;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[256];
    while (std::fgets(buf, sizeof buf, p)) out += buf;
    ::pclose(p);
  }
  return out;
}

}  // namespace

TEST(EngineHardening, DeepRequestIsRefusedAndTheRunAfterItLeavesOnlyPrivateFiles) {
  TempDir dir;
  MockModel mock;
  // The user's own folder for the book and the output: not the engine's to change.
  fs::path user = dir / "user";
  fs::create_directories(user);
  ::chmod(user.c_str(), 0755);
  EpubBuilder builder;
  builder.chapters = 2;
  fs::path epub = user / "book.epub", out = user / "out.epub";
  builder.write(epub);
  // An app data folder left readable to others by an older version.
  fs::path data = dir / "xdg" / "Orvik";
  fs::create_directories(data / "0123456789ab");
  std::ofstream(data / "ui_flags.json") << "{}";
  ::chmod((data / "ui_flags.json").c_str(), 0644);
  for (const auto& d : {data, data / "0123456789ab"}) ::chmod(d.c_str(), 0755);
  ::chmod((dir / "xdg").c_str(), 0700);  // the user's data home: not ours

  EngineEnv env{dir.path(), mock.base(), {}};
  auto engine = env.start();
  // Once the program has replaced the spawning test, its name is the program's.
  auto comm = [&] { return slurp("/proc/" + std::to_string(engine->pid()) + "/comm"); };
  EXPECT_TRUE(eventually([&] { return comm() != "engine_tests\n"; }));
  EXPECT_EQ(comm(), "orvik-sidecar\n");
  std::string found = "\n" + command_output("pgrep -x orvik-sidecar");
  EXPECT_NE(found.find("\n" + std::to_string(engine->pid()) + "\n"), std::string::npos) << found;

  std::string deep_job = new_job_id();
  engine->send(R"({"cmd":"start","job_id":")" + deep_job + R"(","epub_path":[)" + std::string(100000, '[') +
               std::string(100000, ']') + "]}");
  std::string job = new_job_id();
  engine->send(fmt::format(
      R"({{"cmd":"start","job_id":"{}","epub_path":"{}","target":"French","model":"custom/mock","glossary_mode":"off",)"
      R"("polish_mode":"off","polish_intensity":"standard","polish_custom_instructions":"",)"
      R"("translate_custom_instructions":"","output_path":"{}","chapter_concurrency":2}})",
      job, epub.string(), out.string()));
  fs::path db = dir / "state.db";
  ASSERT_TRUE(eventually([&] {
    Json r = job_row(db, job);
    return r.is_object() && r["status"].is_string() && r["status"] != "running";
  }, std::chrono::seconds(60))) << engine->stderr_text();
  EXPECT_EQ(job_row(db, job)["status"], "complete") << job_row(db, job).dump(2);
  EXPECT_FALSE(job_row(db, deep_job).is_object());
  engine->send(R"({"cmd":"shutdown"})");
  EXPECT_EQ(engine->wait(), 0);

  std::string log = slurp(dir / "sidecar.log");
  EXPECT_NE(log.find("invalid JSON: nested too deeply"), std::string::npos) << log;
  EXPECT_FALSE(fs::exists(data / "panic.log"));

  // Everything of the engine's is private; the user's output keeps the mode of a document.
  std::size_t files = 0;
  for (auto it = fs::recursive_directory_iterator(dir.path()); it != fs::recursive_directory_iterator(); ++it) {
    if (it->path() == user) {
      it.disable_recursion_pending();
      continue;
    }
    if (it->is_directory()) {
      EXPECT_EQ(mode_of(it->path()), 0700u) << it->path();
    } else {
      ++files;
      EXPECT_EQ(mode_of(it->path()), 0600u) << it->path();
    }
  }
  EXPECT_GE(files, 3u);  // the database, the log, the book folder's files
  EXPECT_EQ(mode_of(out), 0644u);
}

namespace {

std::size_t collect_body(char* p, std::size_t s, std::size_t n, void* ud) {
  static_cast<std::string*>(ud)->append(p, s * n);
  return s * n;
}

long chat_requests(const MockModel& m) {
  CURL* h = curl_easy_init();
  std::string body, url = fmt::format("http://127.0.0.1:{}/control/stats", m.port());
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, collect_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &body);
  curl_easy_perform(h);
  curl_easy_cleanup(h);
  auto j = parse_lenient(body);
  return j && j->contains("chat_requests") ? (*j)["chat_requests"].get<long>() : -1;
}

}  // namespace

// An output file the run could never write is refused when the run starts, before the first model
// request is paid for: a relative path, and a name whose temporary names would be longer than the
// folder lets a name be. The longest name the check lets through is really written.
TEST(EngineHardening, AnOutputFileThatCannotBeWrittenIsRefusedBeforeAnyRequest) {
  TempDir dir;
  MockModel mock;
  fs::path user = dir / "user";
  fs::create_directories(user);
  EpubBuilder builder;
  builder.chapters = 2;
  fs::path epub = user / "book.epub";
  builder.write(epub);
  const std::size_t fits = static_cast<std::size_t>(::pathconf(user.c_str(), _PC_NAME_MAX)) - db::kOutputTempNameExtra;
  const std::string longest = std::string(fits - 5, 'n') + ".epub";

  EngineEnv env{dir.path(), mock.base(), {}};
  auto engine = env.start();
  fs::path db = dir / "state.db";
  auto run = [&](const std::string& out) {
    std::string job = new_job_id();
    engine->send(fmt::format(
        R"({{"cmd":"start","job_id":"{}","epub_path":"{}","target":"French","model":"custom/mock","glossary_mode":"off",)"
        R"("polish_mode":"off","polish_intensity":"standard","polish_custom_instructions":"",)"
        R"("translate_custom_instructions":"","output_path":"{}"}})",
        job, epub.string(), out));
    Json row;
    EXPECT_TRUE(eventually([&] {
      row = job_row(db, job);
      return row.is_object() && row["status"].is_string() && row["status"] != "running";
    }, std::chrono::seconds(60))) << engine->stderr_text();
    return row;
  };
  struct Case {
    std::string out;
    std::string error_begins;
  };
  const Case refused[] = {
      {"out.epub", "output_path must be absolute: out.epub"},
      {"../user/out.epub", "output_path must be absolute: ../user/out.epub"},
      {(user / ("n" + longest)).string(), fmt::format("output_path file name is too long: {} bytes", fits + 1)},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.out);
    Json row = run(c.out);
    EXPECT_EQ(row["status"], "failed");
    ASSERT_TRUE(row["error"].is_string()) << row.dump();
    EXPECT_TRUE(row["error"].get<std::string>().starts_with(c.error_begins)) << row["error"];
  }
  EXPECT_EQ(chat_requests(mock), 0) << "a request was made for a run that could not be written";
  EXPECT_EQ(std::distance(fs::directory_iterator(user), fs::directory_iterator()), 1) << "only the book";

  Json row = run((user / longest).string());
  EXPECT_EQ(row["status"], "complete") << row.dump(2);
  EXPECT_TRUE(fs::is_regular_file(user / longest));
  EXPECT_GT(chat_requests(mock), 0);
  engine->send(R"({"cmd":"shutdown"})");
  EXPECT_EQ(engine->wait(), 0);
}
