// The in-process EPUB readers on small archives built here: language, statistics, chapter
// pictures, picture files, and the archive rules they share (exact names, capped reads that stop
// at the recorded size, the CRC-32 check).
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "epub/archive.hpp"
#include "epub/readers.hpp"
#include "import/book_opening.hpp"
#include "support/command_call.hpp"
#include "support/test_env.hpp"
#include "support/zip_builder.hpp"

namespace orvik {
namespace {

using test::ZipEntry;
namespace fs = std::filesystem;

// The rootfile lookup needs double quotes and no blanks around the equals sign; WholeBook shows
// other spellings failing. An archive using this must store its package document as exactly
// OEBPS/content.opf.
const std::string kContainer =
    "<?xml version=\"1.0\"?><container><rootfiles><rootfile full-path=\"OEBPS/content.opf\" "
    "media-type=\"application/oebps-package+xml\"/></rootfiles></container>";

// The metadata goes in unescaped, so a case can pass broken, repeated or wrongly prefixed elements
// and have them reach the reader as written.
std::string opf_with(const std::string& metadata) {
  return "<?xml version=\"1.0\"?><package xmlns=\"http://www.idpf.org/2007/opf\"><metadata "
         "xmlns:dc=\"http://purl.org/dc/elements/1.1/\">" + metadata + "</metadata></package>";
}

// The part before the first hyphen picks the language in any letter case, and an underscore does
// not split: en-US gives English, en_US nothing. Chinese also compares a following part as a
// whole, so zh-TW is Traditional while zh-TWX falls back to Simplified.
TEST(EpubLanguage, DisplayNames) {
  struct Case {
    const char* tag;
    std::optional<std::string> name;
  } cases[] = {
      {"en-US", "English"}, {"EN", "English"}, {"en", "English"}, {"pt-BR", "Portuguese"},
      {"zh-TW", "Mandarin (Traditional)"}, {"zh-Hant", "Mandarin (Traditional)"}, {"zh-hant-HK", "Mandarin (Traditional)"},
      {"zh", "Mandarin (Simplified)"}, {"zh-CN", "Mandarin (Simplified)"}, {"zh-Hans", "Mandarin (Simplified)"},
      {"zh-TWX", "Mandarin (Simplified)"}, {"nb", "Norwegian"},
      {"nn-NO", "Norwegian"}, {"da", "Danish"}, {"eng", std::nullopt}, {"en_US", std::nullopt},
      {"fa", std::nullopt}, {"", std::nullopt}, {"-en", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(epub::language_display_name(c.tag), c.name) << c.tag;
}

// The dc prefix is matched literally and by case, and the first element decides even if another
// follows. Its text comes back trimmed, with U+3000 counted as blank; an unclosed element gives
// nothing.
TEST(EpubLanguage, PackageDocumentTag) {
  struct Case {
    std::string opf;
    std::optional<std::string> tag;
  } cases[] = {
      {opf_with("<dc:language>fr</dc:language>"), "fr"},
      {opf_with("<dc:language id=\"l\" xml:lang=\"x\">\n  de-AT \n</dc:language>"), "de-AT"},
      {opf_with("<dc:language> \u3000 </dc:language>"), std::nullopt},
      {opf_with("<dc:language>xx</dc:language><dc:language>en</dc:language>"), "xx"},
      {opf_with("<DC:language>en</DC:language>"), std::nullopt},
      {opf_with("<language>en</language>"), std::nullopt},
      {opf_with("<opf:language>en</opf:language>"), std::nullopt},
      {"<dc:language", std::nullopt},
      {"<dc:language>en", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(epub::read_opf_language(c.opf), c.tag) << c.opf;
}

// Follows the chain from container.xml through the first rootfile to the display name. A book that
// declares no language is a success holding an empty optional, which callers must tell apart from
// a failure.
TEST(EpubLanguage, WholeBook) {
  test::TempDir dir;
  struct Case {
    const char* what;
    std::vector<ZipEntry> entries;
    Result<std::optional<std::string>> want;
  };
  // The byte FF never occurs in UTF-8, so the first byte is enough to have the document refused.
  std::string utf16_opf = "\xFF\xFE<\0?\0x\0m\0l\0";
  std::vector<Case> cases = {
      {"declared", {{"META-INF/container.xml", kContainer}, {"OEBPS/content.opf", opf_with("<dc:language>ru</dc:language>")}},
       std::optional<std::string>("Russian")},
      {"undeclared", {{"META-INF/container.xml", kContainer}, {"OEBPS/content.opf", opf_with("")}},
       std::optional<std::string>()},
      {"lower-case container name", {{"meta-inf/container.xml", kContainer}},
       fail("META-INF/container.xml not found")},
      {"single quotes",
       {{"META-INF/container.xml", "<rootfile full-path='OEBPS/content.opf'/>"}},
       fail("rootfile not found in container.xml")},
      {"spaces around =",
       {{"META-INF/container.xml", "<rootfile full-path = \"OEBPS/content.opf\"/>"}},
       fail("rootfile not found in container.xml")},
      {"unclosed value", {{"META-INF/container.xml", "<rootfile full-path=\"OEBPS/content.opf"}},
       fail("rootfile not found in container.xml")},
      {"first rootfile wins",
       {{"META-INF/container.xml", "<rootfile full-path=\"a.opf\"/><rootfile full-path=\"OEBPS/content.opf\"/>"},
        {"OEBPS/content.opf", opf_with("<dc:language>en</dc:language>")}},
       fail("cannot open OPF at a.opf: no such entry")},
      {"package document in UTF-16",
       {{"META-INF/container.xml", kContainer}, {"OEBPS/content.opf", utf16_opf}},
       fail("cannot read OPF: OEBPS/content.opf is not valid UTF-8")},
  };
  // The cases share one path, so write_zip has to replace the earlier archive: a container.xml
  // left from the case before would hide the lower-case failure.
  for (const auto& c : cases) {
    fs::path p = dir / "book.epub";
    test::write_zip(p, c.entries);
    EXPECT_EQ(epub::detect_epub_language(p), c.want) << c.what;
  }
}

TEST(EpubArchive, DamagedFilesAndEntries) {
  test::TempDir dir;
  fs::path text = dir / "notes.txt";
  test::write_bytes(text, "just some notes\n");
  auto r = epub::detect_epub_language(text);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("not a valid ZIP/EPUB: ")) << r.error();
  auto s = epub::count_content_documents(dir / "missing.epub");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error(), "cannot open EPUB: No such file or directory");

  // A flipped byte in a stored entry: the CRC-32 check refuses it.
  fs::path p = dir / "crc.epub";
  // The true stores both entries uncompressed, which lets the XML be found in the raw bytes of the
  // archive.
  test::write_zip(p, {{"META-INF/container.xml", kContainer, true},
                      {"OEBPS/content.opf", opf_with("<dc:language>en</dc:language>"), true}});
  std::string b = test::read_bytes(p);
  // The opening tag is 13 characters long, so this hits the e of en. The length stays the same and
  // En would still name English, so it takes the checksum to notice the change.
  b[b.find("<dc:language>en") + 13] = 'E';
  test::write_bytes(p, b);
  r = epub::detect_epub_language(p);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "cannot read OPF: CRC-32 mismatch in OEBPS/content.opf");

  // An entry whose data is longer than its recorded size is never read past that size.
  fs::path big = dir / "big.epub";
  std::string payload(100000, 'a');
  test::write_zip(big, {{"META-INF/container.xml", kContainer}, {"OEBPS/content.opf", payload}});
  // Only the recorded size changes; the entry still unpacks to 100000 bytes. It opens normally and
  // reports 10, and the read then fails instead of returning the first ten bytes.
  test::set_recorded_size(big, "OEBPS/content.opf", 10);
  auto zip = epub::Archive::open(big);
  ASSERT_TRUE(zip);
  auto e = zip->open_entry(*zip->find("OEBPS/content.opf"));
  ASSERT_TRUE(e);
  EXPECT_EQ(e->info().size, 10u);
  auto read = epub::read_entry(*e, epub::kDocumentCap);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error(), "entry OEBPS/content.opf is longer than its recorded size");

  // A recorded size above the cap is refused before anything is read.
  test::set_recorded_size(big, "OEBPS/content.opf", (16u << 20) + 1);
  // The recorded size is now 16777217, one above the cap, while the data is still 100000 bytes, so
  // the refusal rests on the recorded number. The cap applies in read_entry, so open_entry still
  // succeeds.
  zip = epub::Archive::open(big);
  ASSERT_TRUE(zip);
  e = zip->open_entry(*zip->find("OEBPS/content.opf"));
  ASSERT_TRUE(e);
  read = epub::read_entry(*e, epub::kDocumentCap);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error(), "entry OEBPS/content.opf is larger than 16777216 bytes");
}

TEST(EpubStats, CountsContentDocumentsFromTheDirectory) {
  test::TempDir dir;
  fs::path p = dir / "book.epub";
  std::string ch1(1234, 'x'), nav(321, 'y');
  test::write_zip(p, {{"OEBPS/Text/ch1.XHTML", ch1}, {"OEBPS/toc.ncx", "ncx"}, {"OEBPS/content.opf", "opf"},
                      {"META-INF/container.xml", kContainer}, {"OEBPS/nav.htm", nav}});
  auto s = epub::count_content_documents(p);
  ASSERT_TRUE(s) << s.error();
  EXPECT_EQ(s->chapter_count, 2u);
  EXPECT_EQ(s->total_chapter_chars, 1234u + 321u);

  fs::path enc = dir / "enc.epub";
  // The fourth field is the password. The locked entry is a picture that would not be counted
  // anyway, yet it fails the whole count, with its zero-based position in the error.
  if (!test::write_zip(enc, {{"a.xhtml", "a"}, {"b.png", "png", false, "secret"}, {"c.xhtml", "c"}}))
    GTEST_SKIP() << "libzip without encryption support";
  s = epub::count_content_documents(enc);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error(), "ZIP read error at index 1: entry b.png is encrypted");
}

// Fourteen names are asked for: five come back, eight are counted as skipped, and the repeated
// OEBPS/img/a.png is dropped without counting as either.
TEST(ChapterImages, LimitsAndSkips) {
  test::TempDir dir;
  fs::path p = dir / "book.epub";
  std::string png = "\x89PNG\r\n\x1a\nrest";
  // The limit for one picture is inclusive: 4194304 bytes pass and 4194305 do not.
  std::string max(4u << 20, 'm'), over((4u << 20) + 1, 'o');
  // The top-level a.png and a..b.png really are in the archive, so the names with two dots are
  // skipped for their spelling, not because nothing is there.
  test::write_zip(p, {{"OEBPS/img/a.png", png}, {"a.png", png}, {"OEBPS/img/a..b.png", png}, {"OEBPS/img/zero.gif", ""},
                      {"OEBPS/img/max.jpg", max}, {"OEBPS/img/over.jpg", over}, {"OEBPS/ch1.xhtml", "<html/>"},
                      {"OEBPS/img/p.avif", png}, {"OEBPS/img/s.svg", "<svg/>"}});
  auto r = epub::collect_chapter_images(
      p, {"OEBPS/img/a.png", "OEBPS/img/a.png", "../a.png", "OEBPS/../a.png", "OEBPS/img/a..b.png", "/OEBPS/img/a.png",
          "oebps/img/a.png", "OEBPS/img/zero.gif", "OEBPS/img/max.jpg", "OEBPS/img/over.jpg", "OEBPS/ch1.xhtml",
          "OEBPS/img/p.avif", "OEBPS/img/s.svg", "OEBPS/img/missing.png"});
  ASSERT_TRUE(r) << r.error();
  // The count is checked on the list because the map would fold repeats together. An absent name
  // yields an empty string here, so a missing picture fails its expectation instead of throwing.
  std::map<std::string, std::string> got(r->images.begin(), r->images.end());
  EXPECT_EQ(r->images.size(), 5u);
  EXPECT_EQ(got["OEBPS/img/a.png"], "data:image/png;base64," + epub::base64_encode(png));
  EXPECT_TRUE(got["OEBPS/img/max.jpg"].starts_with("data:image/jpeg;base64,"));
  // The entry is not checked for being a picture; an extension without a type of its own is
  // labelled image/jpeg.
  EXPECT_TRUE(got["OEBPS/ch1.xhtml"].starts_with("data:image/jpeg;base64,"));
  EXPECT_TRUE(got["OEBPS/img/p.avif"].starts_with("data:image/jpeg;base64,"));
  EXPECT_EQ(got["OEBPS/img/s.svg"], "data:image/svg+xml;base64,PHN2Zy8+");
  // ../a.png, OEBPS/../a.png, a..b, /OEBPS…, the case-folded name, zero, over, missing.
  EXPECT_EQ(r->skipped, 8u);

  auto missing = epub::collect_chapter_images(dir / "none.epub", {"a.png"});
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().starts_with("cannot open the book: "));
}

// Each picture is exactly at the limit for one, so only the chapter's limit can turn one away.
// Eight make 8 × 4194304 = 33554432 bytes and are taken in the order asked for; the ninth is
// skipped.
TEST(ChapterImages, BudgetOfOneChapter) {
  test::TempDir dir;
  fs::path p = dir / "book.epub";
  std::vector<ZipEntry> entries;
  std::vector<std::string> hrefs;
  for (int i = 0; i < 9; ++i) {
    entries.push_back({fmt::format("i/{}.jpg", i), std::string(4u << 20, static_cast<char>('a' + i))});
    hrefs.push_back(entries.back().name);
  }
  test::write_zip(p, entries);
  auto r = epub::collect_chapter_images(p, hrefs);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->images.size(), 8u);
  EXPECT_EQ(r->skipped, 1u);
  EXPECT_EQ(r->images.back().first, "i/7.jpg");
}

TEST(Pictures, TypesExtensionsSignatures) {
  struct Mime {
    const char* name;
    const char* mime;
  } mimes[] = {{"a.PNG", "image/png"}, {"a.gif", "image/gif"}, {"a.svg", "image/svg+xml"}, {"a.webp", "image/webp"},
               {"a.bmp", "image/bmp"}, {"a.tif", "image/tiff"}, {"a.TIFF", "image/tiff"}, {"a.jpg", "image/jpeg"},
               {"a.avif", "image/jpeg"}, {"", "image/jpeg"}, {"a.xhtml", "image/jpeg"}};
  for (const auto& m : mimes) EXPECT_EQ(epub::image_mime_type(m.name), m.mime) << m.name;
  // A bare .png counts, although std::filesystem's extension() sees no extension in such a name,
  // so the two are not interchangeable.
  for (const char* yes : {"/x/a.png", "/x/a.JPEG", "/x/a.avif", "/x/b.tiff", ".png"}) EXPECT_TRUE(epub::has_picture_extension(yes)) << yes;
  for (const char* no : {"/x/a.txt", "png", ".pn", "/x/a.pngx"}) EXPECT_FALSE(epub::has_picture_extension(no)) << no;
  using namespace std::string_literals;
  // The s suffix keeps the zero bytes, which would end a plain C string early. The AVIF sample is
  // split in two literals because the f of ftyp would otherwise be read as another hex digit of
  // the escape before it.
  for (const std::string& yes : {"\x89PNG\r\n\x1a\n"s, "\xFF\xD8\xFF"s, "GIF89a"s, "BM"s, "II\x2A\x00"s, "MM\x00\x2A"s,
                                 "RIFF\0\0\0\0WEBP"s, "\0\0\0\x20" "ftypavif"s, " \n\t<svg>"s, "<!-- c --><svg/>"s, "<?xml"s})
    EXPECT_TRUE(epub::looks_like_picture(yes)) << yes;
  // These are near misses: the PNG signature lacks its last byte, and a byte order mark before the
  // svg element is not passed over as blanks are.
  for (const std::string& no : {"\x89PNG\r\n\x1a"s, "GIF90a"s, "RIFF\0\0\0\0WAVE"s, "\xEF\xBB\xBF<svg/>"s, "hello"s, ""s})
    EXPECT_FALSE(epub::looks_like_picture(no)) << no;
  EXPECT_EQ(epub::base64_encode(""), "");
  EXPECT_EQ(epub::base64_encode("f"), "Zg==");
  EXPECT_EQ(epub::base64_encode("fo"), "Zm8=");
  EXPECT_EQ(epub::base64_encode("foo"), "Zm9v");
  // The bits 11111011 11111111 split into 62, 63 and 60, which are +, / and 8, and one = fills up
  // the group.
  EXPECT_EQ(epub::base64_encode("\xfb\xff"), "+/8=");
}

TEST(Pictures, PictureFiles) {
  test::TempDir dir;
  std::string png = "\x89PNG\r\n\x1a\n....";
  test::write_bytes(dir / "photo.JPG", png);
  test::write_bytes(dir / "picture.png", "not a picture");
  // The two signature bytes count towards the size, so this file is exactly 4194304 bytes and
  // over.bmp is one byte longer.
  test::write_bytes(dir / "max.bmp", "BM" + std::string((4u << 20) - 2, 'x'));
  test::write_bytes(dir / "over.bmp", "BM" + std::string((4u << 20) - 1, 'x'));
  test::write_bytes(dir / "notes.txt", "text");
  auto call = [&](const std::string& name) { return import::read_picture_data_url((dir / name).string()); };
  auto r = call("photo.JPG");
  ASSERT_TRUE(r) << r.error();
  // The type follows the name while the picture check follows the content, so PNG bytes in
  // photo.JPG are accepted and labelled image/jpeg.
  EXPECT_EQ((*r)["data_url"], "data:image/jpeg;base64," + epub::base64_encode(png));
  EXPECT_EQ((*r)["name"], "photo.JPG");
  EXPECT_EQ(call("picture.png"), Result<Json>(fail("that file is not a picture")));
  EXPECT_EQ(call("notes.txt"), Result<Json>(fail("that file is not a picture")));
  EXPECT_TRUE(call("max.bmp"));
  EXPECT_EQ(call("over.bmp"), Result<Json>(fail("that picture is too large to include")));
  EXPECT_EQ(call("gone.png"), Result<Json>(fail("cannot read that picture: No such file or directory")));
  EXPECT_EQ(import::read_picture_data_url("rel/a.png"), Result<Json>(fail("not an absolute path: rel/a.png")));
}

TEST(BookOpeningCommands, ArgumentRules) {
  test::TempDir dir;
  test::ScopedEnv db("ORVIK_STATE_DB", (dir / "state.db").string());
  EXPECT_EQ(import::read_epub_stats("book.epub"), Result<Json>(fail("not an absolute path: book.epub")));
  EXPECT_EQ(test::wait_task(import::assess_epub("", std::nullopt)), Result<Json>(fail("not an absolute path: ")));
  // A valid id here has twelve characters with its letters in lower case; these have capitals,
  // eleven characters, thirteen and none.
  for (const char* bad : {"ABCDEF012345", "abcdef01234", "abcdef0123456", ""}) {
    EXPECT_EQ(test::wait_task(import::assess_book(bad, std::nullopt)), Result<Json>(fail(fmt::format("invalid epub_id: {}", bad))));
    EXPECT_EQ(import::read_chapter_images("", bad, {}), Result<Json>(fail(fmt::format("invalid epub_id: {}", bad))));
  }
  EXPECT_EQ(test::wait_task(import::assess_book("abcdef012345", std::nullopt)),
            Result<Json>(fail("source.epub not found for abcdef012345")));
  // A folder passed in is checked, and /etc is refused even though no picture is asked for. With
  // an empty folder the call gets as far as opening the book of that id.
  EXPECT_EQ(import::read_chapter_images("/etc", "abcdef012345", {}), Result<Json>(fail("not a folder Orvik may read")));
  auto images = import::read_chapter_images("", "abcdef012345", {"a.png"});
  ASSERT_FALSE(images);
  EXPECT_TRUE(images.error().starts_with("cannot open the book: "));

  // Building the run needs neither engine nor book. Leaving the choice open means the same as
  // true; an explicit false adds the flag.
  EXPECT_EQ(import::assess_run("/b.epub", std::nullopt).args, (std::vector<std::string>{"/b.epub"}));
  EXPECT_EQ(import::assess_run("/b.epub", true).args, (std::vector<std::string>{"/b.epub"}));
  EXPECT_EQ(import::assess_run("/b.epub", false).args, (std::vector<std::string>{"/b.epub", "--no-skip-boilerplate"}));
  EXPECT_EQ(import::assess_run("/b.epub", false).subcommand, "assess");
  EXPECT_FALSE(import::assess_run("/b.epub", false).with_keys);
}

}  // namespace
}  // namespace orvik
