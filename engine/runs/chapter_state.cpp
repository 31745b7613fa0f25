// The book's record of translated chapters. `translation_state.json` is what readers read (its
// `chapters` map: sid → job, target, time); a run does not rewrite it after every chapter, which
// would cost the whole file per chapter, but appends one line per finished chapter to
// `translation_state.jsonl` beside it. The two together are the record: a run that ends leaves
// its lines where they are, and the lines are folded into the file only when a run takes the
// record up and finds them more than twice as many as the chapters they name (books translated
// again and again), so readers never add more than that and no chapter costs a rewrite of the
// file. Reading takes the file and then the lines, so a crash while folding loses nothing and a
// line folded in twice changes nothing.
#include "runs/context.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <sstream>
#include <unordered_map>

#include "common/atomic_store.hpp"

namespace orvik::engine::runs {

namespace {

constexpr const char* kStateFile = "translation_state.json";
constexpr const char* kJournalFile = "translation_state.jsonl";

// Fewer lines than this are never worth a rewrite of the file.
constexpr std::size_t kMinFoldLines = 64;

fs::path state_path(const fs::path& book_dir) { return book_dir / kStateFile; }
fs::path journal_path(const fs::path& book_dir) { return book_dir / kJournalFile; }

// Where each chapter stands in the record's `chapters` (sid → position), so a line finds its
// chapter at once: the record keeps its order of insertion, and looking a key up in it walks it.
using ChapterIndex = std::unordered_map<std::string, std::size_t>;
// The record's entries as the vector they are kept in.
using Entries = Json::object_t::Container;

ChapterIndex index_of(const Json& state) {
  ChapterIndex at;
  const Entries& chapters = state["chapters"].get_ref<const Json::object_t&>();
  at.reserve(chapters.size());
  for (std::size_t k = 0; k < chapters.size(); ++k) at.emplace(chapters[k].first, k);
  return at;
}

void apply_line(Json& state, ChapterIndex& at, const Json& line) {
  if (!line.is_object() || !line.contains("sid") || !line["sid"].is_string()) return;
  std::string sid = line["sid"].get<std::string>();
  if (sid.empty()) return;
  Json entry = line;
  entry.erase("sid");
  if (entry.contains("target_language")) state["target_language"] = entry["target_language"];
  Entries& chapters = state["chapters"].get_ref<Json::object_t&>();
  if (auto it = at.find(sid); it != at.end()) {
    chapters[it->second].second = std::move(entry);
  } else {
    at.emplace(sid, chapters.size());
    // Appended as the record's own insertion would append it, without its walk over the keys.
    chapters.emplace_back(std::move(sid), std::move(entry));
  }
}

// Folds every line of the journal into `state`; answers how many lines it held. A line cut short
// by a crash is skipped.
std::size_t apply_journal(const fs::path& book_dir, Json& state, ChapterIndex& at) {
  auto text = read_file(journal_path(book_dir));
  if (!text) return 0;
  std::size_t lines = 0;
  std::istringstream in(*text);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    ++lines;
    if (auto j = parse_lenient(line)) apply_line(state, at, *j);
  }
  return lines;
}

Json read_state_file(const fs::path& book_dir) {
  Json state = Json::object();
  if (auto t = read_file(state_path(book_dir)))
    if (auto j = parse_lenient(*t); j && j->is_object()) state = std::move(*j);
  if (!state.contains("chapters") || !state["chapters"].is_object()) state["chapters"] = Json::object();
  return state;
}

// Writes the merged record as the file and empties the journal, in that order.
void fold(ChapterState& cs, const fs::path& book_dir) {
  auto st = replace_file(state_path(book_dir), cs.state.dump(-1, ' ', false, Json::error_handler_t::replace));
  if (!st) {
    elog(fmt::format("[state] {}", st.error()));
    return;
  }
  cs.journal.close();
  std::error_code ec;
  fs::remove(journal_path(book_dir), ec);
  cs.journal_lines = 0;
}

}  // namespace

Json read_translation_state(const fs::path& book_dir) {
  Json state = read_state_file(book_dir);
  ChapterIndex at = index_of(state);
  apply_journal(book_dir, state, at);
  return state;
}

Json read_translation_state(const BookWork& c) { return read_translation_state(c.run.book_dir); }

void load_chapter_state(BookWork& c) {
  ChapterState& cs = c.chapter_state;
  cs.state = read_state_file(c.run.book_dir);
  cs.index = index_of(cs.state);
  cs.journal_lines = apply_journal(c.run.book_dir, cs.state, cs.index);
  cs.loaded = true;
  if (cs.journal_lines >= kMinFoldLines && cs.journal_lines > 2 * cs.state["chapters"].size()) fold(cs, c.run.book_dir);
}

void record_chapter_done(BookWork& c, std::size_t i) {
  ChapterState& cs = c.chapter_state;
  if (!cs.loaded) load_chapter_state(c);
  const std::string& sid = c.chapters[i].ref.sid;
  Json entry = {{"job_id", c.run.job_id}, {"target_language", c.run.target}, {"done_at", now()}};
  // Paragraphs that never came back and stayed in the source language: the chapter has gaps.
  if (auto it = c.tally.kept_by_chapter.find(sid); it != c.tally.kept_by_chapter.end() && it->second.first > 0)
    entry["kept_blocks"] = it->second.first;
  Json line = entry;
  line["sid"] = sid;
  apply_line(cs.state, cs.index, line);
  std::string text = line.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
  if (!cs.journal.append(journal_path(c.run.book_dir), text)) {
    cs.journal.close();
    // Without its line the chapter must still be on record: the whole file is written instead.
    elog(fmt::format("[state] cannot append to {}: {}", journal_path(c.run.book_dir).string(), std::strerror(errno)));
    fold(cs, c.run.book_dir);
    return;
  }
  ++cs.journal_lines;
}

const Json* chapter_record(const ChapterState& cs, const std::string& sid) {
  auto it = cs.index.find(sid);
  if (it == cs.index.end()) return nullptr;
  const Entries& chapters = cs.state["chapters"].get_ref<const Json::object_t&>();
  return &chapters[it->second].second;
}

void settle_chapter_state(BookWork& c) {
  if (c.run.book_dir.empty() || !c.chapter_state.loaded) return;
  // Chapters translated again leave their earlier text behind in the pack; when that is most of
  // it, the pack is written anew with the current texts only.
  if (auto st = compact_translated_chapters(c.run.book_dir); !st) elog(fmt::format("[state] {}", st.error()));
  c.chapter_state.journal.close();
}

}  // namespace orvik::engine::runs
