// The import commands through the headless app and the real engine: a PDF converted with its
// progress on a channel (and stopped by dropping the channel), Kobo copies made once and reused,
// Calibre covers kept inside their library, web articles over loopback, and the pile's staged
// files gone after every run.
#if __has_include("support/headless_app.hpp")
#include <gtest/gtest.h>

#include <thread>

#include "support/book_fixture.hpp"
#include "support/fake_http.hpp"
#include "support/headless_app.hpp"
#include "support/pdf_fixture.hpp"
#include "support/zip_builder.hpp"

namespace orvik {
namespace {

namespace fs = std::filesystem;

// Covers three outcomes of convert_pdf: a finished conversion, a refused mode and a stopped run. A
// refusal or a stop comes back as the command's error, while the outcome of a finished run is read
// from the answer's own "ok" member.
TEST(ImportApp, PdfConversionStreamsProgressAndCanBeStopped) {
  test::HeadlessApp app;
  fs::path pdf = app.home() / "book.pdf";
  test::write_bytes(pdf, test::make_pdf(test::sample_pdf_book(3, 2, true)));
  // Subscribed before the command starts, so no message is missed. The messages wait in the
  // channel: the first one is read only after invoke has returned.
  auto ch = app.subscribe("pdf1");
  auto r = app.invoke("convert_pdf", {{"pdfPath", pdf.string()}, {"mode", nullptr}, {"repairHyphens", false},
                                      {"hyphenModel", nullptr}, {"channel", "pdf1"}});
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.value["ok"], true);
  fs::path epub = r.value["epub_path"].get<std::string>();
  EXPECT_TRUE(fs::exists(epub));
  // The conversion folder lies in Orvik's private temporary root, where Proof & Fix may read it.
  EXPECT_TRUE(epub.string().starts_with((app.home() / "tmp").string())) << epub;
  auto first = ch->next();
  ASSERT_TRUE(first);
  // Comparing the compact text pins the whole record, member order included, so an added or
  // renamed member fails here too.
  EXPECT_EQ(to_compact(*first), R"({"phase":"reading","done":1,"total":4})");

  // Mode names are matched by case: "Book" is refused although "book" is accepted further down.
  auto bad = app.invoke("convert_pdf", {{"pdfPath", pdf.string()}, {"mode", "Book"}, {"channel", "pdf2"}});
  EXPECT_EQ(bad.error, "unknown mode \"Book\" — expected book, article or magazine");

  // A long PDF, stopped by the page dropping its channel.
  fs::path big = app.home() / "big.pdf";
  // The book has to be long enough that the conversion is still running when the channel closes. A
  // run that ended first would answer without the error expected below.
  test::write_bytes(big, test::make_pdf(test::sample_pdf_book(1500, 3, false)));
  auto ch3 = app.subscribe("pdf3");
  // invoke holds this thread until the conversion ends, so the channel has to be closed from a
  // second one. Keep ASSERT lines out of the stretch before join: an early return would destroy a
  // thread that is still joinable, which ends the whole test program.
  std::thread dropper([&] {
    // The message itself is not looked at. If none comes within 20 seconds the channel is closed
    // all the same, so the thread cannot hang.
    ch3->next(std::chrono::seconds(20));  // the first page is under way
    ch3->close();
  });
  auto stopped = app.invoke("convert_pdf", {{"pdfPath", big.string()}, {"mode", "book"}, {"channel", "pdf3"}});
  dropper.join();
  EXPECT_EQ(stopped.error, "The PDF conversion was stopped.");
}

// An outline nested 20,000 deep ends the conversion with the limit it passed, not with a stop.
TEST(ImportApp, PdfWithTooDeepAnOutlineEndsWithItsLimit) {
  test::HeadlessApp app;
  fs::path pdf = app.home() / "deep.pdf";
  test::PdfSpec spec = test::sample_pdf_book(2, 1, true);
  // Far above the 64 levels named in the expected message, so the result does not hang on how
  // levels are counted near the limit.
  spec.outline_depth = 20000;
  test::write_bytes(pdf, test::make_pdf(spec));
  auto ch = app.subscribe("deep");
  auto r = app.invoke("convert_pdf", {{"pdfPath", pdf.string()}, {"mode", "book"}, {"channel", "deep"}});
  // The command itself succeeds here, and the limit is reported inside the answer as "ok": false
  // with a text. An unknown mode, by contrast, fails the command.
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.value["ok"], false);
  EXPECT_EQ(r.value["error"],
            "This PDF's outline is nested more than 64 levels deep, deeper than Orvik reads; the PDF cannot be converted.");
}

TEST(ImportApp, KepubCopiesAreMadeOnceAndOnlyWhereAllowed) {
  test::HeadlessApp app;
  fs::path lib = app.app_data() / "0123456789ab";
  // A folder with a 12-digit hex name inside the app data directory is a place where a copy may be
  // written; the same book is refused further down in a folder outside it.
  fs::create_directories(lib);
  test::BookFixture book;
  book.chapters = 2;
  book.write(lib / "Novel.epub");
  auto r = app.invoke("kepub_convert", {{"epubPath", (lib / "Novel.epub").string()}});
  ASSERT_TRUE(r.ok) << r.error;
  // The answer is the path of the copy, which lies beside its source: Novel.epub gives
  // Novel.kepub.epub.
  EXPECT_EQ(r.value, (lib / "Novel.kepub.epub").string());
  // Has to be read before the second call, since a rewritten copy would show by its newer time.
  auto made = fs::last_write_time(lib / "Novel.kepub.epub");
  auto again = app.invoke("kepub_convert", {{"epubPath", (lib / "Novel.epub").string()}});
  ASSERT_TRUE(again.ok);
  EXPECT_EQ(fs::last_write_time(lib / "Novel.kepub.epub"), made);  // fresh: the engine did not run
  // A folder that is neither in the library nor a place for output files.
  fs::path odd = fs::path("/tmp") / ("orvik-kepub-test-" + std::to_string(::getpid()));
  // The process id in the name keeps test runs going on at the same time out of each other's
  // folder.
  fs::create_directories(odd);
  // The same book that converted above, so the refusal can only come from the place and not from
  // the content.
  book.write(odd / "Other.epub");
  auto refused = app.invoke("kepub_convert", {{"epubPath", (odd / "Other.epub").string()}});
  EXPECT_FALSE(refused.ok);
  EXPECT_TRUE(refused.error.starts_with("a Kobo copy cannot be written there: ")) << refused.error;
  EXPECT_FALSE(fs::exists(odd / "Other.kepub.epub"));
  // This folder lies outside the app's home and is removed by hand. The checks above are EXPECT,
  // not ASSERT, so a failing one still reaches this line.
  fs::remove_all(odd);
  // Here the folder is allowed but the source was never written. The call has to fail without
  // leaving an empty or partial copy behind.
  auto damaged = app.invoke("kepub_convert", {{"epubPath", (lib / "missing.epub").string()}});
  EXPECT_FALSE(damaged.ok);
  EXPECT_FALSE(fs::exists(lib / "missing.kepub.epub"));
}

TEST(ImportApp, CalibreCoversStayInsideTheLibrary) {
  test::HeadlessApp app;
  fs::path lib = app.home() / "Calibre Library";
  fs::create_directories(lib / "A/B (1)");
  test::write_bytes(lib / "A/B (1)/cover.jpg", "jpegbytes");
  // The upper-case ending still has to give image/png. The bytes are no real picture, so the media
  // type comes from the file name.
  test::write_bytes(lib / "A/B (1)/cover.PNG", "png");
  // Exactly 8 MiB (8 * 1024 * 1024 = 8388608 bytes), the largest cover still answered. The next
  // file is one byte larger and comes back as null.
  test::write_bytes(lib / "A/big.webp", std::string(8388608, 'x'));
  test::write_bytes(lib / "A/bigger.jpg", std::string(8388609, 'x'));
  test::write_bytes(app.home() / "outside.jpg", "x");
  // The link's own path is inside the library while its target is not, so comparing path text
  // alone would let it through.
  fs::create_symlink(app.home() / "outside.jpg", lib / "A/link.jpg");
  // Hands back the whole result, so each check below can look at either the value or the error.
  auto cover = [&](const fs::path& p) { return app.invoke("calibre_cover", {{"library", lib.string()}, {"coverPath", p.string()}}); };
  auto ok = cover(lib / "A/B (1)/cover.jpg");
  ASSERT_TRUE(ok.ok) << ok.error;
  EXPECT_EQ(ok.value, "data:image/jpeg;base64,anBlZ2J5dGVz");
  EXPECT_TRUE(cover(lib / "A/B (1)/cover.PNG").value.get<std::string>().starts_with("data:image/png;base64,"));
  EXPECT_TRUE(cover(lib / "A/big.webp").value.get<std::string>().starts_with("data:image/webp;base64,"));
  EXPECT_TRUE(cover(lib / "A/bigger.jpg").value.is_null());
  EXPECT_TRUE(cover(lib / "A/none.jpg").value.is_null());
  // The path begins with the library's own path, but the two ".." steps lead from A back to the
  // home folder. outside.jpg does exist there, so the refusal is not about a missing file.
  EXPECT_EQ(cover(lib / "A/../../outside.jpg").error, "that cover is not inside the library");
  EXPECT_EQ(cover(lib / "A/link.jpg").error, "that cover is not inside the library");
}

TEST(ImportApp, FetchArticleAndPileStagedFiles) {
  test::HeadlessApp app;
  test::FakeHttp site;
  site.reply(200,
             "<html lang=en><head><title>Bells</title></head><body><article><h1>Bells</h1><p>The founder poured the "
             "bronze into the pit while the whole village watched the metal run.</p><p>In the evening it rang for the "
             "first time, loud and clear over the valley.</p></article></body></html>",
             {{"Content-Type", "text/html"}});
  // An address of nothing but spaces counts as empty.
  EXPECT_EQ(app.invoke("fetch_article", {{"url", "  "}}).error, "there was no address to open");
  auto fetched = app.invoke("fetch_article", {{"url", site.base() + "/bells"}});
  ASSERT_TRUE(fetched.ok) << fetched.error;
  // Two levels again: ok says the command answered, value["ok"] says the article was fetched. The
  // dump shows the reason when the second fails.
  ASSERT_EQ(fetched.value["ok"], true) << fetched.value.dump();
  EXPECT_EQ(fetched.value["title"], "Bells");

  // The fetched html goes straight into the pile, as one import would do it. The title is sent
  // empty, yet the added entry has to be called "Bells".
  auto composed = app.invoke("pile", {{"action", "compose"}, {"args", Json::array()}, {"title", ""}, {"language", "en"},
                                      {"html", fetched.value["html"]}, {"author", ""}, {"sourceUrl", site.base() + "/bells"},
                                      {"coverDataUrl", ""}, {"fetchPictures", true}});
  ASSERT_TRUE(composed.ok) << composed.error;
  ASSERT_EQ(composed.value["ok"], true) << composed.value.dump();
  EXPECT_EQ(composed.value["added"]["title"], "Bells");
  auto cover = app.invoke("pile", {{"action", "cover"}, {"coverDataUrl", "data:image/jpeg;base64,/9j/4AAQ"}});
  ASSERT_TRUE(cover.ok) << cover.error;
  // Action names are matched by case as well. The refused call comes before the folder is
  // searched, so it is covered by that check too.
  EXPECT_EQ(app.invoke("pile", {{"action", "List"}}).error, "unknown pile action \"List\"");
  // No staged file of any call is left in the temporary folder.
  for (auto& e : fs::directory_iterator(app.home() / "tmp")) {
    // Only the two staged-file prefixes are looked for; other entries may stay in the folder.
    std::string n = e.path().filename().string();
    EXPECT_FALSE(n.starts_with("orvik-paste-") || n.starts_with("orvik-cover-")) << n;
  }
}

}  // namespace
}  // namespace orvik
#endif
