// The share of reader-visible letters left untranslated across the public test books (Debian's
// live-manual-epub, ten languages), each translated through the engine with the mock model. The
// mock upper-cases what it translates, so a lower-case ASCII letter in reader-visible text (text
// outside code and raw text, alt and title attributes, contents labels) is one the reader meets
// untranslated; the share is those over all ASCII letters. Target: below 0.1 %.
#include <pugixml.hpp>

#include <cstdio>
#include <set>

#include "engine_support.hpp"
#include "epub.hpp"

using namespace orvik;
using namespace orvik::test;
namespace fs = std::filesystem;

namespace {

// One Count is filled per book, then added to the run's total. letters takes both cases and
// untranslated only the lower-case ones, so untranslated is at most letters.
struct Count {
  long letters = 0;
  long untranslated = 0;
};

// Works byte by byte: "Ab c" adds 3 letters, 2 of them untranslated. The bytes of a non-ASCII
// UTF-8 character lie outside both ranges, so accented and non-Latin letters enter neither figure.
void count_text(const char* s, Count& c) {
  for (; *s; ++s) {
    if ((*s >= 'a' && *s <= 'z') || (*s >= 'A' && *s <= 'Z')) ++c.letters;
    if (*s >= 'a' && *s <= 'z') ++c.untranslated;
  }
}

// Walks the tree depth first. A code or raw element returns before its attributes and children are
// looked at, so its whole subtree stays out of the count.
void count_node(const pugi::xml_node& n, Count& c) {
  static const std::set<std::string> code = {"pre", "code", "kbd", "samp", "var", "script", "style", "svg", "math"};
  if (n.type() == pugi::node_element) {
    std::string name = n.name();
    // Drops a namespace prefix: "svg:math" is looked up as "math". Without a colon find gives
    // npos, and npos + 1 wraps to 0, which keeps the whole name.
    if (code.count(name.substr(name.find(':') + 1))) return;
    // pugixml gives an empty string for an attribute that is absent, so no check is needed here.
    for (const char* a : {"alt", "title"}) count_text(n.attribute(a).value(), c);
  }
  if (n.type() == pugi::node_pcdata || n.type() == pugi::node_cdata) count_text(n.value(), c);
  for (auto ch : n.children()) count_node(ch, c);
}

// Adds to total only at the very end: a book that fails at an earlier step returns false and
// leaves the total as it was.
bool translate_book(const fs::path& src, Count& total) {
  TempDir dir;
  MockModel mock;
  fs::path out = dir / "out.epub";
  EngineEnv env{dir.path(), mock.base(), {}};
  auto engine = env.start();
  std::string job = new_job_id();
  engine->send(fmt::format(
      R"({{"cmd":"start","job_id":"{}","epub_path":"{}","target":"German","model":"custom/mock","glossary_mode":"off","output_path":"{}","chapter_concurrency":8}})",
      job, src.string(), out.string()));
  fs::path db = dir / "state.db";
  Json row;
  // row keeps what the last look at the job read. If five minutes pass without a final status, the
  // check after the shutdown turns the book down.
  eventually([&] {
    row = job_row(db, job);
    return row.is_object() && (row["status"] == "complete" || row["status"] == "failed");
  }, std::chrono::milliseconds(300000));
  // The engine is stopped on every outcome, and has ended before the output is opened.
  engine->send(R"({"cmd":"shutdown"})");
  engine->wait();
  if (!row.is_object() || row["status"] != "complete") return false;
  auto zip = engine::ZipArchive::open(out);
  if (!zip) return false;
  auto book = engine::read_epub(**zip);
  if (!book) return false;
  Count c;
  std::vector<std::string> docs;
  for (const auto& ch : engine::spine_chapters(*book)) docs.push_back(ch.path);
  // The navigation document may also be a spine chapter; it is added only when it is not, so its
  // labels count once.
  if (book->nav_path && std::find(docs.begin(), docs.end(), *book->nav_path) == docs.end()) docs.push_back(*book->nav_path);
  for (const auto& path : docs) {
    auto text = (*zip)->read(path);
    pugi::xml_document d;
    if (text && d.load_buffer(text->data(), text->size())) count_node(d, c);
  }
  for (const auto& m : book->manifest) {
    // The NCX holds contents labels outside the XHTML documents. Only text under navLabel is
    // taken, and local-name() matches it under any namespace prefix.
    if (m.media_type != "application/x-dtbncx+xml") continue;
    auto text = (*zip)->read(m.path);
    pugi::xml_document d;
    if (text && d.load_buffer(text->data(), text->size()))
      for (auto x : d.select_nodes("//*[local-name()='navLabel']//text()")) count_text(x.node().value(), c);
  }
  std::printf("%-28s letters %8ld, untranslated %6ld (%.4f %%)\n", src.filename().c_str(), c.letters, c.untranslated,
              c.letters ? 100.0 * static_cast<double>(c.untranslated) / static_cast<double>(c.letters) : 0.0);
  total.letters += c.letters;
  total.untranslated += c.untranslated;
  return true;
}

}  // namespace

int main() {
  std::vector<fs::path> books;
  for (const auto& d : fs::directory_iterator("/usr/share/doc")) {
    if (!d.path().filename().string().starts_with("live-manual")) continue;
    // With the error code, a path that cannot be opened as a directory yields an empty walk where
    // the other constructor would throw.
    std::error_code ec;
    for (const auto& f : fs::recursive_directory_iterator(d.path(), ec))
      if (f.path().extension() == ".epub") books.push_back(f.path());
  }
  std::sort(books.begin(), books.end());
  if (books.empty()) {
    std::printf("no public test books: install the Debian package live-manual-epub\n");
    return 1;
  }
  Count total;
  bool all = true;
  for (const auto& b : books) {
    // A failed book fails the run, but the loop goes on so that the others are still reported.
    if (!translate_book(b, total)) {
      std::printf("%s: the run did not complete\n", b.filename().c_str());
      all = false;
    }
  }
  // With no letters counted the share is 100, so an empty result misses the target. 1,000
  // untranslated of 1,000,000 is 0.1 and misses it too, as the comparison is strict.
  double share = total.letters ? 100.0 * static_cast<double>(total.untranslated) / static_cast<double>(total.letters) : 100.0;
  std::printf("all %zu books: letters %ld, untranslated %ld: %.4f %%\n", books.size(), total.letters, total.untranslated, share);
  bool pass = all && share < 0.1;
  std::printf("target: untranslated share < 0.1 %%: %s\n", pass ? "met" : "NOT met");
  return pass ? 0 : 1;
}
