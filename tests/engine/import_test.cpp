// The import sub-commands on fixture inputs: a PDF made in code becomes an EPUB with the outline's
// chapters and without its page furniture; a Kobo copy with its spans; web pages read over
// loopback with the address rules; the pile from adding to binding. Every EPUB written goes
// through epubcheck.
#include <gtest/gtest.h>

#include "common/utf8.hpp"
#include "engine_support.hpp"
#include "epub.hpp"
#include "oneshot/book_build.hpp"
#include "oneshot/import_commands.hpp"
#include "oneshot/markdown.hpp"
#include "oneshot/web_fetch.hpp"
#include "support/book_fixture.hpp"
#include "support/fake_http.hpp"
#include "support/pdf_fixture.hpp"

namespace orvik {
namespace {

namespace fs = std::filesystem;
using engine::ZipArchive;

// When the checker cannot run, `why` says so and GTEST_SKIP marks the test skipped, but it returns
// from this helper alone. The calling test carries on, so its later expectations still run and can
// still fail it.
void expect_epubcheck_clean(const fs::path& epub) {
  std::string why;
  auto rep = test::run_epubcheck(epub, why);
  if (!rep) GTEST_SKIP() << why;
  EXPECT_TRUE(rep->errors.empty()) << rep->raw;
}

// Returns the spine in reading order as pairs of manifest id and chapter text, so an index into
// the result is a place in the book. An entry that cannot be read comes back as an empty string,
// which then fails the caller's search for its words.
std::vector<std::pair<std::string, std::string>> chapters_of(const fs::path& epub) {
  auto zip = ZipArchive::open(epub);
  EXPECT_TRUE(zip);
  auto book = engine::read_epub(**zip);
  EXPECT_TRUE(book);
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& ch : engine::spine_chapters(*book)) out.emplace_back(ch.sid, (*zip)->read(ch.path).value_or(""));
  return out;
}

// Each write replaces the same in.pdf, so a test with several specs must convert one before it
// writes the next.
struct PdfFixture {
  test::FakeHome home;
  fs::path write(const test::PdfSpec& spec) {
    fs::path p = home.dir / "in.pdf";
    test::spit(p, test::make_pdf(spec));
    return p;
  }
};

TEST(ConvertPdf, OutlineChaptersFurnitureDroppedAndHyphensMended) {
  PdfFixture f;
  fs::path pdf = f.write(test::sample_pdf_book(3, 2, true));
  // Repair is switched off first so that the split word stays visible in the output. The second
  // run further down converts the same PDF with repair on, and the two counts can be compared.
  Json r = engine::convert_pdf_command({pdf.string(), "--mode", "book", "--no-hyphen-repair"});
  ASSERT_TRUE(r["ok"].get<bool>()) << r.dump();
  EXPECT_EQ(r["title"], "The Lighthouse Keeper");
  // sections_written counts cuts made at headings. With an outline it stays 0, although the book
  // still gets its three chapters.
  EXPECT_EQ(r["sections_written"], 0);  // cut at the outline, not at headings
  EXPECT_EQ(r["folios_dropped"], 3);
  EXPECT_GE(r["running_heads_dropped"].get<int>(), 3);
  EXPECT_EQ(r["hyphens_repaired"], 0);
  fs::path epub = r["epub_path"].get<std::string>();
  // The EPUB lies directly in the reported preview_root, not in a folder below it.
  EXPECT_EQ(epub.parent_path().string(), r["preview_root"].get<std::string>());
  auto chapters = chapters_of(epub);
  ASSERT_EQ(chapters.size(), 4u);  // the title page, then the three chapters
  EXPECT_NE(chapters[1].second.find("Chapter 1: The Storm"), std::string::npos);
  EXPECT_NE(chapters[3].second.find("Chapter 3: The Letter"), std::string::npos);
  // Every chapter is searched, the title page included. The running head is looked for in capitals
  // because the title itself may appear in ordinary case, and the folio as a paragraph holding
  // nothing but the number.
  for (const auto& [id, text] : chapters) {
    EXPECT_EQ(text.find("THE LIGHTHOUSE KEEPER"), std::string::npos) << id;
    EXPECT_EQ(text.find("<p>2</p>"), std::string::npos) << id;
  }
  // Off: the split word keeps its hyphen.
  EXPECT_NE(chapters[1].second.find("extraor-dinary"), std::string::npos);
  expect_epubcheck_clean(epub);

  // On (by rule, no model named): mended.
  Json on = engine::convert_pdf_command({pdf.string(), "--mode", "book"});
  ASSERT_TRUE(on["ok"].get<bool>());
  // The sample built with 3 and 2 has six words split over a line end. The one built with 2 and 1,
  // used in the model test below, has two.
  EXPECT_EQ(on["hyphens_repaired"], 6);
  // The second conversion reports its own epub_path, so the chapters have to be read again from
  // there; the first file still holds the hyphenated text.
  auto mended = chapters_of(on["epub_path"].get<std::string>());
  EXPECT_NE(mended[1].second.find("extraordinary"), std::string::npos);
}

TEST(ConvertPdf, HeadingsWithoutOutlineAndArticleMode) {
  PdfFixture f;
  // The last argument leaves the outline out, so the converter has to find the chapters by their
  // headings.
  fs::path pdf = f.write(test::sample_pdf_book(3, 1, false));
  Json book = engine::convert_pdf_command({pdf.string(), "--mode", "book"});
  ASSERT_TRUE(book["ok"].get<bool>()) << book.dump();
  EXPECT_EQ(book["sections_written"], 3);
  // The same PDF in article mode is not cut at all: one spine entry, without the separate title
  // page that the outlined book had.
  Json article = engine::convert_pdf_command({pdf.string(), "--mode", "article"});
  ASSERT_TRUE(article["ok"].get<bool>());
  EXPECT_EQ(chapters_of(article["epub_path"].get<std::string>()).size(), 1u);
}

// Every destination form an outline entry may use, each chapter starting where its entry points
// (the second one halfway down a page), whatever the entries are called.
TEST(ConvertPdf, OutlineDestinationsOfEveryFormAndPosition) {
  PdfFixture f;
  test::PdfSpec spec;
  spec.title = "Forms";
  const std::string para = "Words of a paragraph that stands under its heading and says nothing much at all.";
  // No outline entry points at this page. Its text must end up in a chapter of its own ahead of
  // the first entry, which is why the chapter indexes below are shifted by one.
  spec.pages.push_back({{"Front matter that no chapter owns, set in the body size of the book."}});
  // Lines start at 760 and step down by 1.3 times their size, blank lines by 10.
  spec.pages.push_back({{"Alpha", 20}, {""}, {para}, {para}, {para}, {""}, {"Beta", 20}, {""}, {para}});
  spec.pages.push_back({{"Gamma", 20}, {""}, {para}});
  spec.pages.push_back({{"Delta", 20}, {""}, {para}});
  // The top edge of the Beta line. Alpha at size 20 takes 26, a blank takes 10, three paragraphs
  // at size 11 take 14.3 each, and another blank takes 10, so Beta sits at 760 - 88.9 = 671.1.
  // Adding its own size of 20 gives 691.1. A change to the lines above Beta on that page must be
  // carried into this sum, or the entry points into the wrong paragraph.
  const double beta_top = 760 - 26 - 10 - 3 * 14.3 - 10 + 20;
  // Page numbers count from 0, so 1 is the page with Alpha and Beta. 792 is the top edge of a
  // Letter page in points, which puts the cut before everything on that page. The entry names
  // differ from the headings on purpose: a match by title would find nothing.
  spec.outline = {{"First", 1, 792, test::PdfDestForm::Array},
                  {"Second", 1, beta_top, test::PdfDestForm::DestsName},
                  {"Third", 2, 792, test::PdfDestForm::GoToArray},
                  {"Fourth", 3, 792, test::PdfDestForm::GoToTreeName}};
  Json r = engine::convert_pdf_command({f.write(spec).string(), "--mode", "book"});
  ASSERT_TRUE(r["ok"].get<bool>()) << r.dump();
  // The pages do carry headings that could be cut at, so 0 shows that the destinations alone
  // decided where the chapters begin.
  EXPECT_EQ(r["sections_written"], 0);
  auto chapters = chapters_of(r["epub_path"].get<std::string>());
  ASSERT_EQ(chapters.size(), 5u);  // the front matter, then one chapter per entry
  const char* heads[] = {"Alpha", "Beta", "Gamma", "Delta"};
  // Chapter i + 1 must hold its own heading and none of the other three. For Alpha and Beta, which
  // share a page, this proves that the cut falls between them. Ending the search text at "</h"
  // accepts whatever heading level the converter picked.
  for (int i = 0; i < 4; ++i) {
    const auto& body = chapters[static_cast<std::size_t>(i + 1)].second;
    EXPECT_NE(body.find(std::string(">") + heads[i] + "</h"), std::string::npos) << i << body;
    for (int j = 0; j < 4; ++j) {
      if (j == i) continue;
      EXPECT_EQ(body.find(std::string(">") + heads[j] + "</h"), std::string::npos) << i << " holds " << heads[j];
    }
  }
  // The chapter's title element takes the outline entry's name, while the heading in its body
  // stays as printed on the page: "Second" over "Beta".
  EXPECT_NE(chapters[2].second.find("<title>Second</title>"), std::string::npos);
  // All four entries were placed by their destination, one for each form in the outline.
  EXPECT_EQ(r["chapters_at_destinations"], 4);
}

// Split words are mended against the book's own words: a hyphen the book writes inside a line
// stays, one it never writes goes.
TEST(ConvertPdf, SplitWordsMendedAgainstTheBooksOwnWords) {
  PdfFixture f;
  test::PdfSpec spec;
  spec.title = "Words";
  // Three words are split at line ends. "well-known" and "systemd-homed" also stand unbroken
  // inside a line, so their hyphens stay, which makes 2 kept. "extraor-dinary" appears nowhere
  // else, so it is joined, which makes 1 repaired. Taking either whole form out of the text would
  // change the counts.
  spec.pages.push_back({{"It was a well-known fact in the village that the old keeper of the light was well-"},
                        {"known to every sailor, and that his storms were extraor-"},
                        {"dinary to hear about on long winter evenings by the fire. The systemd-homed"},
                        {"daemon keeps the homes, and when systemd-"},
                        {"homed.service starts it opens them."}});
  Json r = engine::convert_pdf_command({f.write(spec).string(), "--mode", "book"});
  ASSERT_TRUE(r["ok"].get<bool>()) << r.dump();
  EXPECT_EQ(r["hyphens_repaired"], 1);
  EXPECT_EQ(r["hyphens_kept"], 2);
  // Without outline or headings the text is in the first chapter; at(0) throws if there is none.
  auto text = chapters_of(r["epub_path"].get<std::string>()).at(0).second;
  // A kept hyphen still loses its line break, and no space may creep in between "well-" and
  // "known".
  EXPECT_NE(text.find("keeper of the light was well-known to every sailor"), std::string::npos) << text;
  EXPECT_NE(text.find("were extraordinary to hear"), std::string::npos) << text;
  // The split word carries ".service" after the known part, so the match has to work on
  // "systemd-homed" and not on the whole run up to the next space.
  EXPECT_NE(text.find("when systemd-homed.service starts"), std::string::npos) << text;
}

// An outline past the depth or entry limit ends the conversion with a message naming the limit.
TEST(ConvertPdf, OutlineLimits) {
  PdfFixture f;
  test::PdfSpec deep = test::sample_pdf_book(1, 1, true);
  // Far beyond the 64 levels the message names, so a reader that recursed down the outline before
  // checking its depth would be put to the test as well.
  deep.outline_depth = 20000;
  test::PdfSpec wide = test::sample_pdf_book(1, 1, false);
  // One entry more than the 20000 allowed, all on one level, so only the entry limit can be what
  // stops it.
  for (int i = 0; i < 20001; ++i) wide.outline.push_back({"Entry", 1});
  // The vector holds copies of both specs, so changing `deep` after the loop has no effect on
  // these runs.
  for (const auto& [spec, words] : std::vector<std::pair<test::PdfSpec, std::string>>{{deep, "64 levels deep"},
                                                                                        {wide, "20000 entries"}}) {
    Json r = engine::convert_pdf_command({f.write(spec).string(), "--mode", "book"});
    EXPECT_FALSE(r["ok"].get<bool>()) << words;
    EXPECT_NE(r.value("error", "").find(words), std::string::npos) << r.dump();
  }
  // An outline within the limits, deep as it may be, is read.
  deep.outline_depth = 40;
  EXPECT_TRUE(engine::convert_pdf_command({f.write(deep).string(), "--mode", "book"})["ok"].get<bool>());
}

// A model that cannot be reached mends nothing: the rules do the work and the reply says why.
TEST(ConvertPdf, HyphenModelWithoutKeyFallsBackToRulesAndSaysSo) {
  PdfFixture f;
  // Both variables are cleared for this test and come from the environment of whoever runs it. A
  // key left in place would take the conversion past the "No API key" answer expected below.
  test::ScopedEnv no_key("GEMINI_API_KEY", std::nullopt);
  test::ScopedEnv no_base("ORVIK_TEST_MODEL_BASE_URL", std::nullopt);
  Json r = engine::convert_pdf_command(
      {f.write(test::sample_pdf_book(2, 1, true)).string(), "--mode", "book", "--hyphen-model", "google/gemini-2.5-flash"});
  ASSERT_TRUE(r["ok"].get<bool>()) << r.dump();
  // The model asked for on the command line is not echoed back. The field is null because no model
  // did any mending, and hyphens_by names what did.
  EXPECT_TRUE(r["hyphen_model"].is_null());
  EXPECT_EQ(r["hyphens_by"], "rules");
  EXPECT_EQ(r["hyphens_repaired"], 2);
  EXPECT_NE(r.value("hyphen_note", "").find("No API key for google"), std::string::npos) << r.dump();
}

TEST(ConvertPdf, RefusalsAreReplies) {
  PdfFixture f;
  test::spit(f.home.dir / "not.pdf", "hello");
  // One path that does not exist and one file that is no PDF. Both come back as a reply with an
  // error text, which a caller can show without catching anything.
  for (const auto& args : std::vector<std::vector<std::string>>{{(f.home.dir / "missing.pdf").string()},
                                                                {(f.home.dir / "not.pdf").string()}}) {
    Json r = engine::convert_pdf_command(args);
    EXPECT_FALSE(r["ok"].get<bool>()) << r.dump();
    EXPECT_TRUE(r["error"].is_string());
  }
  // A bad option value is thrown instead of replied, and the mode is matched by exact case. Since
  // x.pdf does not exist either, the throw also shows that the options are checked before the file
  // is opened.
  EXPECT_THROW(engine::convert_pdf_command({"x.pdf", "--mode", "Book"}), std::runtime_error);
}

TEST(ConvertPdf, ProgressLinesThroughTheExecutable) {
  PdfFixture f;
  fs::path pdf = f.write(test::sample_pdf_book(2, 1, true));
  // This runs the real executable, because the split between the two streams can only be seen from
  // outside: progress lines go to stderr and the reply to stdout.
  test::Child c({test::bin("orvik-sidecar"), "convert-pdf", pdf.string(), "--mode", "book", "--no-hyphen-repair"},
                {{"TMPDIR", (f.home.dir / "tmp").string()}}, false);
  // Stdout is read to its end before the wait. A child blocked on a full pipe would never exit if
  // the wait came first.
  std::string out = c.read_all_stdout();
  c.wait();
  std::string err = c.stderr_text();
  // The total is the three pages of this sample. Reading counts up from 1, and assembling ends
  // with done equal to total.
  EXPECT_NE(err.find("ORVIK-PROGRESS {\"phase\":\"reading\",\"done\":1,\"total\":3}"), std::string::npos) << err;
  EXPECT_NE(err.find("ORVIK-PROGRESS {\"phase\":\"assembling\",\"done\":3,\"total\":3}"), std::string::npos);
  // The strict parse of all of stdout fails if a progress line or any other text strays into the
  // reply.
  auto j = parse_strict(trim_unicode(out));
  ASSERT_TRUE(j) << out;
  EXPECT_TRUE((*j)["ok"].get<bool>());
}

TEST(Kepub, SpansEverySentenceAndPassesEpubcheck) {
  test::TempDir dir;
  test::BookFixture book;
  book.chapters = 2;
  book.write(dir / "Novel.epub");
  Json r = engine::kepub_command({(dir / "Novel.epub").string(), (dir / "Novel.kepub.epub").string()});
  ASSERT_TRUE(r["ok"].get<bool>()) << r.dump();
  EXPECT_GT(r["spans"].get<int>(), 4);
  auto chapters = chapters_of(dir / "Novel.kepub.epub");
  ASSERT_FALSE(chapters.empty());
  // The loop checks the book-inner wrapper only in chapters that have spans, and would pass on a
  // book with none. This flag makes sure that at least one chapter was really spanned from
  // kobo.1.1 on.
  bool spanned = false;
  for (const auto& [id, text] : chapters) {
    if (text.find("class=\"koboSpan\" id=\"kobo.1.1\"") != std::string::npos) spanned = true;
    if (text.find("koboSpan") != std::string::npos) {
      EXPECT_NE(text.find("id=\"book-inner\""), std::string::npos) << id;
    }
  }
  EXPECT_TRUE(spanned);
  expect_epubcheck_clean(dir / "Novel.kepub.epub");
  // Nothing partial is left behind a failed run, and the name must be a kepub's.
  Json bad = engine::kepub_command({(dir / "nope.epub").string(), (dir / "nope.kepub.epub").string()});
  EXPECT_FALSE(bad["ok"].get<bool>());
  EXPECT_FALSE(fs::exists(dir / "nope.kepub.epub"));
  // A leftover working file would have ".nope" in its name. The target's own name,
  // nope.kepub.epub, has no dot in front and is covered by the check before this one.
  for (auto& e : fs::directory_iterator(dir.path())) EXPECT_EQ(e.path().filename().string().find(".nope"), std::string::npos);
  // The source is good here, so the refusal can only come from the output name.
  EXPECT_FALSE(engine::kepub_command({(dir / "Novel.epub").string(), (dir / "Novel.epub2").string()})["ok"].get<bool>());
}

TEST(WebAddresses, SchemesAndPrivateHosts) {
  struct Case {
    std::string url;
    bool web;
    bool private_host;
  };
  // The private-host question is put only for addresses that count as web addresses; for the other
  // rows the last column is not read.
  for (const auto& c : std::vector<Case>{{"https://example.org/a", true, false},
                                         {"http://127.0.0.1:8080/x", true, true},
                                         {"http://[::1]/", true, true},
                                         {"http://10.1.2.3/", true, true},
                                         {"http://localhost/", true, true},
                                         {"file:///etc/passwd", false, false},
                                         {"ftp://example.org/", false, false},
                                         {"javascript:alert(1)", false, false},
                                         {"not a url", false, false}}) {
    EXPECT_EQ(engine::is_web_address(c.url), c.web) << c.url;
    if (c.web) {
      EXPECT_EQ(engine::names_private_host(c.url), c.private_host) << c.url;
    }
  }
  // The base's file name is dropped first, leaving /x/, and ".." then climbs to the root, which
  // gives /p.png.
  EXPECT_EQ(engine::resolve_web_address("https://a.org/x/y.html", "../p.png"), "https://a.org/p.png");
  // An address that does not lead to the web resolves to an empty string, not to an error.
  EXPECT_EQ(engine::resolve_web_address("https://a.org/", "data:image/png;base64,AA"), "");
}

// Shared by the fetch test and the pile test. It mixes article text with what must go: menu,
// footer, scripts, an event handler and a javascript link. The title element carries the site's
// name too, while og:title holds the article's alone. Its single picture is what both tests count.
const char* kArticlePage = R"HTML(<!doctype html><html lang="de"><head><title>Site | Die Glocke</title>
<meta property="og:title" content="Die Glocke"><meta name="author" content="Ada Muster">
<script>alert(1)</script><style>p{}</style></head><body><nav><a href="/">Home</a> Menu Menu Menu</nav>
<article><h1>Die Glocke</h1><p onclick="x()">Der Meister goss die Glocke im Sand der Grube, und das ganze Dorf sah zu, wie
das Metall floss.</p><p>Am Abend klang sie zum ersten Mal, <a href="javascript:evil()">laut</a> und klar über das Tal.
Niemand sprach.</p><img src="/bild.png" alt="Die Glocke"><script>steal()</script></article>
<footer>Impressum</footer></body></html>)HTML";

TEST(FetchArticle, ExtractsTheArticleOverLoopback) {
  test::FakeHttp site;
  site.reply(200, kArticlePage, {{"Content-Type", "text/html; charset=utf-8"}});
  // The blanks around the address are part of the test: a pasted address is trimmed before use.
  // The command itself accepts loopback, which the whole test depends on.
  Json r = engine::fetch_article_command({"  " + site.base() + "/glocke  "});
  ASSERT_TRUE(r["ok"].get<bool>()) << r.dump();
  // Taken without the "Site | " that the title element puts in front.
  EXPECT_EQ(r["title"], "Die Glocke");
  EXPECT_EQ(r["author"], "Ada Muster");
  EXPECT_EQ(r["language"], "de");
  EXPECT_EQ(r["pictures"], 1);
  std::string html = r["html"];
  EXPECT_NE(html.find("Der Meister goss"), std::string::npos);
  // The page gives only /bild.png. The address is made absolute against the page it came from,
  // since the extracted text no longer has a base to resolve it with.
  EXPECT_NE(html.find("src=\"" + site.base() + "/bild.png\""), std::string::npos) << html;
  for (const char* gone : {"script", "onclick", "javascript", "Impressum", "Menu", "alert"})
    EXPECT_EQ(html.find(gone), std::string::npos) << gone;
}

// A page without <article> whose menu bar is a plain block of links beside the text.
TEST(FetchArticle, LinkBarsAreNotArticleText) {
  test::FakeHttp site;
  // The page has three kinds of link furniture: a div of links with dots between them, a list of
  // links, and a block marked only by its role. The second paragraph also holds a link but is
  // mostly prose, so it has to stay.
  site.reply(200, R"HTML(<!doctype html><html><head><title>Tides</title></head><body><div id="page">
<div class="topbar"><a href="/">Home</a> · <a href="/about">About</a> · <a href="/contact">Contact</a></div>
<ul class="menu"><li><a href="/a">Archive</a></li><li><a href="/b">Blog</a></li><li><a href="/c">Shop</a></li></ul>
<p>Every harbour has its own rhythm, and the keeper learns it the way a musician learns a score.</p>
<p>Twice a day the water climbs the old stone steps, <a href="/steps">as the map shows</a>, and twice a day it leaves.</p>
<div role="navigation">Next page</div></div></body></html>)HTML",
             {{"Content-Type", "text/html; charset=utf-8"}});
  Json r = engine::fetch_article_command({site.base() + "/tides"});
  ASSERT_TRUE(r["ok"].get<bool>()) << r.dump();
  std::string html = r["html"];
  // Guards the other direction: a filter that threw out every block with a link in it would pass
  // the loop below.
  EXPECT_NE(html.find("as the map shows"), std::string::npos) << html;
  for (const char* gone : {"Home", "Contact", "Archive", "Shop", "Next page"}) EXPECT_EQ(html.find(gone), std::string::npos) << gone << " in " << html;
}

TEST(FetchArticle, Refusals) {
  test::FakeHttp site;
  // The canned reply is set anew before each request, so each refusal below has one cause: the
  // status, then the content type, then the redirect.
  site.reply(404, "gone", {{"Content-Type", "text/html"}});
  EXPECT_FALSE(engine::fetch_article_command({site.base() + "/x"})["ok"].get<bool>());
  site.reply(200, "{}", {{"Content-Type", "application/json"}});
  EXPECT_FALSE(engine::fetch_article_command({site.base() + "/x"})["ok"].get<bool>());
  // A redirect to another scheme is not followed.
  site.reply(302, "", {{"Location", "file:///etc/passwd"}});
  Json r = engine::fetch_article_command({site.base() + "/x"});
  EXPECT_FALSE(r["ok"].get<bool>());
  // "root:" is how a passwd file normally begins, so finding it anywhere in the reply would mean
  // the local file was read.
  EXPECT_EQ(r.dump().find("root:"), std::string::npos);
  EXPECT_FALSE(engine::fetch_article_command({"file:///etc/passwd"})["ok"].get<bool>());
  // A page too large is cut off, not read whole.
  engine::WebLimits small;
  // The body is five times the limit. The result is a failure, not the first 1000 bytes passed off
  // as the page.
  small.max_bytes = 1000;
  // The fake site is on loopback. Without this the fetch would be refused for its address, and the
  // size limit would never be reached.
  small.allow_private = true;
  site.reply(200, std::string(5000, 'x'), {{"Content-Type", "text/html"}});
  EXPECT_FALSE(engine::fetch_web(site.base() + "/big", small));
  // A public address never reaches a private one (this one names loopback only through its host).
  engine::WebLimits strict;
  auto refused = engine::fetch_web("http://localtest.invalid:1/", strict);
  EXPECT_FALSE(refused);
}

TEST(Markdown, BlocksAndInlineSpans) {
  // One input carries every construct, so the blocks also have to end properly at each other's
  // borders: list to quote, quote to code fence, fence to raw HTML.
  std::string html = engine::render_markdown(
      "# Title\n\nA **bold** and *soft* word with `code` and [a link](https://x.org) and [bad](javascript:x).\n\n"
      "- one\n- two\n\n> quoted\n\n```\n<raw> & code\n```\n<script>x</script>\n");
  EXPECT_NE(html.find("<h1>Title</h1>"), std::string::npos);
  EXPECT_NE(html.find("<strong>bold</strong>"), std::string::npos);
  EXPECT_NE(html.find("<em>soft</em>"), std::string::npos);
  EXPECT_NE(html.find("<a href=\"https://x.org\">a link</a>"), std::string::npos);
  // The bad link loses its target altogether; the word may not even survive as text.
  EXPECT_EQ(html.find("javascript"), std::string::npos);
  EXPECT_NE(html.find("<ul>\n<li>one</li>\n<li>two</li>\n</ul>"), std::string::npos);
  EXPECT_NE(html.find("<blockquote>"), std::string::npos);
  // Inside the fence the brackets and the ampersand are escaped, so they show as typed and form no
  // markup.
  EXPECT_NE(html.find("&lt;raw&gt; &amp; code"), std::string::npos);
  EXPECT_EQ(html.find("<script>"), std::string::npos);
}

// The order of the members matters: the value of `db` is built from home.dir, so `home` must be
// declared first. Destruction runs the other way, so the variable is restored before the home
// goes. The clippings and bound folders are expected beside the database, which is why it gets a
// folder of its own.
struct PileEnv {
  test::FakeHome home;
  test::ScopedEnv db{"ORVIK_STATE_DB", (home.dir / "lib" / "state.db").string()};
  PileEnv() { fs::create_directories(home.dir / "lib"); }
  fs::path lib() const { return home.dir / "lib"; }
  // Each call is a complete command, so what one leaves for the next has to go through the store.
  Json run(std::vector<std::string> args) { return engine::pile_command(args); }
};

// Ids in the order of the reply's pile, which lets a test compare or rearrange articles without
// knowing the ids in advance.
std::vector<std::string> ids(const Json& reply) {
  std::vector<std::string> out;
  for (const auto& i : reply["pile"]) out.push_back(i["id"]);
  return out;
}

TEST(Pile, FromAddingToBinding) {
  PileEnv env;
  test::BookFixture book;
  book.chapters = 2;
  // Without front matter the book holds just its two chapters, the number the pile has to report.
  book.front_matter = false;
  book.write(env.home.dir / "short.epub");
  test::spit(env.home.dir / "notes.md", "# Field notes\n\nThe **bell** rang twice.\n");
  test::spit(env.home.dir / "paste.html", kArticlePage);

  Json a = env.run({"add", (env.home.dir / "short.epub").string()});
  ASSERT_TRUE(a["ok"].get<bool>()) << a.dump();
  EXPECT_EQ(a["pile"][0]["origin"], "epub");
  EXPECT_EQ(a["pile"][0]["chapters"], 2);
  Json b = env.run({"add-text", (env.home.dir / "notes.md").string()});
  ASSERT_TRUE(b["ok"].get<bool>()) << b.dump();
  // No title was given, so it comes from the note's first heading and not from the file name.
  EXPECT_EQ(b["added"]["title"], "Field notes");
  EXPECT_EQ(b["pile"][1]["origin"], "text");
  EXPECT_EQ(b["pile"][1]["file_kind"], "markdown");
  // The picture in the pasted page would have to be fetched from example.org. With --no-pictures
  // the test needs no network, and the omission shows up as one warning.
  Json c = env.run({"compose", (env.home.dir / "paste.html").string(), "--title", "Glocke", "--language", "de",
                    "--source-url", "https://example.org/g", "--no-pictures"});
  ASSERT_TRUE(c["ok"].get<bool>()) << c.dump();
  EXPECT_EQ(c["added"]["warnings"].size(), 1u);  // the picture was left out
  const Json& item = c["pile"][2];
  EXPECT_EQ(item["source_url"], "https://example.org/g");
  EXPECT_EQ(fs::path(item["root"].get<std::string>()).parent_path(), env.lib() / "clippings");
  // Fixed in adding order from here on: 0 is the EPUB, 1 the note, 2 the pasted page. The steps
  // below rearrange the pile but keep naming articles by this list.
  auto all = ids(c);
  ASSERT_EQ(all.size(), 3u);

  // Rename, keep, order, and the store survives between runs.
  EXPECT_TRUE(env.run({"rename", all[1], "--title", " Notes "})["ok"].get<bool>());
  EXPECT_TRUE(env.run({"keep", "on", all[2]})["ok"].get<bool>());
  // The reply is only checked for ok; the new order is read back by a separate list command, which
  // shows that it was stored.
  Json ordered = env.run({"order", all[2], all[0], all[1]});
  ASSERT_TRUE(ordered["ok"].get<bool>());
  Json listed = env.run({"list"});
  EXPECT_EQ(ids(listed), (std::vector<std::string>{all[2], all[0], all[1]}));
  // The note now stands last, and its new title has lost the blanks around it.
  EXPECT_EQ(listed["pile"][2]["title"], "Notes");
  EXPECT_TRUE(listed["pile"][0]["keep_original"].get<bool>());
  EXPECT_FALSE(env.run({"order", all[0], all[1]})["ok"].get<bool>());  // must name every article

  // Bind two of them: chapters named by their article's place, a valid EPUB under bound/.
  Json bound = env.run({"bind", all[2], all[1], "--title", "Reading pile"});
  ASSERT_TRUE(bound["ok"].get<bool>()) << bound.dump();
  EXPECT_EQ(bound["chapters"], 2);
  fs::path epub = bound["epub_path"].get<std::string>();
  // The EPUB sits in a folder of its own inside bound/, hence the two steps up.
  EXPECT_EQ(epub.parent_path().parent_path(), env.lib() / "bound");
  auto chapters = chapters_of(epub);
  ASSERT_EQ(chapters.size(), 2u);
  EXPECT_TRUE(chapters[0].first.starts_with("a001_")) << chapters[0].first;
  EXPECT_TRUE(chapters[1].first.starts_with("a002_")) << chapters[1].first;
  // The note was bound second, so its bold word must be in the second chapter.
  EXPECT_NE(chapters[1].second.find("<strong>bell</strong>"), std::string::npos);
  expect_epubcheck_clean(epub);
  // Binding leaves the articles in the pile and stamps them with the time.
  EXPECT_TRUE(env.run({"list"})["pile"][0]["bound_at"].is_string());

  // Remove takes the article's folder too.
  fs::path root = listed["pile"][1]["root"].get<std::string>();
  Json removed = env.run({"remove", all[0]});
  ASSERT_TRUE(removed["ok"].get<bool>());
  EXPECT_EQ(removed["pile"].size(), 2u);
  EXPECT_FALSE(fs::exists(root));
}

// A picture that is not carried leaves its note where it stood: no empty figure, the caption kept.
TEST(Pile, PictureLeftOutLeavesItsNoteInPlace) {
  PileEnv env;
  test::spit(env.home.dir / "fig.html",
             "<p>Before the bell.</p><figure><img src=\"/a.png\" alt=\"\"><figcaption>The bell in its frame</figcaption>"
             "</figure><p>After the bell <img src=\"/b.png\" alt=\"\"> rang.</p>"
             // A figure whose picture the paste already left out, and one that never had one.
             "<figure><figcaption>The harbour at dusk</figcaption></figure><figure> </figure><p>The end.</p>");
  Json r = env.run({"compose", (env.home.dir / "fig.html").string(), "--title", "Bell", "--no-pictures"});
  ASSERT_TRUE(r["ok"].get<bool>()) << r.dump();
  // The article's own folder holds it as a small EPUB, which is where the effect of leaving the
  // pictures out can be seen.
  auto chapters = chapters_of(fs::path(r["pile"][0]["root"].get<std::string>()) / "source.epub");
  ASSERT_EQ(chapters.size(), 1u);
  const std::string& x = chapters[0].second;
  EXPECT_EQ(x.find("<figure"), std::string::npos) << x;
  // Positions in the chapter text. The second note is searched from one character past the first,
  // so it cannot find the same one again. The comparisons that follow then fix the order:
  // paragraph, note, caption, next paragraph, its inline note, last caption.
  auto before = x.find("Before the bell."), note = x.find("[1 picture(s) not included]"), caption = x.find("The bell in its frame"),
       after = x.find("After the bell"), inline_note = x.find("[1 picture(s) not included]", note + 1);
  ASSERT_NE(note, std::string::npos) << x;
  EXPECT_LT(before, note);
  EXPECT_LT(note, caption);
  EXPECT_LT(caption, after);
  EXPECT_GT(inline_note, after);
  EXPECT_NE(x.find("rang."), std::string::npos);
  // This figure came without a picture, so only its caption remains, as a plain paragraph.
  auto dusk = x.find("<p>The harbour at dusk</p>");
  EXPECT_NE(dusk, std::string::npos) << x;
  EXPECT_LT(inline_note, dusk);
  // Two pictures make two notes. The figures that held no picture must not add a third.
  EXPECT_EQ(x.find("[1 picture(s) not included]", inline_note + 1), std::string::npos) << x;
  // Only the article's own words count: 3 before the first figure, 5 in its caption, 4 in the
  // paragraph around the inline picture, 4 in the second caption and 2 at the end make 18. The
  // notes are not counted.
  EXPECT_EQ(r["pile"][0]["words"], 18);
}

TEST(Pile, CoverRenderAndRefusals) {
  PileEnv env;
  // Only the opening bytes are those of a JPEG. The cover is accepted all the same, so the kind is
  // judged by the start of the file and the picture is not decoded. The length of 42 is the 4
  // marker bytes and the 38 characters after them, and must follow any change to the text.
  test::spit(env.home.dir / "c.jpg", std::string("\xFF\xD8\xFF\xE0 not really a jpeg but starts like one", 42));
  Json cover = env.run({"cover", (env.home.dir / "c.jpg").string()});
  ASSERT_TRUE(cover["ok"].get<bool>()) << cover.dump();
  ASSERT_TRUE(cover["cover"].is_string());
  EXPECT_TRUE(fs::exists(cover["cover"].get<std::string>()));
  Json uncover = env.run({"uncover"});
  EXPECT_TRUE(uncover["cover"].is_null());
  test::spit(env.home.dir / "t.txt", "not a picture");
  EXPECT_FALSE(env.run({"cover", (env.home.dir / "t.txt").string()})["ok"].get<bool>());
  test::spit(env.home.dir / "r.md", "Some *text*.");
  Json render = env.run({"render", (env.home.dir / "r.md").string()});
  EXPECT_EQ(render["html"], "<p>Some <em>text</em>.</p>\n");
  // An id that no article has.
  EXPECT_FALSE(env.run({"rename", "ffffffffffff", "--title", "x"})["ok"].get<bool>());
  EXPECT_FALSE(env.run({"bind"})["ok"].get<bool>());
  // Sub-command names are matched by exact case, as the modes of the PDF command are.
  EXPECT_FALSE(env.run({"List"})["ok"].get<bool>());
}

TEST(CleanHtml, KeepsArticleElementsOnly) {
  // The callback hands each picture's address back unchanged, so the picture stays and is counted.
  // The div is unwrapped and its contents kept, while the iframe and the form leave nothing
  // behind.
  auto c = engine::clean_article_html(
      R"(<div class="x"><h2 style="c">Head</h2><p>One <b>two</b> <a href="https://a.org" onclick="x">three</a></p>)"
      R"(<iframe src="https://evil"></iframe><form><input></form><img src="https://p/x.png" alt="A"></div>)",
      [](const std::string& src, const std::string&) { return src; });
  EXPECT_EQ(c.xhtml, R"(<h2>Head</h2><p>One <b>two</b> <a href="https://a.org">three</a></p><img src="https://p/x.png" alt="A"/>)");
  // Head, One, two and three; the picture's alt text is not counted.
  EXPECT_EQ(c.words, 4u);
  EXPECT_EQ(c.pictures, 1u);
}

// Text typed into the paste dialog: one bare line, then a <div> per Enter, an empty <div> for an
// empty line; each line is a paragraph, as is bare text between blocks.
TEST(CleanHtml, TypedLinesBecomeParagraphs) {
  // The pairs are input and exact output. A break that ends a block is dropped, as in "lines",
  // while one between words stays, as in "after" and "the break". Blocks with nothing but a break
  // or a blank give no paragraph at all.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"First line<div>Second line</div><div><br></div><div>Third <b>bold</b></div>",
       "<p>First line</p><p>Second line</p><p>Third <b>bold</b></p>"},
      {"Only bare text, nothing else", "<p>Only bare text, nothing else</p>"},
      {"<div><div>Nested</div><div>lines<br></div></div>", "<p>Nested</p><p>lines</p>"},
      {"Before<h2>Head</h2>after<br>the break", "<p>Before</p><h2>Head</h2><p>after<br/>the break</p>"},
      {"<p>A clipboard paragraph</p><p>and another</p>", "<p>A clipboard paragraph</p><p>and another</p>"},
      {"<div><br></div><div> </div>", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(engine::clean_article_html(in).xhtml, want) << in;
  // The start of a block separates words even without a space: "one" and "two" must not be counted
  // as one.
  EXPECT_EQ(engine::clean_article_html("one<div>two three</div>").words, 3u);
}

TEST(Markdown, UnderlinedHeadings) {
  // The same three dashes mean two things. Directly under a line of text they make it a
  // second-level heading; after an empty line they are a rule.
  EXPECT_EQ(engine::render_markdown("The Harbour\n===========\n\nThe keeper wrote.\n\nAt night\n---\nIt rained.\n\n---\n"),
            "<h1>The Harbour</h1>\n<p>The keeper wrote.</p>\n<h2>At night</h2>\n<p>It rained.</p>\n<hr/>\n");
}

}  // namespace
}  // namespace orvik
