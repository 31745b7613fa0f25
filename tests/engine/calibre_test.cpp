// Calibre libraries through `calibre-list`: a book folder may only be a relative path that stays
// inside the library, and the listing filters, sorts, counts and pages in the database. A book
// opened through `calibre-book` carries the database's metadata, never the file's stale one.
#include <gtest/gtest.h>

#include <fstream>

#include "epub.hpp"
#include "oneshot/import_commands.hpp"
#include "support/calibre_fixture.hpp"
#include "support/epub_fixture.hpp"
#include "support/test_env.hpp"

namespace orvik {
namespace {

namespace fs = std::filesystem;

// Parent folders come first because an output stream creates files but not directories; calling
// this twice for one folder is harmless. The content is a single byte, so these files serve tests
// that look at paths and never open the book.
void touch(const fs::path& p) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << "x";
}

// Keeps the reply's order, so comparing the result with a list checks the sorting as well as the
// filtering.
std::vector<std::string> titles(const Json& reply) {
  std::vector<std::string> out;
  for (const auto& b : reply["books"]) out.push_back(b["title"].get<std::string>());
  return out;
}

TEST(CalibreList, BookFoldersMustStayInsideTheLibrary) {
  test::FakeHome home;
  fs::path lib = home.dir.path() / "Library", outside = home.dir.path() / "Elsewhere";
  // These two files really exist, so an empty path in the reply means that the row was refused,
  // not that nothing was found there.
  touch(outside / "Secret.epub");
  touch(outside / "cover.jpg");
  touch(lib / "A/Good (1)/Good.epub");
  touch(lib / "A/Good (1)/cover.jpg");
  fs::create_directories(lib / "A");
  // As text, A/Linked stays inside the library; only resolving the link shows that it leads to
  // Elsewhere.
  fs::create_directory_symlink(outside, lib / "A/Linked");
  {
    // The block ends the fixture's life before the command reads the library.
    test::CalibreDb db(lib);
    db.add({.title = "Good", .author = "A", .path = "A/Good (1)", .has_cover = true});
    // Each of these would reach the same file outside the library.
    db.add({.title = "Absolute", .author = "B", .path = outside.string(), .file_name = "Secret", .has_cover = true});
    // From Library, one step up and into Elsewhere reaches Secret.epub.
    db.add({.title = "Climbing", .author = "C", .path = "../Elsewhere", .file_name = "Secret", .has_cover = true});
    // The path has no ".." and is relative, so a check of the text alone would let it through.
    db.add({.title = "Linked", .author = "D", .path = "A/Linked", .file_name = "Secret", .has_cover = true});
    // The folder is a good one and it is the file name that climbs: three steps up from A/Good (1)
    // pass A and Library, then go down to Elsewhere/Secret. The row claims no cover, so cover_path
    // is expected empty although that folder holds a cover.jpg.
    db.add({.title = "Named out", .author = "E", .path = "A/Good (1)", .file_name = "../../../Elsewhere/Secret"});
  }
  Json r = engine::calibre_list_command({"--library", lib.string()});
  ASSERT_TRUE(r["ok"].get<bool>()) << r.dump();
  // Refused rows must not be dropped from the listing. The assertion also keeps the loop below
  // from passing on an empty or shortened list.
  ASSERT_EQ(r["books"].size(), 5u);
  for (const auto& b : r["books"]) {
    SCOPED_TRACE(b["title"].get<std::string>());
    if (b["title"] == "Good") {
      EXPECT_EQ(b["file_path"], (lib / "A/Good (1)/Good.epub").string());
      EXPECT_EQ(b["cover_path"], (lib / "A/Good (1)/cover.jpg").string());
    } else {
      // File and chosen format go empty together, so a caller is not offered a format without a
      // file behind it.
      EXPECT_EQ(b["file_path"], "");
      EXPECT_EQ(b["chosen_format"], "");
      EXPECT_EQ(b["cover_path"], "");
      EXPECT_EQ(b["formats"], Json::array({"EPUB"}));  // still listed, as a book that cannot be opened
    }
  }
}

// No book file is created here, as every check rests on the database rows alone. The four books
// differ in author, page count and date added, so each sort has one right order.
TEST(CalibreList, FiltersSortsAndPagesInTheDatabase) {
  test::FakeHome home;
  fs::path lib = home.dir.path() / "Library";
  {
    test::CalibreDb db(lib);
    db.add({.title = "Bell of the Sea", .author = "Ada Moss", .path = "x", .tags = {"fiction", "sea"}, .series = "Tides", .pages = 300, .read = true,
            .added = "2024-03-01"});
    db.add({.title = "Deep Water", .author = "Ben O'Hara", .path = "x", .tags = {"fiction"}, .series = "Tides", .pages = 120, .added = "2024-01-01"});
    db.add({.title = "Stone Roads", .author = "Cy Lamb", .path = "x", .tags = {"history"}, .pages = 900, .read = true, .added = "2024-02-01"});
    // The row without tags, series or page count: it must still be listed and counted, and it
    // shows where a missing page count lands in both length sorts.
    db.add({.title = "Quiet Hills", .author = "Dee Park", .path = "x", .tags = {}, .added = "2024-04-01"});
  }
  // Uses EXPECT rather than ASSERT because the lambda returns a value, and a fatal assertion can
  // only return from a void function.
  auto list = [&](std::vector<std::string> extra) {
    std::vector<std::string> args{"--library", lib.string()};
    args.insert(args.end(), extra.begin(), extra.end());
    Json r = engine::calibre_list_command(args);
    EXPECT_TRUE(r["ok"].get<bool>()) << r.dump();
    return r;
  };
  // The titles are those of the returned page, while matched counts the books that pass the
  // filters before paging. With the series Tides and a limit of 1, one title comes back but
  // matched is 2.
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> titles;
    int matched;
  };
  // Each row is one call on the same library. By author the order is Ada, Ben, Cy, Dee, so offset
  // 1 with limit 2 gives the books of Ben and Cy.
  const Case cases[] = {
      {{}, {"Bell of the Sea", "Deep Water", "Stone Roads", "Quiet Hills"}, 4},  // author A-Z
      {{"--offset", "1", "--limit", "2"}, {"Deep Water", "Stone Roads"}, 4},
      {{"--search", "  SEA   bell "}, {"Bell of the Sea"}, 1},            // every word, in title and tags, any case
      {{"--search", "tides"}, {"Bell of the Sea", "Deep Water"}, 2},       // the series counts
      {{"--search", "o'hara"}, {"Deep Water"}, 1},                         // a quote is only text
      {{"--search", "x') OR 1=1 --"}, {}, 0},
      {{"--tag", "fiction", "--search", "water"}, {"Deep Water"}, 1},
      {{"--top-tag", "fiction", "--tag", "sea"}, {"Bell of the Sea"}, 1},
      {{"--flag", "read"}, {"Bell of the Sea", "Stone Roads"}, 2},
      {{"--flag", "nope"}, {}, 0},
      {{"--series", "Tides", "--limit", "1"}, {"Bell of the Sea"}, 2},
      {{"--sort", "added"}, {"Quiet Hills", "Bell of the Sea", "Stone Roads", "Deep Water"}, 4},
      {{"--sort", "long"}, {"Stone Roads", "Bell of the Sea", "Deep Water", "Quiet Hills"}, 4},  // no count last
      {{"--sort", "short"}, {"Deep Water", "Bell of the Sea", "Stone Roads", "Quiet Hills"}, 4},
  };
  for (const auto& c : cases) {
    // Names the arguments of the failing case, since all the cases share the same assertions.
    SCOPED_TRACE(::testing::PrintToString(c.args));
    Json r = list(c.args);
    EXPECT_EQ(titles(r), c.titles);
    EXPECT_EQ(r["matched"], c.matched);
    // The total is the size of the library, so it stays 4 even where a filter matches nothing.
    EXPECT_EQ(r["total"], 4);
  }

  // The counts beside the page: chips count the books that pass the other filters.
  Json r = list({"--top-tag", "fiction", "--search", "sea"});
  EXPECT_EQ(r["tag_counts"]["sea"]["as_tag"], 1);     // with the top tag kept
  EXPECT_EQ(r["tag_counts"]["fiction"]["as_top"], 1);  // the top tag itself left out
  // Stone Roads has the history tag but fails the search for "sea", so the count falls to 0 while
  // the tag keeps its entry.
  EXPECT_EQ(r["tag_counts"]["history"]["as_top"], 0);
  // Flag counts are not narrowed by the filters: Bell of the Sea and Stone Roads are both read,
  // though only the first passes this search.
  EXPECT_EQ(r["flag_counts"]["read"], 2);
  // Also taken from the whole library, as the 900 pages belong to Stone Roads, which this page
  // does not show.
  EXPECT_EQ(r["max_pages"], 900);
  // Deep Water is the second book of Tides and counts here although the search leaves it out.
  EXPECT_EQ(r["books"][0]["series_count"], 2);
  EXPECT_EQ(r["shelf"]["flat"], true);
  EXPECT_EQ(r["shelf"]["others"], Json::array({"fiction", "history", "sea"}));

  // A malformed number throws instead of coming back as a reply with ok set to false. The second
  // case shows that a number with trailing characters is refused, not read as 2.
  EXPECT_THROW(engine::calibre_list_command({"--library", lib.string(), "--limit", "-1"}), std::runtime_error);
  EXPECT_THROW(engine::calibre_list_command({"--library", lib.string(), "--offset", "2x"}), std::runtime_error);
}

// Two tags that never meet and each cover much of the library make the shelf's top row.
TEST(CalibreList, ShelfOfExclusiveTopTags) {
  test::FakeHome home;
  fs::path lib = home.dir.path() / "Library";
  {
    test::CalibreDb db(lib);
    // Fiction gets 8 of the 12 books, with "a" on the odd ones and "b" on the even ones, 4 each.
    for (int i = 0; i < 8; ++i)
      db.add({.title = "F" + std::to_string(i), .author = "X", .path = "x", .tags = {"fiction", i % 2 ? "a" : "b"}});
    // Nonfiction gets the other 4, split 2 and 2 between "c" and "d". The tags "a" and "b" never
    // meet either and have 4 books each, as many as nonfiction, yet they are expected among the
    // others.
    for (int i = 0; i < 4; ++i)
      db.add({.title = "N" + std::to_string(i), .author = "Y", .path = "x", .tags = {"nonfiction", i % 2 ? "c" : "d"}});
  }
  // A limit of 0 asks for no books but still yields the counts and the shelf, which describe the
  // library and not the page.
  Json r = engine::calibre_list_command({"--library", lib.string(), "--limit", "0"});
  EXPECT_EQ(r["books"].size(), 0u);
  EXPECT_EQ(r["matched"], 12);
  EXPECT_EQ(r["shelf"]["flat"], false);
  EXPECT_EQ(r["shelf"]["top"], Json::array({"fiction", "nonfiction"}));
  EXPECT_EQ(r["shelf"]["others"], Json::array({"a", "b", "c", "d"}));
}

// Keeps the package document's raw text beside the parsed fields, for checks on exact markup such
// as the series entries.
struct Opf {
  std::string title, author, language, raw;
};

// Failures are recorded with EXPECT and an empty Opf is returned, because a function with a return
// value cannot use ASSERT. The caller's comparisons then fail too instead of touching a missing
// book.
Opf opf_of(const fs::path& epub) {
  auto zip = engine::ZipArchive::open(epub);
  EXPECT_TRUE(zip) << (zip ? "" : zip.error());
  if (!zip) return {};
  auto book = engine::read_epub(**zip);
  EXPECT_TRUE(book);
  if (!book) return {};
  return {book->title, book->author, book->language, (*zip)->read(book->opf_path).value_or("")};
}

// Calibre keeps edited metadata in its database and leaves the file as it was added: the copy
// Orvik opens is named, authored and placed in its series by the database, the library's file is
// untouched, and the same pick gives the same bytes (so the same book in Orvik's library).
TEST(CalibreBook, CopiesTheEpubWithTheDatabaseMetadata) {
  test::FakeHome home;
  fs::path lib = home.dir.path() / "Library";
  // The folder and file name here must match the path and file_name of the row added below; the
  // database stores the folder relative to the library.
  fs::path file = lib / "Nobody Here/The Long Test Book 11 (1)/The Long Test Book 11 - Nobody Here.epub";
  fs::create_directories(file.parent_path());
  test::write_small_epub(file);  // its package says "A Small Book", in English, by nobody
  // Taken before any command runs, to compare with the library's file afterwards.
  const std::string before = test::slurp(file);
  std::int64_t id = 0;
  {
    test::CalibreDb db(lib);
    // The language is given as the three-letter "deu" and expected back as "de", both in the reply
    // and in the copy. The accented names check that UTF-8 text passes unchanged from the database
    // into the package.
    id = db.add({.title = "Märchen der Brüder", .author = "Jörg Müller", .path = "Nobody Here/The Long Test Book 11 (1)",
                 .series = "Österreich-Reihe", .file_name = "The Long Test Book 11 - Nobody Here",
                 .more_authors = {"Zoë Štěpánková"}, .series_index = 2, .language = "deu"});
  }
  Json r = engine::calibre_book_command({"--library", lib.string(), "--id", std::to_string(id)});
  ASSERT_TRUE(r["ok"].get<bool>()) << r.dump();
  EXPECT_EQ(r["title"], "Märchen der Brüder");
  EXPECT_EQ(r["authors"], "Jörg Müller & Zoë Štěpánková");
  EXPECT_EQ(r["series"], "Österreich-Reihe");
  EXPECT_EQ(r["language"], "de");
  EXPECT_EQ(r["format"], "EPUB");
  fs::path copy = r["file_path"].get<std::string>();
  // The copy keeps the library's file name but lies outside the library folder.
  EXPECT_EQ(copy.filename(), file.filename());
  EXPECT_FALSE(copy.string().starts_with(lib.string()));
  Opf opf = opf_of(copy);
  EXPECT_EQ(opf.title, "Märchen der Brüder");
  EXPECT_EQ(opf.author, "Jörg Müller & Zoë Štěpánková");
  EXPECT_EQ(opf.language, "de");
  // The series is written twice: as an EPUB 3 collection, whose position refers to it by id, and
  // in Calibre's own meta entries. A whole index is written as 2, without decimals.
  EXPECT_NE(opf.raw.find(R"(<meta property="belongs-to-collection" id="orvik-series">Österreich-Reihe</meta>)"), std::string::npos) << opf.raw;
  EXPECT_NE(opf.raw.find(R"(<meta refines="#orvik-series" property="group-position">2</meta>)"), std::string::npos);
  EXPECT_NE(opf.raw.find(R"(<meta name="calibre:series_index" content="2"/>)"), std::string::npos);
  // The old title must be gone from the whole document, not merely come second to the new one.
  EXPECT_EQ(opf.raw.find("A Small Book"), std::string::npos);
  EXPECT_EQ(test::slurp(file), before);

  Json again = engine::calibre_book_command({"--library", lib.string(), "--id", std::to_string(id)});
  ASSERT_TRUE(again["ok"].get<bool>()) << again.dump();
  // Each call makes its own file, so a second pick does not overwrite the first copy. Equal bytes
  // then show that nothing from the path or the time of the call gets into the book.
  EXPECT_NE(again["file_path"], r["file_path"]);
  EXPECT_EQ(test::slurp(again["file_path"].get<std::string>()), test::slurp(copy));

  // A converted PDF of the book is given the same metadata in place.
  fs::path converted = home.dir.path() / "tmp/converted/source.epub";
  fs::create_directories(converted.parent_path());
  test::write_small_epub(converted);
  Json into = engine::calibre_book_command({"--library", lib.string(), "--id", std::to_string(id), "--into", converted.string()});
  ASSERT_TRUE(into["ok"].get<bool>()) << into.dump();
  EXPECT_EQ(opf_of(converted).title, "Märchen der Brüder");

  // A well-formed id that matches no book is an ordinary reply with ok false, while an id that is
  // not a number throws.
  EXPECT_FALSE(engine::calibre_book_command({"--library", lib.string(), "--id", "999"})["ok"].get<bool>());
  EXPECT_THROW(engine::calibre_book_command({"--library", lib.string(), "--id", "x1"}), std::runtime_error);
}

// The package document keeps what is not Calibre's to say (identifier, an illustrator) and loses
// every refinement of what it replaced.
TEST(CalibreBook, PackageDocumentRewrite) {
  // The first creator has no role and is replaced as an author, together with its file-as entry.
  // The second is marked as illustrator only by a separate meta that refers to c2, so that
  // refinement must be read before deciding which creators to drop.
  const std::string epub3 =
      R"(<?xml version="1.0" encoding="UTF-8"?><package xmlns="http://www.idpf.org/2007/opf" version="3.0" unique-identifier="uid">)"
      R"(<metadata xmlns:dc="http://purl.org/dc/elements/1.1/"><dc:identifier id="uid">urn:x</dc:identifier>)"
      R"(<dc:title id="t">Stale</dc:title><meta refines="#t" property="title-type">main</meta>)"
      R"(<dc:creator id="c1">Nobody Here</dc:creator><meta refines="#c1" property="file-as">Here, Nobody</meta>)"
      R"(<dc:creator id="c2">Ina Ink</dc:creator><meta refines="#c2" property="role" scheme="marc:relators">ill</meta>)"
      R"(<dc:language>en</dc:language><meta property="belongs-to-collection" id="old">Old Series</meta>)"
      R"(<meta refines="#old" property="group-position">9</meta><meta property="dcterms:modified">2024-01-01T00:00:00Z</meta>)"
      R"(</metadata><manifest/><spine/></package>)";
  // The title holds characters that must be escaped in XML, and the index is a fraction, so 1.5
  // has to survive unrounded.
  engine::CalibreMetadata m{.title = "Neu & <Echt>", .authors = {"A. Autor", "B. Autorin"}, .series = "Reihe", .series_index = 1.5, .language = "de"};
  auto out = engine::opf_with_calibre_metadata(epub3, m);
  ASSERT_TRUE(out);
  for (const char* gone : {"Stale", "title-type", "Nobody Here", "file-as", "Old Series", ">9<", ">en<"})
    EXPECT_EQ(out->find(gone), std::string::npos) << gone << " in " << *out;
  // The two new creators are searched for as one string, which fixes their order and shows that
  // nothing stands between them.
  for (const char* kept : {"urn:x", "Ina Ink", R"(property="role" scheme="marc:relators">ill<)", "dcterms:modified",
                           "<dc:title>Neu &amp; &lt;Echt&gt;</dc:title>", "<dc:creator>A. Autor</dc:creator><dc:creator>B. Autorin</dc:creator>",
                           "<dc:language>de</dc:language>", R"(property="group-position">1.5<)"})
    EXPECT_NE(out->find(kept), std::string::npos) << kept << " not in " << *out;

  // EPUB 2: authors by role, the series in Calibre's own metas; no language given keeps the file's.
  const std::string epub2 =
      R"(<package xmlns="http://www.idpf.org/2007/opf" xmlns:opf="http://www.idpf.org/2007/opf" version="2.0"><metadata xmlns:dc="http://purl.org/dc/elements/1.1/">)"
      R"(<dc:title>Stale</dc:title><dc:creator opf:role="aut">Nobody</dc:creator><dc:creator opf:role="edt">Ed</dc:creator>)"
      R"(<dc:language>fr</dc:language><meta name="calibre:series" content="Old"/></metadata><manifest/><spine/></package>)";
  // In this version the role is an attribute on the creator itself: "aut" is replaced and "edt"
  // stays.
  auto out2 = engine::opf_with_calibre_metadata(epub2, {.title = "T", .authors = {"A"}, .series = "S", .series_index = 3, .language = ""});
  ASSERT_TRUE(out2);
  for (const char* kept : {R"(<dc:creator opf:role="aut">A</dc:creator>)", R"(opf:role="edt">Ed<)", "<dc:language>fr</dc:language>",
                           R"(<meta name="calibre:series" content="S"/><meta name="calibre:series_index" content="3"/>)"})
    EXPECT_NE(out2->find(kept), std::string::npos) << kept << " not in " << *out2;
  EXPECT_EQ(out2->find("Nobody"), std::string::npos);
  // The collection property belongs to EPUB 3, so it must not appear in a version 2 package.
  EXPECT_EQ(out2->find("belongs-to-collection"), std::string::npos);
  // The metadata element is never closed. The result is then empty, with no half-rewritten
  // document and no exception.
  EXPECT_FALSE(engine::opf_with_calibre_metadata("<package><metadata>", m));
}

}  // namespace
}  // namespace orvik
