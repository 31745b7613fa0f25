// `rebuild-epub <epub_id> <pass> <out> [--bilingual [--bilingual-order original_first|translation_first]]`:
// a new EPUB of the book with the pass's saved edits applied, optionally with the original of each
// paragraph beside it. The source archive is copied with the chapters replaced; the file is
// written beside the target and renamed over it.
#include <regex>
#include <stdexcept>

#include <fmt/format.h>

#include "common/atomic_store.hpp"
#include "language_tag.hpp"
#include "oneshot/compare_book.hpp"
#include "oneshot/compare_commands.hpp"
#include "oneshot/option_args.hpp"

namespace orvik::engine {

namespace {

// Saved edits of a chapter in ascending numeric key order.
std::vector<const Json*> ordered_edits(const Json& chapter_edits) {
  std::vector<std::pair<long long, const Json*>> keyed;
  if (chapter_edits.is_object())
    for (const auto& [k, v] : chapter_edits.items()) {
      try {
        keyed.emplace_back(std::stoll(k), &v);
      } catch (const std::exception&) {
        keyed.emplace_back(-1, &v);
      }
    }
  std::sort(keyed.begin(), keyed.end(), [](const auto& x, const auto& y) { return x.first < y.first; });
  std::vector<const Json*> out;
  for (auto& [k, v] : keyed) out.push_back(v);
  return out;
}

}  // namespace

Json rebuild_epub_command(const std::vector<std::string>& args) {
  auto a = parse_option_args(args, {"--bilingual-order"}, {"--bilingual"});
  if (a.positional.size() != 3) throw std::runtime_error("usage: rebuild-epub <epub_id> <pass> <out> [--bilingual]");
  const std::string& pass = a.positional[1];
  if (!valid_pass(pass)) throw std::runtime_error(fmt::format("invalid pass: {}", pass));
  const bool bilingual = a.has("--bilingual");
  const bool translation_first = a.value("--bilingual-order") == "translation_first";
  std::filesystem::path out = a.positional[2];
  if (!out.is_absolute()) throw std::runtime_error("the output path must be absolute");

  BookFiles book = load_book(a.positional[0]);
  Json saved = read_saved_edits(book.dir, pass);
  std::map<std::string, std::string> replaced;
  std::size_t applied = 0, stale = 0, unparsable = 0;
  for (const auto& ch : book.chapters) {
    const auto& own = ch.of_pass(pass);
    const auto& machine = own ? own : ch.translated;  // a chapter the polish left out keeps the translation
    const Json edits = saved.contains(ch.ref.sid) ? saved[ch.ref.sid] : Json::object();
    auto list = ordered_edits(edits);
    if (!machine) {
      stale += list.size();
      continue;
    }
    auto doc = BlockDoc::open(*machine);
    if (!doc) {
      unparsable += list.size();
      continue;
    }
    std::map<std::string, std::size_t> rank;
    for (const Json* e : list) {
      auto was = json_str(e->value("was", Json()));
      auto html = json_str(e->value("html", Json()));
      if (!was || !html) {
        ++unparsable;
        continue;
      }
      // Edits stored before occurrences were kept stand for the k-th block of their text.
      std::size_t occ = rank[*was]++;
      if (auto o = json_u64(e->value("occurrence", Json()))) occ = *o;
      auto at = doc->find(trimmed(*was), occ);
      if (!at) ++stale;
      else if (!doc->set_inner(*at, *html)) ++unparsable;
      else ++applied;
    }
    if (bilingual && ch.source) {
      if (auto src = BlockDoc::open(*ch.source); src && src->size() == doc->size()) {
        for (std::size_t i = 0; i < doc->size(); ++i)
          if (src->text(i) != doc->text(i)) doc->add_beside(i, *src, i, !translation_first);
      }
    }
    replaced[ch.ref.path] = doc->serialize();
  }
  // The package names the translation's language, as the translation run's own output does.
  if (auto meta = read_file(book.dir / "meta.json")) {
    auto m = parse_lenient(*meta);
    std::string tag = m && m->is_object() ? language_tag(m->value("target_language", "")) : "";
    if (auto opf = book.zip->read(book.epub.opf_path); opf && !tag.empty() && !bilingual) {
      static const std::regex lang(R"((<dc:language[^>]*>)[^<]*(</dc:language>))");
      replaced[book.epub.opf_path] = std::regex_replace(*opf, lang, "$1" + tag + "$2");
    }
  }
  if (auto st = write_epub(*book.zip, replaced, out); !st)
    throw std::runtime_error(fmt::format("could not write the EPUB: {}", st.error()));
  return Json{{"ok", true},       {"error", nullptr},          {"path", out.string()},
              {"edits_applied", applied}, {"edits_stale", stale}, {"edits_unparsable", unparsable}};
}

}  // namespace orvik::engine
