// A run the engine cannot record in state.db: its end goes to the application on standard output.
#include <gtest/gtest.h>

#include "engine_support.hpp"
#include "runs/runs.hpp"

using namespace orvik;
using namespace orvik::test;
namespace fs = std::filesystem;

TEST(WriteFailure, ARunOnADatabaseThatCannotBeOpenedIsReportedOnTheOutput) {
  TempDir dir;
  MockModel mock;
  EpubBuilder b;
  b.chapters = 2;
  b.write(dir / "book.epub");
  std::string garbage(8192, '#');
  {
    std::ofstream(dir / "state.db", std::ios::binary) << garbage;
  }
  EngineEnv env{dir.path(), mock.base(), {}};
  auto engine = env.start();
  const std::string job = new_job_id();
  engine->send(fmt::format(
      R"({{"cmd":"start","job_id":"{}","epub_path":"{}","target":"French","model":"custom/mock","glossary_mode":"off",)"
      R"("polish_mode":"off","polish_intensity":"standard","polish_custom_instructions":"","translate_custom_instructions":"",)"
      R"("output_path":"{}"}})",
      job, (dir / "book.epub").string(), (dir / "out.epub").string()));
  const std::string line = engine->read_line();
  ASSERT_TRUE(line.starts_with(engine::kRunEndPrefix)) << line << "\n" << engine->stderr_text();
  Json end = Json::parse(line.substr(std::string(engine::kRunEndPrefix).size()));
  EXPECT_EQ(end["job_id"], job);
  EXPECT_EQ(end["status"], "failed");
  EXPECT_EQ(end["error_key"], "error.stateDbUnusable");
  ASSERT_TRUE(end["error"].is_string());
  EXPECT_NE(end["error"].get<std::string>().find("file is not a database"), std::string::npos) << end["error"];
  EXPECT_EQ(end["error_params"]["detail"].get<std::string>().find("cannot"), 0u) << end.dump();
  // The file is left as it was, and the run made nothing.
  engine->close_stdin();
  engine->wait();
  std::ifstream in(dir / "state.db", std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), garbage);
  EXPECT_FALSE(fs::exists(dir / "out.epub"));
}
