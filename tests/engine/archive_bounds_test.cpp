// The output archive: entries streamed (memory stays bounded whatever their size), names kept
// inside the archive's root, and a book too large when unpacked refused before any work.
#include <gtest/gtest.h>
#include <zip.h>

#include "engine_support.hpp"
#include "epub.hpp"

using namespace orvik;
using namespace orvik::test;
namespace fs = std::filesystem;

namespace {

// The paths go into the JSON as they are, without escaping, so they must hold no quote or
// backslash. The doubled braces are fmt's way of writing one literal brace.
std::string start_line(const std::string& job, const fs::path& epub, const fs::path& out) {
  return fmt::format(
      R"({{"cmd":"start","job_id":"{}","epub_path":"{}","target":"German","model":"custom/mock","glossary_mode":"off","output_path":"{}"}})",
      job, epub.string(), out.string());
}

// Adds entries to a finished fixture book.
void add_entries(const fs::path& epub, const std::vector<std::pair<std::string, const std::string*>>& entries) {
  int err = 0;
  zip_t* z = zip_open(epub.c_str(), 0, &err);
  ASSERT_TRUE(z);
  for (const auto& [name, data] : entries) {
    zip_source_t* s = zip_source_buffer(z, data->data(), data->size(), 0);
    ASSERT_GE(zip_file_add(z, name.c_str(), s, ZIP_FL_ENC_UTF_8), 0) << name;
  }
  // libzip reads the buffers only here, when it compresses and writes the archive, and a freep of
  // 0 leaves them owned by the caller. That is why the entries carry pointers: the strings must
  // outlive this call.
  ASSERT_EQ(zip_close(z), 0);
}

// Reads the process's peak resident memory from /proc, in KiB; stol skips the blanks and stops at
// the unit. The process must still be running when this is called. A missing field gives -1, which
// the caller's check for a positive peak turns into a failure.
long vm_hwm_kb(pid_t pid) {
  std::string status = slurp(fmt::format("/proc/{}/status", pid));
  auto at = status.find("VmHWM:");
  return at == std::string::npos ? -1 : std::stol(status.substr(at + 6));
}

}  // namespace

TEST(OutputArchive, LargeEntriesStreamAndNamesStayInsideTheRoot) {
  TempDir dir;
  MockModel mock;
  EpubBuilder b;
  b.chapters = 2;
  fs::path src = dir / "book.epub";
  b.write(src);
  // Six highly compressible resources of 64 MiB each: a few hundred KiB packed, 384 MiB unpacked.
  const std::string big(64u << 20, 'x');
  const std::string small = "hello";
  std::vector<std::pair<std::string, const std::string*>> entries;
  for (int i = 0; i < 6; ++i) entries.emplace_back(fmt::format("OEBPS/images/big{}.bin", i), &big);
  for (const char* name : {"../escape.txt", "/rooted.txt", "OEBPS/./misc/../plain.txt"}) entries.emplace_back(name, &small);
  add_entries(src, entries);

  fs::path out = dir / "out.epub";
  EngineEnv env{dir.path(), mock.base(), {}};
  auto engine = env.start();
  std::string job = new_job_id();
  engine->send(start_line(job, src, out));
  fs::path db = dir / "state.db";
  ASSERT_TRUE(eventually([&] { return job_row(db, job)["status"] == "complete"; })) << job_row(db, job).dump(2);
  // The peak stays far below the unpacked size of the entries it copied.
  long peak = vm_hwm_kb(engine->pid());
  EXPECT_GT(peak, 0);
  // The limit is 163840 KiB, or 160 MiB. Holding only three of the 64 MiB entries at once would
  // take 192 MiB and break it.
  EXPECT_LT(peak, 160L * 1024) << "engine peak " << peak << " KiB";

  auto zip = engine::ZipArchive::open(out);
  ASSERT_TRUE(zip);
  for (int i = 0; i < 6; ++i) EXPECT_EQ((*zip)->read(fmt::format("OEBPS/images/big{}.bin", i)), big);
  const auto& names = (*zip)->names();
  auto has = [&](const std::string& n) { return std::find(names.begin(), names.end(), n) != names.end(); };
  struct Case {
    const char* name;
    bool present;
  };
  // A leading slash is dropped and dot segments are resolved, so "OEBPS/./misc/../plain.txt" comes
  // out as "OEBPS/plain.txt". The name that climbs above the root is left out altogether, not
  // renamed to "escape.txt".
  for (const Case& c : {Case{"rooted.txt", true}, Case{"OEBPS/plain.txt", true}, Case{"../escape.txt", false},
                        Case{"escape.txt", false}, Case{"/rooted.txt", false}, Case{"OEBPS/./misc/../plain.txt", false}})
    EXPECT_EQ(has(c.name), c.present) << c.name;
  for (const auto& n : names) EXPECT_FALSE(n.starts_with('/') || n.find("..") != std::string::npos) << n;
}

TEST(OutputArchive, BookThatUnpacksTooLargeFailsBeforeWork) {
  TempDir dir;
  MockModel mock;
  EpubBuilder b;
  b.chapters = 1;
  fs::path src = dir / "book.epub";
  b.write(src);
  const std::string data(1024, 'y');
  add_entries(src, {{"OEBPS/a.bin", &data}, {"OEBPS/b.bin", &data}});
  // The central directory claims nearly 4 GiB for each of the two entries.
  std::string bytes = slurp(src);
  int patched = 0;
  // Walks the central directory by its record signature. In each record the unpacked size is at
  // offset 24, the name's length at 28 (low byte first) and the name itself at 46.
  for (std::size_t p = bytes.find("PK\x01\x02"); p != std::string::npos; p = bytes.find("PK\x01\x02", p + 4)) {
    std::uint16_t name_len = static_cast<unsigned char>(bytes[p + 28]) | (static_cast<unsigned char>(bytes[p + 29]) << 8);
    std::string name = bytes.substr(p + 46, name_len);
    if (name != "OEBPS/a.bin" && name != "OEBPS/b.bin") continue;
    // The bytes are written low first and make 0x7FF0F0F0, or 2146496752, so the two entries
    // together claim just under 4 GiB. Their data is still 1024 bytes each, so the refusal can
    // rest only on the claimed sizes.
    for (int k = 0; k < 4; ++k) bytes[p + 24 + k] = k == 3 ? '\x7f' : '\xf0';
    ++patched;
  }
  ASSERT_EQ(patched, 2);
  spit(src, bytes);

  EngineEnv env{dir.path(), mock.base(), {}};
  auto engine = env.start();
  std::string job = new_job_id();
  engine->send(start_line(job, src, dir / "out.epub"));
  fs::path db = dir / "state.db";
  ASSERT_TRUE(eventually([&] { return job_row(db, job)["status"] == "failed"; })) << job_row(db, job).dump(2);
  std::string error = job_row(db, job)["error"].get<std::string>();
  EXPECT_TRUE(error.starts_with("The book is too large to translate: its contents unpack to ")) << error;
  EXPECT_NE(error.find("more than the 2048 MB a book may hold."), std::string::npos) << error;
  // No model was asked.
  for (const auto& f : fs::recursive_directory_iterator(dir.path())) EXPECT_NE(f.path().filename(), "exchange_log.jsonl");
  EXPECT_FALSE(fs::exists(dir / "out.epub"));
}
