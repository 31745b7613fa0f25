// The block model, href resolution and the output file's safety rules.
#include <gtest/gtest.h>

#include <algorithm>

#include "blocks.hpp"
#include "engine.hpp"
#include "language_tag.hpp"
#include "engine_support.hpp"
#include "epub.hpp"
#include "common/utf8.hpp"
#include "runs/context.hpp"

using namespace orvik;
using namespace orvik::test;
namespace fs = std::filesystem;

// Checks the path of a book through the engine: a chapter is parsed, its text is handed out as
// numbered units, answers are put back by number, and the chapter is serialized. Further tests
// write the archive that holds such chapters and compare it byte for byte, whichever way it was
// made. The rest cover small helpers: resolving hrefs, comparing tags, cutting file names, finding
// language tags and printing progress lines. The tests share no state; those that touch the disk
// work in a temporary folder of their own. Where a fast way and a plain way to one result exist,
// the plain one serves as the reference.
TEST(BlockModel, EveryReaderVisibleTextIsAUnitAndCodeIsNever) {
  auto ch = engine::Chapter::parse(
      "<html xmlns=\"http://www.w3.org/1999/xhtml\"><head><title>T</title><style>p > em { x: 1 }</style></head><body>"
      "<div><p>One <em>two</em>&nbsp;three</p><div>Four</div></div>"
      "<ul><li>Five <span data-orvik-run=\"1\">six</span></li><li>Parent<ul><li>Child</li></ul></li></ul>"
      "<table><caption>Cap</caption><tr><th>Head</th><td>Seven</td></tr></table>"
      "<blockquote><p>Eight</p></blockquote><div>Around <pre>  nine\n  ten</pre> after</div>"
      "<details><summary>Sum</summary>Inside</details><dl><dt>Term</dt><dd>Def</dd></dl>"
      "<p>Call <code>f(x)</code> now</p><p><img src=\"a.png\" alt=\"Picture\"/></p>"
      "<p>See <a href=\"#n\" title=\"Note\">here</a></p><script>if (a &lt; b) {}</script></body></html>");
  ASSERT_TRUE(ch);
  std::vector<std::string> inner;
  for (std::size_t i = 0; i < ch->block_count(); ++i) inner.push_back(ch->block_inner(i));
  // Units stand in document order, and their positions are the indexes used below. A nested block
  // splits its parent's text: "Around" and "after" are two units because the pre between them is
  // none. Attribute text forms units of its own, so the link's title, "Note", comes right after
  // the paragraph that holds the link. Inline code is replaced by a placeholder numbered from 0
  // within its unit.
  EXPECT_EQ(inner, (std::vector<std::string>{"T", "One <em>two</em>\xC2\xA0three", "Four", "Five <span data-orvik-run=\"1\">six</span>",
                                             "Parent", "Child", "Cap", "Head", "Seven", "Eight", "Around", "after", "Sum",
                                             "Inside", "Term", "Def", "Call <orvik-keep n=\"0\"/> now", "Picture",
                                             "See <a href=\"#n\" title=\"Note\">here</a>", "Note"}));
  EXPECT_EQ(ch->block_container(0), "title");
  EXPECT_TRUE(ch->set_block_inner(1, "Un <em>deux</em> trois"));
  // A refused answer must leave its unit as it was: the output checked below still has "Four" in
  // its div.
  EXPECT_FALSE(ch->set_block_inner(2, "broken <em>markup"));
  EXPECT_TRUE(ch->set_block_inner(16, "Rufe <orvik-keep n=\"0\"/> auf"));
  EXPECT_FALSE(ch->set_block_inner(16, "Rufe auf")) << "a lost placeholder is refused";
  // Unit 18 goes in first, with the old title in its markup, and unit 19 then changes that title.
  // The title unit must therefore still reach the link after its paragraph has been replaced; the
  // output has both "hier" and "Notiz".
  EXPECT_TRUE(ch->set_block_inner(18, "Siehe <a href=\"#n\" title=\"Note\">hier</a>"));
  EXPECT_TRUE(ch->set_block_inner(19, "Notiz"));
  EXPECT_FALSE(ch->set_block_inner(17, "<b>Bild</b>")) << "an attribute takes no markup";
  EXPECT_TRUE(ch->set_block_inner(17, "Bild &amp; Text"));
  std::string out = ch->serialize();
  // The script comes back inside a commented CDATA section because its bare < would not be
  // well-formed XML, while an HTML reader takes the two marker lines for script comments. The
  // style holds only a >, which both read alike, so it stays unwrapped.
  for (const char* want : {"<p>Un <em>deux</em> trois</p>", "<div>Four</div>", "<p>Rufe <code>f(x)</code> auf</p>",
                           "alt=\"Bild &amp; Text\"", "<a href=\"#n\" title=\"Notiz\">hier</a>", "<pre>  nine\n  ten</pre>",
                           "<style>p > em { x: 1 }</style>", "<script>//<![CDATA[\nif (a < b) {}\n//]]></script>"})
    EXPECT_NE(out.find(want), std::string::npos) << want << "\n" << out;
  EXPECT_FALSE(engine::Chapter::parse("<html><body><p>unclosed</body></html>"));
  // The same kind of unclosed markup that parse refuses is accepted here: the second p ends the
  // first, which gives two units.
  auto tolerant = engine::Chapter::parse_html("<html><body><p>unclosed<br><p>second &eacute;</body></html>");
  ASSERT_TRUE(tolerant);
  ASSERT_EQ(tolerant->block_count(), 2u);
  EXPECT_EQ(tolerant->block_text(1), "second \xC3\xA9");
}

// An answer read into the chapter and moved into place leaves the chapter as putting its markup in
// does, a refused or dropped one leaves it as it was, and a unit's links read from the chapter
// are those its markup reads back.
TEST(BlockModel, AnswersHeldInTheChapterGoInAsTheirMarkupDoes) {
  const std::string xhtml =
      "<html xmlns=\"http://www.w3.org/1999/xhtml\"><head><title>T</title></head><body>"
      "<p>One <em>two</em> three</p><p>Call <code>f(x)</code> now</p>"
      "<p id=\"p3\">See <a href=\"b.xhtml#x\">there</a> &amp; <a id=\"r1\" href=\"#n1\" title=\"Note\">here</a></p>"
      "<p><img src=\"a.png\" alt=\"Picture\"/></p>"
      "<p>Math <svg xmlns=\"http://www.w3.org/2000/svg\"><text>x</text></svg> end</p></body></html>";
  // Each answer is paired with the first words of the unit it is meant for. The table doesn't say
  // which answers are acceptable; set_block_inner decides that in the loop, and the other way has
  // to agree. Among them are a lost placeholder, one with an unknown number, a dropped link, line
  // breaks in text and in an attribute, and markup meant for an attribute.
  const std::vector<std::pair<std::string, std::string>> answers = {
      {"One", "Eins"},
      {"One", "Un <em>deux</em> trois &#233; &amp; &lt;"},
      {"One", "Un\n<em>deux</em>\r\n  trois"},
      {"One", "broken <em>markup"},
      {"One", "<em>a</em></em>"},
      {"Call", "Rufe <orvik-keep n=\"0\"/> auf"},
      {"Call", "Rufe auf"},
      {"Call", "Rufe <orvik-keep n=\"7\"/> auf"},
      {"See", "Siehe <a href=\"b.xhtml#x\">dort</a> &amp; <a id=\"r1\" href=\"#n1\" title=\"Note\">hier</a>"},
      {"See", "Siehe <a title=\"a &quot;b&quot;\nc\" href=\"#n1\">hier</a>"},
      {"Note", "Notiz &amp; mehr"},
      {"Note", "<b>Notiz</b>"},
      {"Picture", "Bild"},
      {"Math", "Mathe <orvik-keep n=\"0\"/> Ende"},
  };
  // Gives the first unit whose markup starts with the lead, or block_count() when there is none,
  // which the ASSERT_LT in the loop turns into a failure before the index is used.
  auto unit_of = [](const engine::Chapter& ch, const std::string& lead) {
    for (std::size_t i = 0; i < ch.block_count(); ++i)
      if (ch.block_inner(i).starts_with(lead)) return i;
    return ch.block_count();
  };
  const auto original = engine::Chapter::parse(xhtml);
  ASSERT_TRUE(original);
  for (const auto& [lead, answer] : answers) {
    // Both copies are parsed afresh for each answer, so a change made by one answer can't hide or
    // cause a difference in the next.
    auto by_markup = engine::Chapter::parse(xhtml), held = engine::Chapter::parse(xhtml);
    ASSERT_TRUE(by_markup && held);
    const std::size_t i = unit_of(*held, lead);
    ASSERT_LT(i, held->block_count()) << lead;
    const bool put = by_markup->set_block_inner(i, answer);
    pugi::xml_node node = held->read_answer(answer);
    // Reading fails for exactly the answers that are not well-formed. Whether an answer suits its
    // unit is decided later: "Rufe auf" reads well, although it has lost its placeholder.
    EXPECT_EQ(static_cast<bool>(node), engine::fragment_well_formed(answer)) << answer;
    // set_block_answer is called only with a node that was read. When it refuses one, nothing here
    // drops the node, yet the two chapters must still serialize alike, so a refusal has to clear
    // the held answer away itself.
    const bool moved = node && held->set_block_answer(i, node);
    EXPECT_EQ(moved, put) << answer;
    EXPECT_EQ(held->serialize(), by_markup->serialize()) << answer;
    // Dropped, a well-formed answer leaves nothing behind.
    auto dropped = engine::Chapter::parse(xhtml);
    // For an answer that can't be read there is no node to drop, so the comparison below also
    // shows that a failed read leaves no remains in the chapter.
    if (pugi::xml_node again = dropped->read_answer(answer)) dropped->drop_answer(again);
    EXPECT_EQ(dropped->serialize(), original->serialize()) << answer;
  }
  for (std::size_t i = 0; i < original->block_count(); ++i) {
    pugi::xml_document frag;
    ASSERT_TRUE(engine::read_fragment(frag, original->block_inner(i))) << i;
    // Links read straight from the chapter must equal those found by parsing the unit's markup
    // again. This runs over all units, so those without a link and those made from an attribute
    // are compared too.
    EXPECT_EQ(original->block_link_targets(i), engine::link_targets(frag.document_element())) << original->block_inner(i);
  }
  auto as_html = engine::Chapter::parse_html("<html><body><p>See <a href=\"#n1\">here</p></body></html>");
  ASSERT_TRUE(as_html);
  // The paragraph does hold a link, but a chapter read by parse_html gives a false value here. A
  // caller must not take that to mean that the unit has no links.
  EXPECT_FALSE(as_html->block_link_targets(0));
}

// What is marked translate="no" (the references and notes a PDF conversion carries over) is
// never a unit: a block is copied as it stands, an inline element travels like inline code.
TEST(BlockModel, WhatIsMarkedTranslateNoIsCarriedAsItStands) {
  auto ch = engine::Chapter::parse(
      "<html xmlns=\"http://www.w3.org/1999/xhtml\"><head><title>T</title></head><body>"
      "<p class=\"reference\" translate=\"no\">[1] Keeper, <em>The Wall</em>.</p>"
      "<div translate=\"no\"><p>Nested note</p></div>"
      "<p>Send <span translate=\"NO\">Lanternmaker</span> away</p><p translate=\"yes\">Also sent</p></body></html>");
  ASSERT_TRUE(ch);
  std::vector<std::string> inner;
  for (std::size_t i = 0; i < ch->block_count(); ++i) inner.push_back(ch->block_inner(i));
  // The attribute's value is compared without regard to case, since "NO" protects its span, and
  // "yes" protects nothing. A marked block also covers what is inside it: the paragraph in the
  // marked div is no unit. That leaves the sentence with the placeholder at index 1.
  EXPECT_EQ(inner, (std::vector<std::string>{"T", "Send <orvik-keep n=\"0\"/> away", "Also sent"}));
  EXPECT_TRUE(ch->set_block_inner(1, "Schick <orvik-keep n=\"0\"/> fort"));
  std::string out = ch->serialize();
  for (const char* want : {"<p class=\"reference\" translate=\"no\">[1] Keeper, <em>The Wall</em>.</p>", "<p>Nested note</p>",
                           "<p>Schick <span translate=\"NO\">Lanternmaker</span> fort</p>"})
    EXPECT_NE(out.find(want), std::string::npos) << want << "\n" << out;
}

TEST(BlockModel, EntitiesDecodeOnceAndOutputReadsAlikeAsXmlAndHtml) {
  // Entities of the XHTML 1.1 DTD that are not XML's own: decoded to characters, never escaped.
  auto ch = engine::Chapter::parse(
      "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><!DOCTYPE html PUBLIC \"-//W3C//DTD XHTML 1.1//EN\" "
      "\"http://www.w3.org/TR/xhtml11/DTD/xhtml11.dtd\"><html xmlns=\"http://www.w3.org/1999/xhtml\" xml:lang=\"en\">"
      "<head><title>x</title><meta http-equiv=\"Content-Type\" content=\"text/html; charset=iso-8859-1\"/></head>"
      "<body lang=\"en\"><p>&ugrave;&Aring;&rarr;&frac12;&oelig; &amp; &lt;</p><p lang=\"fr\">Bonjour</p>"
      "<a id=\"n\"/><p/><script src=\"x.js\"/><p lang=\"en-GB\" title=\"&eacute;t&eacute;\">x</p></body></html>");
  ASSERT_TRUE(ch);
  // The characters are UTF-8 although the declaration names ISO-8859-1. The ampersand and the
  // less-than sign stay escaped because block_inner returns markup, not plain text.
  EXPECT_EQ(ch->block_inner(1), "\xC3\xB9\xC3\x85\xE2\x86\x92\xC2\xBD\xC5\x93 &amp; &lt;");
  // The last argument is the language being replaced. It matches "en" and also the regional
  // "en-GB", so both become "de", while the paragraph marked "fr" keeps its own language.
  ch->set_language("de", false, "en");
  std::string out = ch->serialize();
  // The declaration and the meta element must both name the encoding that is really written. Empty
  // a, p and script elements get an end tag because an HTML reader ignores the slash on them and
  // would take what follows as their content.
  for (const char* want : {"<?xml version=\"1.0\" encoding=\"UTF-8\"?>", "charset=utf-8", "<a id=\"n\"></a>", "<p></p>",
                           "<script src=\"x.js\"></script>", "<body lang=\"de\">", "<p lang=\"fr\">", "lang=\"de\" title=\"\xC3\xA9t\xC3\xA9\"",
                           "xml:lang=\"de\""})
    EXPECT_NE(out.find(want), std::string::npos) << want << "\n" << out;
  // A reference whose ampersand was escaped once more would show up as literal text in the book.
  EXPECT_EQ(out.find("&amp;ugrave;"), std::string::npos);
  // Only void elements (here the meta) are self-closed.
  EXPECT_EQ(out.find("/>"), out.rfind("/>")) << out;
}

// Only HTML's named references are rewritten; a text with none to rewrite is handed back itself.
TEST(BlockModel, NamedReferencesBecomeNumericAndOtherTextIsNotCopied) {
  // Left alone are XML's five names, numeric references, unknown names, a bare ampersand and a
  // name without its semicolon, as in the last case. Only a complete, known name turns into its
  // number: &eacute; becomes &#233;.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"<p>plain text</p>", "<p>plain text</p>"},
      {"&amp; &lt;&gt;&quot;&apos; &#233; &#x41; & &; &nosuch; a&b", "&amp; &lt;&gt;&quot;&apos; &#233; &#x41; & &; &nosuch; a&b"},
      {"&eacute;t&eacute;", "&#233;t&#233;"},
      {"x &amp; &rarr; y &", "x &amp; &#8594; y &"},
      {"&hellip;&nbsp", "&#8230;&nbsp"},
  };
  for (const auto& [in, want] : cases) {
    EXPECT_EQ(engine::normalize_entities(in), want) << in;
    std::string scratch;
    const std::string& out = engine::normalize_entities(in, scratch);
    EXPECT_EQ(out, want) << in;
    // Comparing addresses shows whether a copy was made: with nothing to rewrite, the result is
    // the input object itself. Such a result is good only as long as the input lives.
    EXPECT_EQ(&out == &in, in == want) << in;
  }
}

TEST(BlockModel, TagSequencesCompareStructure) {
  // Attributes and text are left out; a closing tag keeps its slash in front and a self-closed one
  // has it at the end.
  EXPECT_EQ(engine::tag_sequence("a <em class=\"x\">b</em><br/>"), (std::vector<std::string>{"em", "/em", "br/"}));
  EXPECT_TRUE(engine::fragment_well_formed("x &amp; <b>y</b>"));
  EXPECT_FALSE(engine::fragment_well_formed("x <b>y"));
  // same_tags says what comparing the sorted sequences says, whatever the order of the tags.
  const std::vector<std::pair<std::string, std::string>> pairs = {
      {"a <em>b</em> c", "x <em>y</em> z"},
      {"<em>a</em><b>b</b>", "<b>b</b><em>a</em>"},
      {"<em>a</em>", "<i>a</i>"},
      {"<em>a</em>", "<em>a"},
      {"<br/>a", "a<br />"},
      {"<br/>a", "a<br>"},
      {"plain", "plain too"},
      {"plain", "<em>not</em>"},
      {"a <!-- note --> b<?pi x?>", "a b"},
      {"a < b", "a &lt; b"},
      {"<a href=\"#n1\">1</a> and <x/", "<a href=\"#n1\">1</a> and"},
      {"</x/><y>", "<y></x/>"},
      {"<em>a</em><em>b</em>", "<em>a</em></em><em>b"},
      {"<!--c--><em>x</em>", "<!--c--><b>x</em>"},
  };
  for (const auto& [a, b] : pairs) {
    // Sorting makes the comparison one of counts, not of order or nesting. Both sides of the pair
    // with "</em></em>" have two opening and two closing em tags, so they count as the same
    // although one is badly nested. same_tags alone is thus no check that a fragment is
    // well-formed.
    auto x = engine::tag_sequence(a), y = engine::tag_sequence(b);
    std::sort(x.begin(), x.end());
    std::sort(y.begin(), y.end());
    // Starts as true so that a pair without tags passes only if same_tags sets it to false. Its
    // value is checked only for pairs that match; for others nothing is promised.
    bool any = true;
    EXPECT_EQ(engine::same_tags(a, b, any), x == y) << a << " | " << b;
    if (x == y) {
      EXPECT_EQ(any, !x.empty()) << a << " | " << b;
    }
  }
}

TEST(EpubPaths, HrefsResolveInsideTheArchiveOnly) {
  // The fragment is cut off and %20 is decoded, since archive entries are looked up by their plain
  // names.
  EXPECT_EQ(engine::resolve_href("OEBPS/", "text/ch%201.xhtml#frag"), "OEBPS/text/ch 1.xhtml");
  EXPECT_EQ(engine::resolve_href("OEBPS/text/", "../images/a.png"), "OEBPS/images/a.png");
  EXPECT_EQ(engine::resolve_href("", "./a/./b.xhtml"), "a/b.xhtml");
  // The first ".." uses up OEBPS and the second would climb above the archive's root, so the
  // result is empty.
  EXPECT_EQ(engine::resolve_href("OEBPS/", "../../etc/passwd"), "");
}

TEST(EpubOutput, ContainerIsRightAndSymbolicLinksAreNotFollowed) {
  TempDir dir;
  EpubBuilder b;
  b.chapters = 1;
  b.write(dir / "in.epub");
  auto zip = engine::ZipArchive::open(dir / "in.epub");
  ASSERT_TRUE(zip);
  ASSERT_TRUE(engine::write_epub(**zip, {{"OEBPS/extra.txt", "x"}}, dir / "out.epub"));
  auto out = engine::ZipArchive::open(dir / "out.epub");
  ASSERT_TRUE(out);
  // The EPUB container format wants mimetype as the first entry, uncompressed and without extra
  // fields, so that a reader can recognise the file by its leading bytes.
  EXPECT_EQ((*out)->names().front(), "mimetype");
  EXPECT_EQ(*(*out)->read("mimetype"), "application/epub+zip");
  // Stored, without extra fields: the bytes stand at a fixed place in the file.
  EXPECT_EQ(slurp(dir / "out.epub").substr(30, 28), "mimetypeapplication/epub+zip");

  spit(dir / "victim.txt", "keep me");
  fs::create_symlink(dir / "victim.txt", dir / "link.epub");
  // Writing to the link has to fail, leaving both the link and the file it points to as they were.
  auto st = engine::write_epub(**zip, {}, dir / "link.epub");
  EXPECT_FALSE(st);
  EXPECT_EQ(slurp(dir / "victim.txt"), "keep me");
  EXPECT_TRUE(fs::is_symlink(dir / "link.epub"));
  // No temporary file is left behind.
  std::size_t entries = std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator());
  // The four are in.epub, out.epub, victim.txt and the link itself.
  EXPECT_EQ(entries, 4u);
}

// A chapter deflated once for the pack goes into the book as it is: the file is the one that
// deflating its text while writing makes, byte for byte (a large chapter, a tiny one, one of many
// repeats and one of scattered bytes among them).
TEST(EpubOutput, PreDeflatedEntriesWriteTheSameBookAsTheirTexts) {
  TempDir dir;
  EpubBuilder b;
  b.chapters = 4;
  b.write(dir / "in.epub");
  auto zip = engine::ZipArchive::open(dir / "in.epub");
  ASSERT_TRUE(zip);
  std::string big = EpubBuilder::chapter_xhtml(1, 2000), noise;
  std::uint32_t x = 7;
  // A fixed seed and unsigned arithmetic that wraps give the same scattered bytes on each run; the
  // top eight bits of each step are kept.
  for (int i = 0; i < 200000; ++i) noise.push_back(static_cast<char>((x = x * 1103515245 + 12345) >> 24));
  std::map<std::string, std::string> texts = {{"OEBPS/chapter1.xhtml", big},
                                              {"OEBPS/chapter2.xhtml", "<p>x</p>"},
                                              {"OEBPS/chapter3.xhtml", std::string(300000, 'a')},
                                              {"OEBPS/noise.bin", noise}};
  // One entry goes in as plain text in both books, so the second call mixes replaced and already
  // deflated entries.
  std::map<std::string, std::string> replaced = {{"OEBPS/content.opf", *(*zip)->read("OEBPS/content.opf") + "\n"}};
  std::map<std::string, DeflatedText> deflated;
  for (const auto& [name, text] : texts) deflated[name] = deflate_as_book(text);
  auto all = replaced;
  all.insert(texts.begin(), texts.end());
  ASSERT_TRUE(engine::write_epub(**zip, all, dir / "text.epub"));
  ASSERT_TRUE(engine::write_epub(**zip, replaced, deflated, {}, dir / "deflated.epub"));
  std::string a = slurp(dir / "text.epub"), d = slurp(dir / "deflated.epub");
  EXPECT_EQ(a.size(), d.size());
  // The two books are written one after the other, so their time stamps may differ; they are taken
  // out before the bytes are compared.
  auto a_bytes = zip_without_times(a), d_bytes = zip_without_times(d);
  ASSERT_TRUE(a_bytes && d_bytes);
  EXPECT_TRUE(*a_bytes == *d_bytes);
  auto out = engine::ZipArchive::open(dir / "deflated.epub");
  ASSERT_TRUE(out);
  for (const auto& [name, text] : texts) EXPECT_EQ((*out)->read(name), text) << name;
  // A text in `replaced` wins over a deflated one of the same name.
  ASSERT_TRUE(engine::write_epub(**zip, {{"OEBPS/chapter1.xhtml", "<p>new</p>"}}, deflated, {}, dir / "both.epub"));
  out = engine::ZipArchive::open(dir / "both.epub");
  ASSERT_TRUE(out);
  EXPECT_EQ((*out)->read("OEBPS/chapter1.xhtml"), "<p>new</p>");
  // The other deflated entries still go in when one of them is overruled.
  EXPECT_EQ((*out)->read("OEBPS/chapter3.xhtml"), texts["OEBPS/chapter3.xhtml"]);
}

// A book too large to assemble in memory is written through a file beside the target; the file
// holds the same archive as one assembled in memory: written again from the first (small enough
// now, its long entry deflated), the second has the same bytes.
TEST(EpubOutput, BooksWrittenThroughMemoryAndThroughAFileAreTheSame) {
  TempDir dir;
  EpubBuilder b;
  b.chapters = 3;
  b.write(dir / "in.epub");
  auto zip = engine::ZipArchive::open(dir / "in.epub");
  ASSERT_TRUE(zip);
  // The uncompressed length has to pass the limit. A run of one letter deflates to very little, so
  // a size taken after deflating would stay far below it.
  const std::string long_text(engine::kEpubAssembledInMemory + 1000, 'a');
  ASSERT_TRUE(engine::write_epub(**zip, {{"OEBPS/chapter2.xhtml", "<p>new</p>"}, {"OEBPS/long.txt", long_text}},
                                 dir / "through-file.epub"));
  auto first = engine::ZipArchive::open(dir / "through-file.epub");
  ASSERT_TRUE(first);
  EXPECT_EQ((*first)->read("OEBPS/long.txt"), long_text);
  EXPECT_EQ((*first)->read("OEBPS/chapter2.xhtml"), "<p>new</p>");
  // The source is the first result, not in.epub, and nothing is replaced, so the contents are
  // equal and only the way of writing differs.
  ASSERT_TRUE(engine::write_epub(**first, {}, dir / "through-memory.epub"));
  auto a = zip_without_times(slurp(dir / "through-file.epub")), m = zip_without_times(slurp(dir / "through-memory.epub"));
  ASSERT_TRUE(a && m);
  EXPECT_TRUE(*a == *m);
  // Only the two books and the source are there: no temporary file is left behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 3);
}

// The output book's own name: reserved characters out, at most 150 bytes, and never half a
// character at the cut, whatever the character's width.
TEST(EpubOutput, FileNamesAreCutBeforeACharacter) {
  // Spaces and dots go from both ends, and the colon, question mark and asterisk are removed
  // inside.
  EXPECT_EQ(engine::runs::safe_file_name(" .My: Book?* (German). "), "My Book (German)");
  // When no character is left, a fixed name stands in, so the result isn't empty.
  EXPECT_EQ(engine::runs::safe_file_name("<>|"), "output");
  for (const std::string ch : {"\xC3\xA9", "\xE6\x9C\xAC", "\xF0\x9F\x93\x96"}) {
    // The lead shifts where characters begin, so the limit falls at different places inside one.
    // With width 4 and lead 1, 37 characters end at byte 149 and the next would need 153, so the
    // cut comes at 149.
    for (std::size_t lead = 0; lead < 4; ++lead) {
      std::string title = std::string(lead, 'a');
      while (title.size() < 200) title += ch;
      std::string name = engine::runs::safe_file_name(title);
      EXPECT_LE(name.size(), 150u);
      // The lower bound shows that no more is cut than needed: less than one whole character's
      // room may stay unused.
      EXPECT_GT(name.size(), 150u - ch.size());
      EXPECT_TRUE(utf8_valid(name)) << "lead " << lead << ", width " << ch.size();
    }
  }
}

TEST(Languages, TargetNamesAndTagsBecomeLanguageTags) {
  EXPECT_EQ(engine::language_tag("German"), "de");
  EXPECT_EQ(engine::language_tag(" french "), "fr");
  // Case is put right by part: the region in capitals, the script with one capital.
  EXPECT_EQ(engine::language_tag("pt-br"), "pt-BR");
  EXPECT_EQ(engine::language_tag("zh-hant"), "zh-Hant");
  EXPECT_EQ(engine::language_tag("Klingon"), "");
  // Every name of the Translate screen's target list has its tag.
  EXPECT_EQ(engine::language_tag("Mandarin (Simplified)"), "zh-Hans");
  EXPECT_EQ(engine::language_tag("Portuguese (Portugal)"), "pt-PT");
  EXPECT_EQ(engine::language_tag("Norwegian (Bokm\xc3\xa5l)"), "nb");
  EXPECT_EQ(engine::language_tag("Spanish (Latin America)"), "es-419");
  // A text that merely begins like a tag is refused whole, not shortened to "de".
  EXPECT_EQ(engine::language_tag("de/../x"), "");
}

TEST(OneShotFrame, ProgressLinesAreWrittenWhole) {
  TempDir dir;
  // Standard error is kept aside and put back before the check, so that a failure is still
  // reported on the real one.
  int saved = ::dup(2);
  int fd = ::open((dir / "err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ::dup2(fd, 2);
  engine::write_progress("pages", 3, 10);
  ::dup2(saved, 2);
  ::close(fd);
  ::close(saved);
  // The whole file is compared, so the line must end in a newline and nothing else may be written
  // with it.
  EXPECT_EQ(slurp(dir / "err"), "ORVIK-PROGRESS {\"phase\":\"pages\",\"done\":3,\"total\":10}\n");
}
