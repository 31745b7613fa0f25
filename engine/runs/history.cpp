// A book's history across runs (see book_history.hpp): the latest run's chapter choice, kept in
// `chapter_choice.json`, and each chapter's state worked out from it and the record of translated
// chapters.
#include "book_history.hpp"

#include <sodium.h>

#include <set>

#include "common/atomic_store.hpp"
#include "common/chapter_pack.hpp"
#include "runs/context.hpp"

namespace orvik::engine {

namespace fs = std::filesystem;

namespace {

constexpr const char* kChoiceFile = "chapter_choice.json";

std::vector<std::string> string_list(const Json& v) {
  std::vector<std::string> out;
  if (!v.is_array()) return out;
  for (const auto& s : v)
    if (s.is_string()) out.push_back(s.get<std::string>());
  return out;
}

bool blank(const std::string& s) { return s.find_first_not_of(" \t\r\n\xc2\xa0") == std::string::npos; }

// The texts of a translated chapter's blocks, in the order HistoryChapter keeps them; nullopt when
// it cannot be read.
std::optional<std::vector<std::string>> translated_texts(const std::string& xhtml) {
  ChapterReading read = Chapter::read(xhtml);
  if (!read.doc) return std::nullopt;
  std::vector<std::string> out;
  for (std::size_t i = 0; i < read.doc->block_count(); ++i)
    if (read.doc->block_name(i) != "title") out.push_back(read.doc->block_text(i));
  return out;
}

}  // namespace

std::string library_book_id(const std::string& bytes) {
  unsigned char out[16];
  crypto_generichash(out, sizeof out, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), nullptr, 0);
  static const char* hex = "0123456789abcdef";
  std::string s;
  for (int i = 0; i < 6; ++i) {
    s.push_back(hex[out[i] >> 4]);
    s.push_back(hex[out[i] & 15]);
  }
  return s;
}

std::optional<ChapterChoice> read_chapter_choice(const fs::path& book_dir) {
  auto text = read_file(book_dir / kChoiceFile);
  if (!text) return std::nullopt;
  auto j = parse_lenient(*text);
  if (!j || !j->is_object()) return std::nullopt;
  ChapterChoice c;
  c.job_id = runs::rstr(*j, "job_id");
  c.job_kind = runs::rstr(*j, "job_kind", "translate");
  c.target = runs::rstr(*j, "target");
  if (j->contains("chapter_overrides") && (*j)["chapter_overrides"].is_object())
    for (const auto& [k, v] : (*j)["chapter_overrides"].items())
      if (v.is_boolean()) c.overrides[k] = v;
  c.retranslate = string_list(j->value("retranslate_chapter_ids", Json()));
  c.left_out = string_list(j->value("left_out", Json()));
  return c;
}

Status write_chapter_choice(const fs::path& book_dir, const ChapterChoice& choice) {
  Json j = {{"job_id", choice.job_id},
            {"job_kind", choice.job_kind},
            {"target", choice.target},
            {"chapter_overrides", choice.overrides},
            {"retranslate_chapter_ids", choice.retranslate},
            {"left_out", choice.left_out},
            {"recorded_at", runs::now()}};
  return write_json_store(book_dir / kChoiceFile, j);
}

BookHistory book_history(const fs::path& book_dir, const std::vector<HistoryChapter>& chapters) {
  BookHistory h;
  const std::optional<ChapterChoice> choice = read_chapter_choice(book_dir);
  if (choice) h.chapter_overrides = choice->overrides;

  const Json state = runs::read_translation_state(book_dir);
  const Json& done = state["chapters"];
  // A chapter counts as translated in the language of the book's latest run.
  std::string target = choice ? choice->target : std::string();
  if (target.empty())
    if (auto meta = read_file(book_dir / "meta.json"))
      if (auto m = parse_lenient(*meta); m && m->is_object()) target = runs::rstr(*m, "target_language");
  if (target.empty()) target = runs::rstr(state, "target_language");
  const TranslatedChapters pack = TranslatedChapters::open(book_dir);
  auto entry_of = [&](const std::string& sid) -> const Json* {
    if (!done.contains(sid) || !done[sid].is_object() || !pack.has(sid)) return nullptr;
    const Json& e = done[sid];
    if (!target.empty() && e.contains("target_language") && e["target_language"].is_string() &&
        e["target_language"].get<std::string>() != target)
      return nullptr;
    return &e;
  };

  std::error_code ec;
  h.translated_before = fs::is_regular_file(book_dir / "production_summary.json", ec);
  for (const auto& ch : chapters)
    if (entry_of(ch.sid)) h.translated_before = true;

  if (choice)
    for (const auto& id : choice->retranslate) {
      // Redone by the run that was asked to: nothing is left to do for it.
      const Json* e = entry_of(id);
      if (!e || runs::rstr(*e, "job_id") != choice->job_id) h.retranslate_pending.push_back(id);
    }
  if (!h.translated_before) return h;

  const std::set<std::string> left_out = choice ? std::set<std::string>(choice->left_out.begin(), choice->left_out.end())
                                                : std::set<std::string>();
  auto skipped_last_time = [&](const HistoryChapter& ch) { return left_out.count(ch.sid) > 0 || left_out.count(ch.path) > 0; };
  h.chapters.reserve(chapters.size());
  for (const auto& ch : chapters) {
    ChapterPast p;
    std::uint64_t text_blocks = 0;
    for (const auto& t : ch.texts) text_blocks += blank(t) ? 0 : 1;
    const Json* entry = entry_of(ch.sid);
    if (!ch.parsed) {
      p.prior_state = "unknown";
    } else if (text_blocks == 0) {
      p.prior_state = "no_text";
    } else if (choice && skipped_last_time(ch)) {
      // Left out by the latest run, whatever an earlier one made of it: the book has it in the
      // source language.
      p.prior_state = "unchanged_skipped";
    } else if (!entry) {
      // Without a record of the choice, a chapter left out by default may have been the user's
      // choice or not: that is not guessed.
      p.prior_state = !choice && ch.default_skip ? "unchanged_unknown" : "missing";
    } else {
      auto texts = pack.read(ch.sid);
      auto tr = texts ? translated_texts(*texts) : std::nullopt;
      if (!tr) {
        p.prior_state = "unknown";
      } else {
        const Json kept_v = entry->value("kept_blocks", Json());
        const std::int64_t kept = kept_v.is_number_integer() ? kept_v.get<std::int64_t>() : 0;
        if (tr->size() == ch.texts.size()) {
          std::uint64_t same = 0;
          for (std::size_t i = 0; i < tr->size(); ++i)
            if (!blank(ch.texts[i]) && (*tr)[i] == ch.texts[i]) ++same;
          p.unchanged_blocks = same;
          p.total_blocks = text_blocks;
          if (kept > 0) p.prior_state = "gaps";
          else if (same == text_blocks) p.prior_state = "unchanged_selected";
          else p.prior_state = "translated";
        } else {
          p.prior_state = kept > 0 ? "gaps" : "translated";
        }
      }
    }
    h.chapters.push_back(std::move(p));
  }
  return h;
}

}  // namespace orvik::engine

namespace orvik::engine::runs {

void record_chapter_choice(BookWork& c, const std::string& kind, const ChapterSelection& chosen) {
  if (c.run.book_dir.empty()) return;
  // A glossary run takes its choice over only from another glossary run: the chapters a
  // translation left out stay on record until the next translation.
  if (kind != "translate")
    if (auto old = read_chapter_choice(c.run.book_dir); old && old->job_kind == "translate") return;
  ChapterChoice choice;
  choice.job_id = c.run.job_id;
  choice.job_kind = kind;
  choice.target = c.run.target;
  for (const auto& [k, v] : chosen.overrides) choice.overrides[k] = v;
  choice.retranslate = chosen.retranslate;
  for (const auto& ch : c.chapters)
    if (!ch.translate && ch.parsed && ch.blocks > 0) choice.left_out.push_back(ch.ref.sid);
  c.records.post([dir = c.run.book_dir, job = c.run.job_id, choice = std::move(choice)] {
    if (auto st = write_chapter_choice(dir, choice); !st) elog(fmt::format("[run {}] {}", job, st.error()));
  });
}

}  // namespace orvik::engine::runs
