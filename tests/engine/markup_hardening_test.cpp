// Book markup a hostile or careless maker could write: chapters nested tens of thousands of
// elements deep leave the engine up and are reported by name, while the other chapters are
// translated; a chapter that is not well-formed keeps every letter of its text.
#include <gtest/gtest.h>

#include "engine_support.hpp"
#include "epub.hpp"
#include "support/zip_builder.hpp"

using namespace orvik;
using namespace orvik::test;
namespace fs = std::filesystem;

namespace {

// Well-formed as long as the body is. The test on deep chapters compares a kept chapter with this
// exact string, so the text has to go into the book unchanged.
std::string page(const std::string& body) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<html xmlns=\"http://www.w3.org/1999/xhtml\" lang=\"en\" "
         "xml:lang=\"en\"><head><title>Page</title></head><body>" +
         body + "</body></html>\n";
}

// The comma joins both appends into the loop's one statement, so opening and closing tags always
// match in number: nested("b", 2, "x") gives <b><b>x</b></b>.
std::string nested(const std::string& tag, int levels, const std::string& text) {
  std::string open, close;
  for (int i = 0; i < levels; ++i) open += "<" + tag + ">", close += "</" + tag + ">";
  return open + text + close;
}

// A book of the named chapters, in this order.
void write_book(const fs::path& to, const std::vector<std::pair<std::string, std::string>>& chapters) {
  // A chapter's name serves as its manifest id, its file name and its spine reference. That is
  // what lets the tests find a chapter by the same name in the job's report and in the output.
  std::string manifest, spine;
  // EPUB requires the mimetype entry to come first and uncompressed, so it has to stay at the head
  // of this list.
  std::vector<ZipEntry> entries = {
      {"mimetype", "application/epub+zip", true},
      {"META-INF/container.xml",
       "<?xml version=\"1.0\"?>\n<container version=\"1.0\" xmlns=\"urn:oasis:names:tc:opendocument:xmlns:container\">"
       "<rootfiles><rootfile full-path=\"OEBPS/content.opf\" media-type=\"application/oebps-package+xml\"/></rootfiles>"
       "</container>\n"}};
  for (const auto& [name, text] : chapters) {
    manifest += fmt::format("<item id=\"{0}\" href=\"{0}.xhtml\" media-type=\"application/xhtml+xml\"/>", name);
    spine += fmt::format("<itemref idref=\"{}\"/>", name);
    entries.push_back({"OEBPS/" + name + ".xhtml", text});
  }
  // The contents page is in the manifest but not in the spine, so it does not count as a chapter.
  // It links to plain.xhtml, so a book made here needs a chapter named "plain".
  manifest += "<item id=\"nav\" href=\"nav.xhtml\" media-type=\"application/xhtml+xml\" properties=\"nav\"/>";
  entries.push_back({"OEBPS/nav.xhtml",
                     "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<html xmlns=\"http://www.w3.org/1999/xhtml\" "
                     "xmlns:epub=\"http://www.idpf.org/2007/ops\"><head><title>Contents</title></head><body>"
                     "<nav epub:type=\"toc\"><ol><li><a href=\"plain.xhtml\">Plain</a></li></ol></nav></body></html>\n"});
  // Written after the loop because it takes in the finished manifest and spine; its place in the
  // archive does not matter.
  entries.push_back(
      {"OEBPS/content.opf",
       fmt::format("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<package xmlns=\"http://www.idpf.org/2007/opf\" "
                   "version=\"3.0\" unique-identifier=\"uid\"><metadata xmlns:dc=\"http://purl.org/dc/elements/1.1/\">"
                   "<dc:identifier id=\"uid\">urn:uuid:0c9d7f1e-3a41-4c55-8f0e-6b1d2a9e7c31</dc:identifier>"
                   "<dc:title>Deep</dc:title><dc:language>en</dc:language>"
                   "<meta property=\"dcterms:modified\">2024-01-01T00:00:00Z</meta></metadata><manifest>{}</manifest>"
                   "<spine>{}</spine></package>\n",
                   manifest, spine)});
  write_zip(to, entries);
}

// One sub-command's reply.
Json oneshot(const std::vector<std::string>& args, const EngineEnv& env) {
  // Runs the executable in the same environment as the engine. Output that does not parse becomes
  // a null value, which then fails the caller's check of "ok".
  std::vector<std::string> argv{bin("orvik-sidecar")};
  argv.insert(argv.end(), args.begin(), args.end());
  Child c(argv, env.env(), false);
  std::string out = c.read_all_stdout();
  c.wait();
  return parse_lenient(out).value_or(Json());
}

}  // namespace

// The table of cases drives the whole test: the book is built from it, and afterwards each chapter
// is held against its last column. One job handles them all, so a deep chapter that brought the
// engine down would take the ordinary ones with it.
TEST(MarkupHardening, DeepChaptersAreReportedByNameAndTheRestIsTranslated) {
  TempDir dir;
  MockModel mock;
  fs::path src = dir / "deep.epub", out = dir / "deep (German).epub";
  // All in lower case, because the mock model answers in capitals. Finding these words unchanged
  // in the output therefore means the chapter was not translated.
  const std::string words = "the words at the bottom of the pile";
  // name, body, whether it is translated (else left as the source, too deep to read)
  struct Case {
    std::string name;
    std::string text;
    bool translated;
  };
  // 5000 levels must still be read and 20000 must not, so the limit may lie anywhere between them.
  // An ordinary chapter stands at each end, which shows that the work goes on after the deep ones.
  const std::vector<Case> cases = {
      {"plain", page("<p>An ordinary paragraph of the book.</p>"), true},
      {"divs5000", page(nested("div", 5000, words)), true},
      {"divs20000", page(nested("div", 20000, words)), false},
      {"spans30000", page("<p>" + nested("span", 30000, words) + "</p>"), false},
      // Not well-formed, so read by the HTML reader: the same limit holds there.
      {"html30000", page("<p>a &nbsp b<br></p>" + nested("span", 30000, words)), false},
      {"last", page("<p>The chapter after them all.</p>"), true},
  };
  std::vector<std::pair<std::string, std::string>> chapters;
  for (const auto& c : cases) chapters.emplace_back(c.name, c.text);
  write_book(src, chapters);

  EngineEnv env{dir.path(), mock.base(), {}};
  auto engine = env.start();
  std::string job = new_job_id();
  // The doubled braces are fmt's way of writing single ones. Glossary and polishing are off, which
  // leaves the translation as the step under test.
  engine->send(fmt::format(
      R"({{"cmd":"start","job_id":"{}","epub_path":"{}","target":"German","model":"custom/mock","glossary_mode":"off",)"
      R"("polish_mode":"off","polish_intensity":"standard","polish_custom_instructions":"",)"
      R"("translate_custom_instructions":"","output_path":"{}"}})",
      job, src.string(), out.string()));
  fs::path db = dir / "state.db";
  // The engine works in its own process, so the test watches the job's row in the database. Right
  // after the start there may be no row yet, hence the check for an object before its status is
  // read.
  ASSERT_TRUE(eventually([&] {
    Json r = job_row(db, job);
    return r.is_object() && r["status"].is_string() && r["status"] != "running";
  }, std::chrono::seconds(120))) << engine->stderr_text();
  Json row = job_row(db, job);
  // Chapters too deep to read do not fail the job; it completes and lists them.
  ASSERT_EQ(row["status"], "complete") << row.dump(2) << engine->stderr_text();

  Json kept = extra_of(row)["source_kept_chapters"];
  auto zip = orvik::engine::ZipArchive::open(out);
  ASSERT_TRUE(zip);
  std::string log = slurp(dir / "sidecar.log");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Stays null when the report has no entry for this chapter, which is what a translated one
    // must show.
    Json entry;
    for (const auto& k : kept)
      if (k["sid"] == c.name) entry = k;
    std::string written = (*zip)->read("OEBPS/" + c.name + ".xhtml").value_or("");
    if (c.translated) {
      EXPECT_TRUE(entry.is_null()) << entry.dump();
      EXPECT_EQ(written.find("the words"), std::string::npos) << "translated";
      // A chapter missing from the archive reads as an empty string and would pass the check
      // above, so it is ruled out here.
      EXPECT_FALSE(written.empty());
    } else {
      ASSERT_TRUE(entry.is_object()) << kept.dump(2);
      EXPECT_EQ(entry["kind"], "unreadable");
      EXPECT_EQ(entry["reason"], "this chapter is nested too deeply to read");
      // Byte for byte the source, with nothing parsed and written out again.
      EXPECT_EQ(written, c.text) << "left as it was";
      EXPECT_NE(log.find("chapter OEBPS/" + c.name + ".xhtml: this chapter is nested too deeply to read"),
                std::string::npos)
          << log;
    }
  }
  // The loop only shows that the lower-case words are gone. This shows that their translation
  // really arrived at the bottom of the 5000 divs.
  EXPECT_NE((*zip)->read("OEBPS/divs5000.xhtml").value_or("").find("THE WORDS AT THE BOTTOM"), std::string::npos);

  // The book opens for the assessment too, the deep chapters among its unreadable ones.
  Json assess = oneshot({"assess", src.string()}, env);
  ASSERT_EQ(assess["ok"], true) << assess.dump();
  // All six chapters are listed, the unreadable ones among them.
  EXPECT_EQ(assess["report"]["chapters"].size(), cases.size());

  engine->send(R"({"cmd":"shutdown"})");
  // After all this the process must still be there to take the command and end normally, with no
  // panic log written.
  EXPECT_EQ(engine->wait(), 0);
  EXPECT_FALSE(fs::exists(dir / "xdg" / "Orvik" / "panic.log"));
}

TEST(MarkupHardening, MalformedChapterKeepsItsStrayBracketsAndAmpersandsAndTheRepairIsLogged) {
  TempDir dir;
  MockModel mock;
  fs::path src = dir / "stray.epub", out = dir / "stray (German).epub";
  // Not well-formed XML: the bare '<' of a mail address and ampersands that start no entity.
  const std::string broken = page(
      "<p>Author: Live Systems Project <debian-live@lists.debian.org></p>"
      "<p>Fish & chips &c. for < 5 coins, 3 <4 and &bogus; too.</p><p>Closing line of the page.</p>");
  // The ordinary chapter is the target of the contents link and also the control: the log must not
  // call it repaired.
  write_book(src, {{"plain", page("<p>An ordinary paragraph of the book.</p>")}, {"broken", broken}});

  EngineEnv env{dir.path(), mock.base(), {}};
  auto engine = env.start();
  std::string job = new_job_id();
  engine->send(fmt::format(
      R"({{"cmd":"start","job_id":"{}","epub_path":"{}","target":"German","model":"custom/mock","glossary_mode":"off",)"
      R"("polish_mode":"off","polish_intensity":"standard","polish_custom_instructions":"",)"
      R"("translate_custom_instructions":"","output_path":"{}"}})",
      job, src.string(), out.string()));
  fs::path db = dir / "state.db";
  // The same watch on the job's row as above, with a shorter limit for a book of two small
  // chapters.
  ASSERT_TRUE(eventually([&] {
    Json r = job_row(db, job);
    return r.is_object() && r["status"].is_string() && r["status"] != "running";
  }, std::chrono::seconds(60))) << engine->stderr_text();
  ASSERT_EQ(job_row(db, job)["status"], "complete") << job_row(db, job).dump(2);
  auto zip = orvik::engine::ZipArchive::open(out);
  ASSERT_TRUE(zip);
  // The output is well-formed again, so each stray bracket and ampersand has to appear escaped.
  // "&bogus;" looks like an entity but is none, so its ampersand is escaped as well and the name
  // is translated like any other word.
  std::string written = (*zip)->read("OEBPS/broken.xhtml").value_or("");
  // The mock model upper-cases what it is sent: every piece came through, as text.
  for (const char* want : {"AUTHOR: LIVE SYSTEMS PROJECT &lt;DEBIAN-LIVE@LISTS.DEBIAN.ORG&gt;",
                           "FISH &amp; CHIPS &amp;C. FOR &lt; 5 COINS, 3 &lt;4 AND &amp;BOGUS; TOO.",
                           "CLOSING LINE OF THE PAGE."})
    EXPECT_NE(written.find(want), std::string::npos) << want << "\n" << written;
  std::string log = slurp(dir / "sidecar.log");
  EXPECT_NE(log.find("chapter OEBPS/broken.xhtml repaired: read as HTML"), std::string::npos) << log;
  // Of the three stray brackets only the one before the mail address is followed by a letter and
  // could pass for a tag. HTML reads "< 5" and "<4" as text anyway, so the count is 1.
  EXPECT_NE(log.find("1 '<' that start no tag kept as text"), std::string::npos) << log;
  EXPECT_EQ(log.find("chapter OEBPS/plain.xhtml repaired"), std::string::npos) << log;
  engine->send(R"({"cmd":"shutdown"})");
  EXPECT_EQ(engine->wait(), 0);
}
