// The reviewer pass of a translation run.
#include "runs/context.hpp"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <fmt/format.h>
#include <semaphore>
#include <sstream>
#include <thread>

#include "blocks.hpp"
#include "common/atomic_store.hpp"
#include "common/panic.hpp"
#include "common/ids.hpp"
#include "common/time.hpp"
#include "common/utf8.hpp"
#include "engine.hpp"
#include "epub.hpp"
#include "llm.hpp"
#include "log.hpp"
#include "state_db.hpp"

namespace orvik::engine::runs {

// The limit counts bytes. The loop stops once it is reached, so a long chapter is not read to its
// end, and the final cut removes the overshoot: with 7900 bytes collected and a limit of 8000, a
// 300-byte block is added whole and then trimmed. A null document gives an empty string.
std::string plain_text(const std::unique_ptr<Chapter>& doc, std::size_t limit) {
  std::string s;
  if (!doc) return s;
  for (std::size_t i = 0; i < doc->block_count() && s.size() < limit; ++i) s += doc->block_text(i) + "\n";
  return s.substr(0, limit);
}
// The reviewer's finding on one chapter as the Library's quality report reads it:
// `polish_chapters/<sid>.critic.json` with the chapter id, the decision (polish when anything was
// flagged), its reason, the reviewer's model and the issues. A reviewer that lists issues of its own
// is taken at its word; otherwise the two flags become one issue each.
Json write_critic_report(RunFrame& f, const std::string& sid, const std::string& model, const Json& v, const std::string& suffix) {
  Json issues = Json::array();
  // An issues array decides alone, even an empty one; the two flags are read only when there is no
  // such array. Entries without a text issue_type and severity are dropped, and if none is left
  // the decision is "skip".
  if (v.contains("issues") && v["issues"].is_array()) {
    for (const auto& i : v["issues"])
      if (i.is_object() && i.contains("issue_type") && i["issue_type"].is_string() && i.contains("severity") && i["severity"].is_string())
        issues.push_back(i);
  } else {
    std::string notes = v.contains("notes") && v["notes"].is_string() ? v["notes"].get<std::string>() : "";
    // Only the JSON value true counts; the text "true" or the number 1 raises no issue. The key is
    // tested first because looking up a missing key in a const Json is undefined.
    if (v.contains("omissions") && v["omissions"] == true)
      issues.push_back(Json{{"issue_type", "omission"}, {"severity", "critical"}, {"explanation", notes.empty() ? "Text of the original is missing." : notes}});
    if (v.contains("drift") && v["drift"] == true)
      issues.push_back(Json{{"issue_type", "mistranslation"}, {"severity", "moderate"}, {"explanation", notes.empty() ? "The meaning drifted." : notes}});
  }
  bool flagged = !issues.empty();
  Json report = {{"chapter_id", sid},
                 {"decision", flagged ? "polish" : "skip"},
                 {"decision_reason", flagged ? "issues_found" : "reads_clean"},
                 {"critic_model", model},
                 {"issues", issues},
                 {"reviewed_at", now()}};
  std::error_code ec;
  // A directory that cannot be made or a report that cannot be written does not stop the run: both
  // results are discarded and the report is returned all the same.
  fs::create_directories(f.book_dir / "polish_chapters", ec);
  (void)write_json_store(f.book_dir / "polish_chapters" / (sid + suffix), report);
  return report;
}

// The field names in the prompt are the ones write_critic_report and review_translation look up,
// so they have to change together. The doubled braces are fmt's escape for single ones.
Json review_pair(RunFrame& f, const Endpoint& ep, const std::string& original, const std::string& translation,
                 const std::string& caller) {
  return ask_json(f, ep, "review",
                  fmt::format("Compare a translation into {} with its original. Fields: omissions (true when "
                              "text of the original is missing), drift (true when the meaning drifted), notes, and "
                              "optionally issues: a list of {{issue_type, severity (critical, moderate or minor), "
                              "explanation, span}}.",
                              f.target),
                  "ORIGINAL:\n" + original + "\nTRANSLATION:\n" + translation, caller, false);
}

// The reviewer pass: each chapter translated in this run is compared with its source; chapters
// with missing text or drifted meaning are flagged. A failing reviewer never fails the run.
void review_translation(BookWork& c, const std::optional<std::string>& review_model) {
  std::vector<std::size_t> todo;
  for (std::size_t i = 0; i < c.chapters.size(); ++i)
    if (c.chapters[i].translate && c.chapters[i].done) todo.push_back(i);
  c.run.rec.phase("reviewing_translation", "Reviewing translation…", "phase.reviewingTranslation");
  c.run.rec.ex("critic_total", static_cast<std::int64_t>(todo.size()));
  c.run.rec.ex("critic_done", 0);
  c.run.rec.flush();
  Endpoint ep = endpoint_for(c.run, review_model.value_or(c.run.model));
  Json omissions = Json::array(), drift = Json::array();
  std::int64_t done = 0;
  auto translated = TranslatedChapters::open(c.run.book_dir);
  for (std::size_t i : todo) {
    // This stands outside the try, so a stop ends the pass instead of being logged as one skipped
    // chapter.
    c.run.check_stop();
    auto src = load_chapter(c, c.chapters[i].ref.path).doc;
    auto tr_text = translated.read(c.chapters[i].ref.sid);
    auto tr = tr_text ? Chapter::parse(*tr_text) : nullptr;
    if (src && tr) {
      try {
        Json v = review_pair(c.run, ep, plain_text(src, 8000), plain_text(tr, 8000), "review");
        if (v.contains("omissions") && v["omissions"] == true) omissions.push_back(i);
        if (v.contains("drift") && v["drift"] == true) drift.push_back(i);
        if (!c.run.book_dir.empty()) write_critic_report(c.run, c.chapters[i].ref.sid, ep.model_id, v);
      } catch (const RunFailure& f) {
        elog(fmt::format("[run {}] reviewer skipped chapter {}: {}", c.run.job_id, c.chapters[i].ref.sid, f.message));
      }
    }
    // Chapters that could not be loaded or reviewed count too, so the figure reaches critic_total
    // when the loop runs to its end.
    c.run.rec.ex("critic_done", ++done);
    c.run.rec.ex("omission_indices", omissions);
    c.run.rec.ex("drift_indices", drift);
  }
  c.run.rec.flush();
}

}  // namespace orvik::engine::runs
