// `compare <epub_id>`: the whole book as the Compare & Edit screen reads it: every chapter in its
// three versions, what the translation run did with it, and the saved edits of both passes.
#include <set>
#include <stdexcept>

#include "common/atomic_store.hpp"
#include "oneshot/args.hpp"
#include "oneshot/compare_book.hpp"
#include "oneshot/compare_commands.hpp"

namespace orvik::engine {

namespace {

Json read_json(const std::filesystem::path& p) {
  auto t = read_file(p);
  if (!t) return nullptr;
  auto j = parse_lenient(*t);
  return j && j->is_object() ? *j : Json(nullptr);
}

Json member(const Json& o, const char* key) { return o.is_object() && o.contains(key) ? o[key] : Json(nullptr); }

Json run_record(const Json& summary, bool polish) {
  if (!summary.is_object()) return nullptr;
  Json r = Json::object();
  r["model"] = member(summary, "model");
  r["mode"] = member(summary, "mode");
  r["intensity"] = polish ? member(summary, "intensity") : Json(nullptr);
  r["cost_usd"] = member(summary, "cost_usd");
  r["started_at"] = member(summary, "started_at");
  r["finished_at"] = member(summary, "finished_at");
  r["translatable_chapters"] = polish ? Json(nullptr) : member(summary, "translatable_chapters");
  r["total_chapters"] = polish ? Json(nullptr) : member(summary, "total_chapters");
  return r;
}

// Chapters the run left in the original on purpose (the user skipped them).
std::set<std::string> skipped_chapters(const Json& summary) {
  std::set<std::string> out;
  const Json kept = member(summary, "chapters_kept_as_source");
  if (kept.is_array())
    for (const auto& k : kept)
      if (k.is_object() && k.value("kind", "") == "skipped") out.insert(k.value("sid", ""));
  return out;
}

}  // namespace

Json compare_command(const std::vector<std::string>& args) {
  auto a = split_sub_args(args, {});
  if (a.positional.size() != 1) throw std::runtime_error("usage: compare <epub_id>");
  BookFiles book = load_book(a.positional[0]);
  Json summary = read_json(book.dir / "production_summary.json");
  Json polish_summary = read_json(book.dir / "polish_summary.json");
  Json meta = read_json(book.dir / "meta.json");
  auto skipped = skipped_chapters(summary);

  bool translated = false;
  Json chapters = Json::array();
  for (const auto& ch : book.chapters) {
    auto src = ch.source ? BlockDoc::open(*ch.source) : nullptr;
    auto tr = ch.translated ? BlockDoc::open(*ch.translated) : nullptr;
    std::size_t source_blocks = src ? src->size() : 0;
    if (ch.translated) translated = true;
    Json state = nullptr, unchanged = nullptr, total = nullptr;
    if (source_blocks == 0) {
      state = "no_text";
    } else if (!ch.translated) {
      state = skipped.count(ch.ref.sid) ? "unchanged_skipped" : "missing";
    } else if (!tr) {
      state = "unknown";
    } else {
      std::size_t same = 0;
      if (tr->size() == src->size())
        for (std::size_t i = 0; i < tr->size(); ++i) same += tr->text(i) == src->text(i);
      unchanged = same;
      total = tr->size();
      if (tr->size() == src->size() && same == src->size())
        state = skipped.count(ch.ref.sid) ? "unchanged_skipped" : "unchanged_unknown";
      else
        state = "translated";
    }
    Json c = Json::object();
    c["name"] = ch.name;
    c["chapter_id"] = ch.ref.sid;
    c["safe_id"] = ch.ref.sid;
    c["state"] = state;
    c["unchanged_blocks"] = unchanged;
    c["total_blocks"] = total;
    c["source_blocks"] = source_blocks;
    c["source_html"] = opt_json(ch.source);
    c["translated_html"] = opt_json(ch.translated);
    c["polished_html"] = opt_json(ch.polished);
    chapters.push_back(std::move(c));
  }
  Json r = Json::object();
  r["ok"] = true;
  r["error"] = nullptr;
  r["translated"] = translated;
  r["polished"] = book.polished;
  r["chapters"] = chapters;
  r["edits"] = Json{{"translate", read_saved_edits(book.dir, kPassTranslate)}, {"polish", read_saved_edits(book.dir, kPassPolish)}};
  r["source_language"] = member(meta, "language");
  r["target_language"] = member(meta, "target_language");
  r["run"] = run_record(summary, false);
  r["polish_run"] = run_record(polish_summary, true);
  return r;
}

}  // namespace orvik::engine
