/*
 * Exercises the output path checks, the default save path and is_conversion_folder against a
 * throwaway home on the real disk. The fixture makes the usual user folders, two folders under the
 * local data folder and one folder outside the home; some tests then reshape this with symlinks,
 * files or an XDG user-dirs file before asking for a verdict. Expected paths are built from
 * canonical folders because accepted paths come back resolved.
 */
#include <gtest/gtest.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include "db/paths.hpp"
#include "platform/folders.hpp"
#include "support/test_env.hpp"

using namespace orvik;
using namespace orvik::db;
namespace fs = std::filesystem;

namespace {
// Members are built in the order they are declared, and h reads home. With elsewhere below home,
// the folder would land inside the fake home and the rows that need an outside folder would test
// nothing.
struct OutputPaths : testing::Test {
  test::TempDir elsewhere;  // made before the fake home moves TMPDIR: outside the home folder
  test::FakeHome home;
  fs::path h = fs::canonical(home.dir.path());
  void SetUp() override {
    // The folder named other shows that the refusal covers neighbours of the application's own
    // folder as well, although the message speaks only of the app data directory.
    for (const char* d : {"Downloads", "Desktop", ".local/share/Orvik", ".local/share/other", "Documents/sub"})
      fs::create_directories(h / d);
    test::spit(home.app_data() / "api_keys.json", "{}");
  }
};
}  // namespace

TEST_F(OutputPaths, OneRowPerRule) {
  struct Case {
    std::string raw;
    std::string expected;  // "=" + path on success, else the message
  };
  const std::string e = fs::canonical(elsewhere.path()).string();
  // The longest name whose temporary names still fit the folder, and one byte more.
  const std::size_t fits = static_cast<std::size_t>(::pathconf((h / "Downloads").c_str(), _PC_NAME_MAX)) - kOutputTempNameExtra;
  // Both names include the 5 bytes of .epub. Where a folder allows 255 bytes and the temporary
  // name adds 15, fits is 240: longest is 235 letters plus .epub, and too_long has 241 bytes.
  const std::string longest = std::string(fits - 5, 'n') + ".epub", too_long = "n" + longest;
  // The row with a NUL byte expects error 22 for the parent folder: the path must not be cut at
  // the NUL and accepted as Downloads/out.epub.
  const Case cases[] = {
      {"book.epub", "output_path must be absolute: book.epub"},
      {"", "output_path must be absolute: "},
      {"/", "output_path has no parent dir: /"},
      {(h / "Documents/missing/x.epub").string(),
       "output_path parent dir not accessible (" + (h / "Documents/missing").string() +
           "): No such file or directory (os error 2)"},
      {(h / "Documents/sub/..").string(), "output_path has no filename: " + (h / "Documents/sub/..").string()},
      {(h / "Documents/sub/").string(), "output_path has no filename: " + (h / "Documents/sub/").string()},
      {(h / ".local/share/Orvik/out.epub").string(),
       "output_path must not be inside the app data directory (that's internal state, not user output): " +
           (h / ".local/share/Orvik/out.epub").string()},
      {(h / ".local/share/other/out.epub").string(),
       "output_path must not be inside the app data directory (that's internal state, not user output): " +
           (h / ".local/share/other/out.epub").string()},
      {e + "/out.epub", "output_path must live under Downloads, Documents, Desktop, or the home directory: " + e +
                            "/out.epub"},
      {(h / "Downloads/out.epub").string() + std::string(1, '\0') + "/../x",
       "output_path parent dir not accessible (" + (h / "Downloads/out.epub").string() + std::string(1, '\0') +
           "/..): Invalid argument (os error 22)"},
      {(h / "Downloads" / too_long).string(),
       fmt::format("output_path file name is too long: {} bytes, and a name in this folder may have at most {} (the "
                   "book is first written under a temporary name 15 bytes longer). Choose a shorter name: {}",
                   fits + 1, fits, too_long)},
      {(h / "Downloads" / longest).string(), "=" + (h / "Downloads" / longest).string()},
      {(h / "Downloads/out.epub").string(), "=" + (h / "Downloads/out.epub").string()},
      {(h / "Documents/sub/./out.epub").string(), "=" + (h / "Documents/sub/out.epub").string()},
      {(h / "out.epub").string(), "=" + (h / "out.epub").string()},
  };
  for (const auto& c : cases) {
    auto r = validate_output_path(c.raw);
    // The leading = keeps a returned path from being mistaken for a message, so one comparison
    // covers both outcomes.
    EXPECT_EQ(r ? "=" + r->string() : r.error(), c.expected) << c.raw;
  }
}

// The outside folder is refused in OneRowPerRule; here it is accepted because Documents itself
// leads there. The result names the real target, not the way through the link.
TEST_F(OutputPaths, SymlinkedDocumentsFolderIsFollowed) {
  fs::path target = fs::canonical(elsewhere.path());
  fs::remove_all(h / "Documents");
  fs::create_directory_symlink(target, h / "Documents");
  auto r = validate_output_path((h / "Documents/book.epub").string());
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, target / "book.epub");
  // A Documents folder that leads into the local data folder does not make that folder writable.
  fs::remove(h / "Documents");
  fs::create_directory_symlink(h / ".local/share/Orvik", h / "Documents");
  auto inside = validate_output_path((h / "Documents/book.epub").string());
  ASSERT_FALSE(inside);
  // With position 0, rfind can match only at the very start, so this is a prefix test that leaves
  // out the path at the end of the message.
  EXPECT_EQ(inside.error().rfind("output_path must not be inside the app data directory", 0), 0u);
}

// The outside folder becomes an allowed place through the configuration file alone, without any
// symlink in the home.
TEST_F(OutputPaths, UserDirsFileMovesDocuments) {
  fs::path target = fs::canonical(elsewhere.path());
  test::spit(h / ".config/user-dirs.dirs", "XDG_DOCUMENTS_DIR=\"" + target.string() + "\"\n");
  EXPECT_TRUE(validate_output_path((target / "x.epub").string()));
}

TEST_F(OutputPaths, SymlinkAtTheFileNameIsRefused) {
  // Downloads is an allowed folder, so checking the parent alone would let this link through to a
  // file in the data folder.
  fs::create_symlink(home.app_data() / "api_keys.json", h / "Downloads/book.epub");
  // Nothing exists at the target, so a test that follows the link would take the name for free;
  // the link itself has to be looked at.
  fs::create_symlink(h / "Downloads/nothing-here", h / "Downloads/dangling.epub");
  for (const char* name : {"book.epub", "dangling.epub"}) {
    std::string raw = (h / "Downloads" / name).string();
    auto r = validate_output_path(raw);
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(r.error(), "output_path must not be a symbolic link: " + raw);
  }
  // An existing regular file may be replaced.
  test::spit(h / "Downloads/plain.epub", "old");
  EXPECT_TRUE(validate_output_path((h / "Downloads/plain.epub").string()));
}

TEST_F(OutputPaths, OptionalPath) {
  EXPECT_EQ(validate_optional_output_path(std::nullopt).value(), std::nullopt);
  // An empty string is a given path and fails like one; only nullopt means that no path was asked
  // for.
  EXPECT_EQ(validate_optional_output_path(std::string()).error(), "output_path must be absolute: ");
  EXPECT_EQ(validate_optional_output_path((h / "Desktop/a.epub").string()).value(), (h / "Desktop/a.epub").string());
}

// The save dialog's first offer: beside the first given file the check accepts, else Downloads,
// else home; a book's own folder in the library (the app data folder) is never offered.
TEST_F(OutputPaths, DefaultSavePathIsOneTheCheckAccepts) {
  const fs::path book = h / ".local/share/Orvik/0123456789ab/The Book (Polished).epub";
  const fs::path saved = h / "Documents/sub/The Book (French).epub";
  const fs::path elsewhere_file = fs::canonical(elsewhere.path()) / "x.epub";
  struct Case {
    std::vector<std::string> near;
    fs::path expected;
  };
  // Neither book nor saved exists as a file; their folders decide. In the first row book is passed
  // over and the folder of saved wins. In the third a missing folder, a place outside the home and
  // an empty string are all passed over, which leaves Downloads.
  const Case cases[] = {
      {{book.string(), saved.string()}, h / "Documents/sub/b.epub"},
      {{book.string()}, h / "Downloads/b.epub"},
      {{(h / "Documents/gone/x.epub").string(), elsewhere_file.string(), ""}, h / "Downloads/b.epub"},
      {{}, h / "Downloads/b.epub"},
  };
  // Only the parent is made canonical, because b.epub does not exist and fs::canonical fails on a
  // missing path.
  auto offered = [](const std::vector<std::string>& near) {
    fs::path p = default_save_path(near, "b.epub");
    return fs::canonical(p.parent_path()) / p.filename();
  };
  for (const auto& c : cases) EXPECT_EQ(offered(c.near), c.expected) << c.near.size();
  // fs::remove takes away an empty folder only, so this works as long as nothing above has written
  // into Downloads.
  fs::remove(h / "Downloads");
  EXPECT_EQ(offered({book.string()}), h / "b.epub");
}

// In this table a folder qualifies when it holds source.epub as a regular file and lies at any
// depth below the private temporary root, or exactly one level below clippings or bound in the
// library.
TEST(ConversionFolder, Table) {
  test::FakeHome home;
  fs::path lib = home.dir.path() / "lib";
  test::ScopedEnv db("ORVIK_STATE_DB", (lib / "state.db").string());
  auto priv = platform::private_temp_root();
  ASSERT_TRUE(priv) << priv.error();
  test::TempDir outside;
  // Writes the file as a side effect, so building the table of cases also builds the folders on
  // disk.
  auto book = [](const fs::path& folder) {
    test::spit(folder / "source.epub", "PK");
    return folder.string();
  };
  struct Case {
    std::string folder;
    bool expected;
  };
  fs::create_directories(lib / "clippings/dir-epub/source.epub");
  fs::create_directories(lib / "bound");
  fs::create_directory_symlink(outside.path(), lib / "clippings/link");
  // The linked folder gets a proper source.epub, so its refusal can only come from where it lies.
  book(outside.path());
  test::spit(home.dir.path() / "real.epub", "PK");
  fs::create_directories(lib / "clippings/linked");
  fs::create_symlink(home.dir.path() / "real.epub", lib / "clippings/linked/source.epub");
  const Case cases[] = {
      {book(*priv / "conv"), true},
      {book(*priv / "a/b/c"), true},
      {book(home.dir.path() / "tmp/shared-conv"), false},  // the shared temporary folder is not ours
      {book(lib / "clippings/article"), true},
      {book(lib / "clippings/article/deeper"), false},
      {book(lib / "bound/pile"), true},
      {book(lib / "abcdefabcdef"), false},  // a book folder of the library
      {(lib / "clippings/empty").string(), false},
      {(lib / "clippings/dir-epub").string(), false},  // source.epub is a folder
      {(lib / "clippings/linked").string(), true},    // a link to a regular file counts
      {(lib / "clippings/link").string(), false},     // resolves outside the library
      {"", false},
      {(*priv / "conv").string() + std::string(1, '\0') + "x", false},
  };
  // The rows hold plain strings, so this folder may be made after the table, but it must exist
  // before the loop: the case is a folder without source.epub, not a missing folder.
  fs::create_directories(lib / "clippings/empty");
  for (const auto& c : cases) EXPECT_EQ(is_conversion_folder(c.folder), c.expected) << c.folder;

  // A private root that others can enter is not trusted.
  ::chmod(priv->c_str(), 0755);
  EXPECT_FALSE(is_conversion_folder((*priv / "conv").string()));
  ::chmod(priv->c_str(), 0700);
  // The same folder qualifies again once the mode is back, so the mode alone caused the refusal
  // and the answer is worked out anew on each of these calls.
  EXPECT_TRUE(is_conversion_folder((*priv / "conv").string()));
  // No library root: nothing qualifies.
  test::ScopedEnv none("ORVIK_STATE_DB", "");
  EXPECT_FALSE(is_conversion_folder((*priv / "conv").string()));
}
