// Code in a book is never sent to the model and comes out as it went in; the navigation and an
// in-book contents page come out in the target language with their code kept and their links
// resolving. The book is made at test time and translated through the mock model.
#include <curl/curl.h>
#include <gtest/gtest.h>

#include "blocks.hpp"
#include "engine_support.hpp"
#include "epub.hpp"
#include "oneshot/assess.hpp"
#include "support/zip_builder.hpp"

using namespace orvik;
using namespace orvik::test;
namespace fs = std::filesystem;

namespace {

// Blocks that are code and nothing else, one of each kind, written as the engine's writer writes
// them so that the output can be searched for them byte for byte.
const std::vector<std::string>& code_blocks() {
  static const std::vector<std::string> blocks = {
      "<ul><li><code>BENCHMARK_F(ClassName, Method)</code></li></ul>",
      "<h2><code>new Agent([options])</code></h2>",
      "<dl><dt><code>size_t size</code></dt><dd>The size in bytes.</dd></dl>",
      "<p><tt>lb build --verbose</tt></p>",
      "<p><kbd>Ctrl+Alt+Delete</kbd></p>",
      "<p><samp>Segmentation fault (core dumped)</samp></p>",
      "<p><var>widget_total</var></p>",
      "<pre>make install &amp;&amp; run --fast &lt; input.txt</pre>",
      "<div class=\"sourceCode\"><p>int answer = compute_it();</p></div>",
      "<p class=\"literal\">rm -rf build_dir</p>",
      "<p><span class=\"computeroutput\">Hello from stdout</span></p>",
      "<div class=\"programlisting\">for item in range(3): print(item)</div>",
      "<p><code>alpha_one</code>, <code>beta_two</code> &amp; <code>gamma_three</code>.</p>",
  };
  return blocks;
}

// The code texts above (and the inline code of the prose): none of them may reach the model.
const std::vector<std::string> kCodeTexts = {
    "BENCHMARK_F", "new Agent", "size_t size", "lb build", "Ctrl+Alt", "Segmentation", "widget_total", "make install",
    "compute_it", "rm -rf", "Hello from stdout", "range(3)", "alpha_one", "beta_two", "gamma_three", "'close'",
    "lb config", "Enter_key", "out_text", "the_count", "sphinx_literal"};

const std::string kHead = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!DOCTYPE html>\n"
                          "<html xmlns=\"http://www.w3.org/1999/xhtml\" xmlns:epub=\"http://www.idpf.org/2007/ops\" "
                          "xml:lang=\"en\" lang=\"en\">";

std::vector<ZipEntry> code_book() {
  std::string ch1 = kHead + "<head><title>Agents</title></head><body>\n<h1>Agents</h1>\n"
                            "<p id=\"intro\">An agent keeps connections open. Run <tt>lb config</tt>, press <kbd>Enter_key</kbd>, "
                            "read <samp>out_text</samp>, set <var>the_count</var> and <span class=\"pre literal\">sphinx_literal</span>.</p>\n"
                            "<h2 id=\"close\">Event: <code>'close'</code></h2>\n<p>Emitted when the agent is closed.</p>\n";
  for (const auto& b : code_blocks()) ch1 += b + "\n";
  ch1 += "</body></html>\n";
  std::string ch2 = kHead + "<head><title>Second part</title></head><body>\n<h1 id=\"second\">Second part</h1>\n"
                            "<p>More words about the book.</p>\n</body></html>\n";
  // An in-book contents page: entries that the navigation names, one it does not, one of code only.
  // The navigation document is a page of the book too (outside the reading order).
  std::string contents = kHead + "<head><title>Table of Contents</title></head><body>\n<h1>Table of Contents</h1>\n"
                                 "<p class=\"toc\"><a href=\"ch1.xhtml\">Agents</a></p>\n"
                                 "<p class=\"toc\"><a href=\"ch1.xhtml#intro\">Introduction words</a></p>\n"
                                 "<p class=\"toc\"><a href=\"ch1.xhtml#close\">Event: <code>'close'</code></a></p>\n"
                                 "<p class=\"toc\"><a href=\"ch1.xhtml#agent\"><code>new Agent([options])</code></a></p>\n"
                                 "<p class=\"toc\"><a href=\"ch2.xhtml#second\">Second part</a> begins on page 5</p>\n"
                                 "</body></html>\n";
  std::string nav = kHead + "<head><title>Navigation</title></head><body><nav epub:type=\"toc\" id=\"toc\"><ol>"
                            "<li><a href=\"ch1.xhtml\">Agents</a><ol>"
                            "<li><a href=\"ch1.xhtml#intro\">Introduction words</a></li>"
                            "<li><a href=\"ch1.xhtml#close\">Event: <code>'close'</code></a></li>"
                            "<li><a href=\"ch1.xhtml#agent\"><code>new Agent([options])</code></a></li></ol></li>"
                            "<li><a href=\"ch2.xhtml\">Second part</a></li></ol></nav></body></html>\n";
  std::string ncx =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<ncx xmlns=\"http://www.daisy.org/z3986/2005/ncx/\" version=\"2005-1\">"
      "<head><meta name=\"dtb:uid\" content=\"urn:uuid:5b9c0a4e-0c53-4a8e-9d55-0d9f3c3b2a13\"/></head>"
      "<docTitle><text>Code book</text></docTitle><navMap>"
      "<navPoint id=\"n1\" playOrder=\"1\"><navLabel><text>Agents</text></navLabel><content src=\"ch1.xhtml\"/>"
      "<navPoint id=\"n2\" playOrder=\"2\"><navLabel><text>Introduction words</text></navLabel><content src=\"ch1.xhtml#intro\"/></navPoint>"
      "<navPoint id=\"n3\" playOrder=\"3\"><navLabel><text>Event: 'close'</text></navLabel><content src=\"ch1.xhtml#close\"/></navPoint>"
      "<navPoint id=\"n4\" playOrder=\"4\"><navLabel><text>new Agent([options])</text></navLabel><content src=\"ch1.xhtml#agent\"/></navPoint>"
      "</navPoint><navPoint id=\"n5\" playOrder=\"5\"><navLabel><text>Second part</text></navLabel><content src=\"ch2.xhtml\"/></navPoint>"
      "</navMap></ncx>\n";
  std::string opf =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<package xmlns=\"http://www.idpf.org/2007/opf\" version=\"3.0\" "
      "unique-identifier=\"uid\"><metadata xmlns:dc=\"http://purl.org/dc/elements/1.1/\">"
      "<dc:identifier id=\"uid\">urn:uuid:5b9c0a4e-0c53-4a8e-9d55-0d9f3c3b2a13</dc:identifier><dc:title>Code book</dc:title>"
      "<dc:language>en</dc:language><meta property=\"dcterms:modified\">2024-01-01T00:00:00Z</meta></metadata><manifest>"
      "<item id=\"contents\" href=\"contents.xhtml\" media-type=\"application/xhtml+xml\"/>"
      "<item id=\"ch1\" href=\"ch1.xhtml\" media-type=\"application/xhtml+xml\"/>"
      "<item id=\"ch2\" href=\"ch2.xhtml\" media-type=\"application/xhtml+xml\"/>"
      "<item id=\"nav\" href=\"nav.xhtml\" media-type=\"application/xhtml+xml\" properties=\"nav\"/>"
      "<item id=\"ncx\" href=\"toc.ncx\" media-type=\"application/x-dtbncx+xml\"/></manifest><spine toc=\"ncx\">"
      "<itemref idref=\"contents\"/><itemref idref=\"ch1\"/><itemref idref=\"ch2\"/><itemref idref=\"nav\" linear=\"no\"/>"
      "</spine></package>\n";
  // The heading the contents entries name by "#agent" gets its id here, so every link resolves.
  std::size_t at = ch1.find("<h2><code>new Agent");
  ch1.replace(at, 4, "<h2 id=\"agent\">");
  return {{"mimetype", "application/epub+zip", true},
          {"META-INF/container.xml",
           "<?xml version=\"1.0\"?>\n<container version=\"1.0\" xmlns=\"urn:oasis:names:tc:opendocument:xmlns:container\">"
           "<rootfiles><rootfile full-path=\"OEBPS/content.opf\" media-type=\"application/oebps-package+xml\"/></rootfiles>"
           "</container>\n"},
          {"OEBPS/content.opf", opf},
          {"OEBPS/contents.xhtml", contents},
          {"OEBPS/ch1.xhtml", ch1},
          {"OEBPS/ch2.xhtml", ch2},
          {"OEBPS/nav.xhtml", nav},
          {"OEBPS/toc.ncx", ncx}};
}

// Lower-case ASCII letters the mock did not upper-case, outside code (the mock's translation is
// upper case; code keeps its case).
std::string untranslated_letters(const pugi::xml_node& n) {
  std::string out;
  if (n.type() == pugi::node_element) {
    std::string name = n.name();
    std::string cls = n.attribute("class").value();
    if (name == "code" || name == "tt" || name == "kbd" || name == "samp" || name == "var" || name == "pre" ||
        cls.find("literal") != std::string::npos || cls == "sourceCode" || cls == "computeroutput" || cls == "programlisting")
      return out;
  }
  if (n.type() == pugi::node_pcdata)
    for (const char* p = n.value(); *p; ++p)
      if (*p >= 'a' && *p <= 'z') out.push_back(*p);
  for (auto c : n.children()) out += untranslated_letters(c);
  return out;
}

}  // namespace

TEST(BlockModel, CodeOfEveryKindIsKeptOutOfTheUnits) {
  for (const auto& block : code_blocks()) {
    auto ch = engine::Chapter::parse("<html xmlns=\"http://www.w3.org/1999/xhtml\"><head></head><body>" + block + "</body></html>");
    ASSERT_TRUE(ch) << block;
    std::vector<std::string> inner;
    for (std::size_t i = 0; i < ch->block_count(); ++i) inner.push_back(ch->block_inner(i));
    // Only the prose of the definition list is a unit.
    std::vector<std::string> want;
    if (block.starts_with("<dl>")) want = {"The size in bytes."};
    EXPECT_EQ(inner, want) << block;
    EXPECT_NE(ch->serialize().find(block), std::string::npos) << block;
  }
  // Inline, each kind is a placeholder; a unit's label form writes the code out, and markup in
  // that form is taken back only with the unit's own code.
  auto ch = engine::Chapter::parse(
      "<html xmlns=\"http://www.w3.org/1999/xhtml\"><head></head><body><p>Run <tt>a</tt>, <kbd>b</kbd>, <samp>c</samp>, "
      "<var>d</var>, <span class=\"x literal\">e</span> and <em>stop</em>.</p><h2>Event: <code>'close'</code></h2></body></html>");
  ASSERT_TRUE(ch);
  ASSERT_EQ(ch->block_count(), 2u);
  EXPECT_EQ(ch->block_inner(0),
            "Run <orvik-keep n=\"0\"/>, <orvik-keep n=\"1\"/>, <orvik-keep n=\"2\"/>, <orvik-keep n=\"3\"/>, "
            "<orvik-keep n=\"4\"/> and <em>stop</em>.");
  EXPECT_FALSE(ch->block_plain(0));
  EXPECT_TRUE(ch->block_plain(1));
  EXPECT_EQ(ch->block_label_markup(1), "Event: <code>'close'</code>");
  EXPECT_EQ(ch->block_text_with_code(1), "Event: 'close'");
  EXPECT_FALSE(ch->set_block_markup(1, "Ereignis: <code>'open'</code>")) << "code that is not the unit's own";
  EXPECT_FALSE(ch->set_block_markup(1, "Ereignis")) << "code left out";
  EXPECT_TRUE(ch->set_block_markup(1, "Ereignis: <code>'close'</code>"));
  EXPECT_NE(ch->serialize().find("<h2>Ereignis: <code>'close'</code></h2>"), std::string::npos);
}

TEST(TranslationRun, CodeIsNeverSentAndContentsComeOutTranslatedWithLinksIntact) {
  TempDir dir;
  MockModel mock;
  fs::path src = dir / "code.epub";
  write_zip(src, code_book());

  // The assessment translates the contents page by default.
  {
    auto zip = engine::ZipArchive::open(src);
    ASSERT_TRUE(zip);
    auto book = engine::read_epub(**zip);
    ASSERT_TRUE(book) << book.error();
    auto defaults = engine::chapter_defaults(**zip, *book);
    EXPECT_EQ(defaults.skipped, (std::map<std::string, std::string>{}));
    EXPECT_EQ(defaults.contents, (std::set<std::string>{"contents", "nav"}));
  }

  fs::path out = dir / "code (German).epub";
  EngineEnv env{dir.path(), mock.base(), {}};
  auto engine = env.start();
  std::string job = new_job_id();
  engine->send(fmt::format(
      R"({{"cmd":"start","job_id":"{}","epub_path":"{}","target":"German","model":"custom/mock","glossary_mode":"off","polish_mode":"off","output_path":"{}"}})",
      job, src.string(), out.string()));
  fs::path db = dir / "state.db";
  ASSERT_TRUE(eventually([&] {
    auto row = job_row(db, job);
    return row.is_object() && (row["status"] == "complete" || row["status"] == "failed");
  })) << engine->stderr_text();
  Json row = job_row(db, job);
  ASSERT_EQ(row["status"], "complete") << row.dump(2);
  EXPECT_EQ(extra_of(row)["source_kept_chapters"], Json::array()) << "the contents page is not left out";

  // No code reached the model; the navigation's labels were asked once and reused.
  auto inputs = mock.user_texts();
  ASSERT_FALSE(inputs.empty());
  for (const auto& text : inputs)
    for (const auto& code : kCodeTexts) EXPECT_EQ(text.find(code), std::string::npos) << code << " was sent:\n" << text;
  auto asked = [&](const std::string& s) {
    return std::count_if(inputs.begin(), inputs.end(), [&](const std::string& t) { return t.find(s) != std::string::npos; });
  };
  EXPECT_EQ(asked("Introduction words"), 1) << "the contents page takes the navigation's label";
  EXPECT_EQ(asked("Event: "), 1) << "the navigation and the contents page take the heading's translation";
  EXPECT_EQ(asked(">Agents<"), 1);

  auto zip = engine::ZipArchive::open(out);
  ASSERT_TRUE(zip);
  auto entry = [&](const std::string& name) { return (*zip)->read("OEBPS/" + name).value_or(""); };

  // Every code-only block is in the output as it was in the source.
  std::string ch1 = entry("ch1.xhtml");
  for (std::string block : code_blocks()) {
    if (block.starts_with("<h2>")) block.replace(0, 4, "<h2 id=\"agent\">");
    if (block.starts_with("<dl>")) block = block.substr(0, block.find("<dd>"));
    EXPECT_NE(ch1.find(block), std::string::npos) << block << "\n" << ch1;
  }
  for (const char* want : {"RUN <tt>lb config</tt>, PRESS <kbd>Enter_key</kbd>, READ <samp>out_text</samp>, SET <var>the_count</var> "
                           "AND <span class=\"pre literal\">sphinx_literal</span>.",
                           "<h2 id=\"close\">\xC2\xAB" "EVENT: <code>'close'</code>\xC2\xBB</h2>"})
    EXPECT_NE(ch1.find(want), std::string::npos) << want << "\n" << ch1;

  // The navigation: the label with code is translated around its code, the code-only one is kept.
  std::string nav = entry("nav.xhtml");
  for (const char* want : {"<a href=\"ch1.xhtml#close\">\xC2\xAB" "EVENT: <code>'close'</code>\xC2\xBB</a>",
                           "<a href=\"ch1.xhtml#agent\"><code>new Agent([options])</code></a>",
                           "<a href=\"ch1.xhtml\">\xC2\xAB" "AGENTS\xC2\xBB</a>"})
    EXPECT_NE(nav.find(want), std::string::npos) << want << "\n" << nav;
  std::string ncx = entry("toc.ncx");
  for (const char* want : {"<text>\xC2\xAB" "EVENT: 'close'\xC2\xBB</text>", "<text>new Agent([options])</text>",
                           "<text>\xC2\xAB" "INTRODUCTION WORDS\xC2\xBB</text>", "<text>\xC2\xAB" "SECOND PART\xC2\xBB</text>"})
    EXPECT_NE(ncx.find(want), std::string::npos) << want << "\n" << ncx;

  // The contents page reads in the target language, entries as the navigation reads them.
  std::string contents = entry("contents.xhtml");
  pugi::xml_document page;
  ASSERT_TRUE(page.load_string(contents.c_str())) << contents;
  EXPECT_EQ(untranslated_letters(page), "") << contents;
  EXPECT_NE(contents.find("xml:lang=\"de\""), std::string::npos);
  for (const char* want : {"<a href=\"ch1.xhtml#intro\">\xC2\xAB" "INTRODUCTION WORDS\xC2\xBB</a>",
                           "<a href=\"ch1.xhtml#close\">\xC2\xAB" "EVENT: <code>'close'</code>\xC2\xBB</a>",
                           "<a href=\"ch1.xhtml#agent\"><code>new Agent([options])</code></a>",
                           "\xC2\xAB<a href=\"ch2.xhtml#second\">SECOND PART</a> BEGINS ON PAGE 5\xC2\xBB"})
    EXPECT_NE(contents.find(want), std::string::npos) << want << "\n" << contents;
  // Every link of the page leads to a page of the book and, where it names one, to an element there.
  std::size_t links = 0;
  for (auto x : page.select_nodes("//*[local-name()='a']")) {
    std::string href = x.node().attribute("href").value();
    std::string file = href.substr(0, href.find('#'));
    std::string frag = href.find('#') == std::string::npos ? "" : href.substr(href.find('#') + 1);
    std::string target = entry(file);
    ASSERT_FALSE(target.empty()) << href;
    if (!frag.empty()) {
      EXPECT_NE(target.find("id=\"" + frag + "\""), std::string::npos) << href;
    }
    ++links;
  }
  EXPECT_EQ(links, 5u);
}
