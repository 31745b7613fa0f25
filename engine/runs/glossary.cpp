// Glossary and voice stages: realtime glossary runs, glossary chains through the batch queue,
// series carry-over.
#include "runs/context.hpp"
#include "runs/library_records.hpp"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <map>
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

// ---------------------------------------------------------------------------------------------
// Glossary and voice analysis.

namespace {

// What the glossary stages read of the book: its text from the start, up to `limit` bytes; from
// the chosen chapters only when `scoped`.
std::string sample_text(BookWork& c, std::size_t limit, bool scoped) {
  std::string s;
  for (const auto& ch : c.chapters) {
    if (!ch.parsed || (scoped && !ch.translate)) continue;
    auto doc = load_chapter(c, ch.ref.path).doc;
    if (!doc) continue;
    // The limit is checked between blocks, so the block that crosses it is taken whole and no
    // character is cut. With a limit of 20000, a sample at 19990 bytes still takes a 500-byte
    // block and ends at 20491 with its newline.
    for (std::size_t i = 0; i < doc->block_count() && s.size() < limit; ++i) {
      std::string t = doc->block_text(i);
      if (t.find_first_not_of(" \t\r\n") == std::string::npos) continue;
      s += t + "\n";
    }
    if (s.size() >= limit) break;
  }
  return s;
}
}  // namespace

namespace {

// Asks the model for one stage's part of the glossary and returns it unmerged. "pass1a" and
// "names" send the same request to the fast model. ask_json throws RunFailure when the call fails,
// and each caller decides whether the run survives that.
Json collect_glossary_stage(BookWork& c, const GlossaryAsk& ask, const std::string& stage, const std::string& sample) {
  const std::string fast = ask.fast_model.value_or(c.run.model);
  const std::string style = ask.style_model.value_or(c.run.model);
  if (stage == "pass1a" || stage == "names") {
    return ask_json(c.run, endpoint_for(c.run, fast), "glossary",
                    fmt::format("Collect the names of people and places of this book and how to render them in {}. "
                                "Fields: names (list of strings), name_renderings (object name -> rendering).",
                                c.run.target),
                    sample, "glossary_fast");
  }
  if (stage == "terms") {
    return ask_json(c.run, endpoint_for(c.run, fast), "glossary",
                    fmt::format("Collect the special terms and idiomatic phrases of this book with their {} renderings. "
                                "Fields: terms (list of objects term, description, suggested_translation), "
                                "idiomatic_phrases (list of objects phrase, meaning).",
                                c.run.target),
                    sample, "glossary_terms");
  }
  // Any other stage name ends up here; the callers use "pass1b". This is the one stage that goes
  // to the style model.
  return ask_json(c.run, endpoint_for(c.run, style), "voice",
                  "Describe the voice and style of this book. Fields: voice_profile (object with tone, register, "
                  "narrator_pov, humor_type, sentence_rhythm, pacing, signature_devices, period_markers), "
                  "character_voices (list of objects character, voice), style_examples (list of objects source, note), "
                  "cultural_notes (list of objects note).",
                  sample, "glossary_style");
}

// Copies the known keys of one stage's answer into `g`. A key replaces what `g` held, nothing is
// appended. An empty `fields` means no filter, and an answer of the wrong kind (a string where a
// list is due) is dropped, so `g` keeps its earlier value.
void merge_glossary(Json& g, const Json& part, const std::set<std::string>& fields) {
  auto take = [&](const char* key, const char* field) {
    if (!fields.empty() && !fields.count(field)) return;
    if (part.contains(key) && (part[key].is_array() || part[key].is_object())) g[key] = part[key];
  };
  take("names", "names");
  take("name_renderings", "name_renderings");
  take("terms", "terms");
  take("idiomatic_phrases", "idiomatic_phrases");
  // The voice keys are copied whatever `fields` says and whatever their kind.
  for (const char* k : {"voice_profile", "character_voices", "style_examples", "cultural_notes"})
    if (part.contains(k)) g[k] = part[k];
}

// Folds A to Z only. The bytes of multi-byte UTF-8 characters are left alone, so the text stays
// valid, but "É" and "é" still compare as different.
std::string lower_ascii(std::string s) {
  for (char& ch : s)
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  return s;
}

// Merges the glossary of an earlier book, `seed`, into `g` and leaves a report in
// series_merge.json. It changes `g` only in memory, so it has to run before finish_glossary_file
// writes the glossary.
void carry_over_series(BookWork& c, Json& g, const std::string& seed) {
  // The seed becomes a folder name under the library root below, so anything that is not a book id
  // stops here.
  if (seed.empty() || !is_epub_id(seed)) return;
  c.run.rec.phase("glossary_series", "Carrying over the earlier book's glossary…", "phase.carryingOverGlossary");
  c.run.rec.flush();
  auto text = read_file(c.run.paths.library_root / seed / "glossary.json");
  auto sg = text ? parse_lenient(*text) : std::nullopt;
  // An earlier book with no readable glossary is no error: `g` stays as it was and no report is
  // written.
  if (!sg || !sg->is_object()) return;
  std::int64_t merged_names = 0, merged_terms = 0;
  std::set<std::string> have;
  if (!g.contains("names") || !g["names"].is_array()) g["names"] = Json::array();
  for (const auto& n : g["names"])
    if (n.is_string()) have.insert(n.get<std::string>());
  // Names match by exact text, case included, unlike the terms below. The insert also drops
  // repeats inside the earlier list: own [Anna] and earlier [Anna, Boris, Boris] give [Anna,
  // Boris] with merged_names at 1.
  if (sg->contains("names") && (*sg)["names"].is_array())
    for (const auto& n : (*sg)["names"])
      if (n.is_string() && have.insert(n.get<std::string>()).second) {
        g["names"].push_back(n);
        ++merged_names;
      }
  // A term both books translate: the earlier book's wording stays in use, and the report says
  // what this book had found, so the review screen can offer the other wording.
  Json conflicts = Json::array();
  std::int64_t added = 0;
  if (sg->contains("terms") && (*sg)["terms"].is_array()) {
    if (!g.contains("terms") || !g["terms"].is_array()) g["terms"] = Json::array();
    // Maps a lower-cased term to its position in g["terms"]. Positions stay valid while the loop
    // below appends to the array, which references would not. When this book lists a term twice,
    // the first entry is the one found.
    std::map<std::string, std::size_t> own;
    for (std::size_t i = 0; i < g["terms"].size(); ++i)
      if (g["terms"][i].is_object() && g["terms"][i].contains("term") && g["terms"][i]["term"].is_string())
        own.emplace(lower_ascii(g["terms"][i]["term"].get<std::string>()), i);
    // Starts at the number of this book's own terms and drops by one for each match, which leaves
    // the terms that only this book has. With 5 own terms and 4 earlier ones, 3 of them shared,
    // added ends at 2, merged_terms at 4 and the list at 6 entries.
    added = static_cast<std::int64_t>(g["terms"].size());
    for (const auto& t : (*sg)["terms"]) {
      // An earlier entry without a usable "term" text gets an empty key, which counts as no match,
      // so it is appended unchanged.
      std::string key = t.is_object() && t.contains("term") && t["term"].is_string() ? t["term"].get<std::string>() : "";
      auto hit = key.empty() ? own.end() : own.find(lower_ascii(key));
      if (hit == own.end()) {
        g["terms"].push_back(t);
        ++merged_terms;
        continue;
      }
      Json& mine = g["terms"][hit->second];
      // A missing or non-text wording reads as empty, so the comparison below needs no case of its
      // own for it.
      auto wording = [](const Json& o) {
        return o.contains("suggested_translation") && o["suggested_translation"].is_string() ? o["suggested_translation"].get<std::string>() : "";
      };
      std::string kept = wording(t), found = wording(mine);
      // An earlier entry with no wording never blanks this book's. Otherwise only
      // suggested_translation is overwritten; the description and other members of this book's
      // entry stay.
      if (!kept.empty() && kept != found) {
        conflicts.push_back(Json{{"field", "terms"}, {"key", key}, {"kept", kept}, {"found", found}});
        mine["suggested_translation"] = kept;
      }
      --added;
      ++merged_terms;
    }
  }
  Json overrides = Json::array();
  // The earlier voice profile only fills a gap. In the realtime build the voice stage runs after
  // this and its profile replaces the carried one; in the chain the voice stage has already run,
  // so a profile it found is kept.
  if (!g.contains("voice_profile") && sg->contains("voice_profile")) {
    g["voice_profile"] = (*sg)["voice_profile"];
    overrides.push_back(Json{{"field", "voice_profile"}, {"kept", ""}, {"found", ""}});
  }
  // The title is only for the report. When meta.json cannot be read or has no title, seed_title is
  // written as null.
  std::string seed_title;
  if (auto meta_text = read_file(c.run.paths.library_root / seed / "meta.json"))
    if (auto meta = parse_lenient(*meta_text); meta && meta->is_object() && meta->contains("title") && (*meta)["title"].is_string())
      seed_title = (*meta)["title"].get<std::string>();
  // Taking the appended names back out of the list's length leaves the number this book came with:
  // 2 names after the merge, 1 of them appended, gives 1.
  std::int64_t own_names = static_cast<std::int64_t>(g["names"].size()) - merged_names;
  (void)write_json_store(c.run.book_dir / "series_merge.json", Json{{"seed_epub_id", seed},
                                                                 {"seed_title", seed_title.empty() ? Json() : Json(seed_title)},
                                                                 {"total_carried", merged_names + merged_terms},
                                                                 {"total_added", std::max<std::int64_t>(0, own_names) + std::max<std::int64_t>(0, added)},
                                                                 {"overrides", overrides},
                                                                 {"conflicts", conflicts},
                                                                 {"merged_names", merged_names},
                                                                 {"merged_terms", merged_terms},
                                                                 {"merged_at", now()}});
}

// Completes `g`, writes it as the book's glossary.json and hands it to the run. `voice` says
// whether the voice stage really delivered, not whether it was asked for, because it decides if
// the style model is credited.
void finish_glossary_file(BookWork& c, const GlossaryAsk& ask, Json g, bool voice) {
  const std::string fast = ask.fast_model.value_or(c.run.model);
  const std::string style = ask.style_model.value_or(c.run.model);
  // Makes sure these three keys are lists in the stored file, even when a stage was filtered out
  // or answered with something else.
  for (const char* k : {"names", "terms", "idiomatic_phrases"})
    if (!g.contains(k) || !g[k].is_array()) g[k] = Json::array();
  g["extracted_by"] = Json{{"names", fast}, {"terms", fast}};
  if (voice) {
    g["extracted_by"]["voice_profile"] = style;
    g["extracted_by"]["character_voices"] = style;
  }
  g["target_language"] = c.run.target;
  g["job_id"] = c.run.job_id;
  g["created_at"] = now();
  (void)write_json_store(c.run.book_dir / "glossary.json", g);
  // The run gets the whole glossary here, without the occurrence filter that
  // load_existing_glossary applies.
  c.glossary = g;
}
}  // namespace

// Realtime glossary: names and terms, then voice and style when asked.
void build_glossary_realtime(BookWork& c, const GlossaryAsk& ask) {
  // A local copy, because it is cleared below when the voice stage fails.
  bool voice = ask.voice;
  c.run.rec.phase("glossary_fast", "Extracting names and terms…", "phase.extractingNamesTerms");
  c.run.rec.flush();
  // Read once and shared by the stages, so names, terms and voice are drawn from the same text.
  std::string sample = sample_text(c, 20000, ask.scoped);
  Json g = Json::object();
  // A failure in either of these two calls is not caught here: it leaves the build before
  // glossary.json is written. Only the voice stage may fail without ending the run.
  merge_glossary(g, collect_glossary_stage(c, ask, "pass1a", sample), ask.fields);
  merge_glossary(g, collect_glossary_stage(c, ask, "terms", sample), ask.fields);
  carry_over_series(c, g, ask.series_seed);
  if (voice) {
    c.run.rec.phase("glossary_style", "Analysing voice and style…", "phase.analyzingVoiceStyle");
    c.run.rec.flush();
    // Only RunFailure is caught. Stopped passes through, so a cancel or shutdown during the voice
    // call still ends the run instead of counting as a failed analysis.
    try {
      merge_glossary(g, collect_glossary_stage(c, ask, "pass1b", sample), {});
    } catch (const RunFailure& f) {
      // The run goes on without the voice-and-style analysis, and says so.
      elog(fmt::format("[run {}] voice analysis failed: {}", c.run.job_id, f.message));
      c.run.rec.ex("voice_degraded", true);
      voice = false;
    }
  }
  finish_glossary_file(c, ask, g, voice);
}

// Returns the glossary cut down to the entries that occur often enough in the book. Without a
// usable count table it comes back whole. `g` is a copy, so the caller's stored glossary is not
// changed.
Json glossary_sent(Json g, const std::optional<Json>& occurrences) {
  if (!g.is_object() || !occurrences || !occurrences->is_object()) return g;
  // The threshold never goes below 2, and a fraction is cut off: a setting of 0 or 1 gives 2, and
  // 3.9 gives 3.
  std::int64_t threshold = 2;
  if (g.contains("min_term_occurrences") && g["min_term_occurrences"].is_number())
    threshold = std::max<std::int64_t>(2, static_cast<std::int64_t>(g["min_term_occurrences"].get<double>()));
  // The entries the user wrote themselves, trimmed as the lookup key is. They are sent however
  // rarely they occur.
  auto authored = [&](const char* kind) {
    std::set<std::string> out;
    if (g.contains("user_authored") && g["user_authored"].is_object() && g["user_authored"].contains(kind) && g["user_authored"][kind].is_array())
      for (const auto& v : g["user_authored"][kind])
        if (v.is_string()) out.insert(std::string(trim_unicode(v.get<std::string>())));
    return out;
  };
  // An entry without a count (added after the count) is sent.
  auto keep = [&](const char* kind, const std::string& text, const std::set<std::string>& mine) {
    std::string key(trim_unicode(text));
    if (mine.count(key)) return true;
    const Json* table = occurrences->contains(kind) && (*occurrences)[kind].is_object() ? &(*occurrences)[kind] : nullptr;
    // The kinds are judged apart: counts for names alone remove no terms.
    if (!table) return true;
    auto it = table->find(key);
    // The trimmed text is tried first, then the text as written, then a scan of the table that
    // ignores ASCII case and outer blanks. In that scan the last matching key wins.
    if (it == table->end()) it = table->find(text);
    if (it == table->end()) {
      for (auto e = table->begin(); e != table->end(); ++e)
        if (lower_ascii(std::string(trim_unicode(e.key()))) == lower_ascii(key)) it = e;
    }
    // With a threshold of 2, a count of 1 drops the entry and a count of 2 keeps it. A count that
    // is not a number keeps it too.
    return it == table->end() || !it->is_number() || it->get<double>() >= static_cast<double>(threshold);
  };
  auto names_mine = authored("names");
  auto terms_mine = authored("terms");
  if (g.contains("names") && g["names"].is_array()) {
    Json kept = Json::array();
    for (const auto& n : g["names"])
      if (!n.is_string() || keep("names", n.get<std::string>(), names_mine)) kept.push_back(n);
    g["names"] = std::move(kept);
  }
  if (g.contains("terms") && g["terms"].is_array()) {
    Json kept = Json::array();
    // Entries with no "term" text cannot be looked up, so they pass through unfiltered.
    for (const auto& t : g["terms"])
      if (!t.is_object() || !t.contains("term") || !t["term"].is_string() || keep("terms", t["term"].get<std::string>(), terms_mine))
        kept.push_back(t);
    g["terms"] = std::move(kept);
  }
  return g;
}

// Puts the stored glossary into the run. When glossary.json is missing or is not a JSON object,
// c.glossary stays as it was.
void load_existing_glossary(BookWork& c) {
  if (auto t = read_file(c.run.book_dir / "glossary.json"))
    if (auto j = parse_lenient(*t); j && j->is_object()) {
      // What the review screen counted decides what is sent; the file keeps every entry.
      std::optional<Json> occurrences;
      if (auto o = read_file(c.run.book_dir / "glossary_occurrences.json")) occurrences = parse_lenient(*o);
      c.glossary = glossary_sent(std::move(*j), occurrences);
    }
}

// Builds the glossary stage by stage. Each stage's answer is kept under batch_raw, and a row in
// glossary_batch_state follows the progress, so a resumed run repeats only the stages that have no
// stored answer. Unlike the realtime build, a failed voice stage fails the whole chain.
void run_glossary_chain(BookWork& c, const GlossaryAsk& ask) {
  const bool voice = ask.voice;
  std::vector<std::string> plan = {"pass1a", "terms"};
  if (voice) plan.push_back("pass1b");
  fs::create_directories(c.run.book_dir / "batch_raw");
  std::int64_t id = c.run.rec.with_db([&](StateDb& db) -> std::int64_t {
    // A resumed run finds the row of its job and goes on updating it instead of adding a second
    // one.
    auto rows = db.query("SELECT id FROM glossary_batch_state WHERE job_id = ?1 ORDER BY updated_at DESC LIMIT 1", {c.run.job_id});
    if (rows && !rows->empty()) return (*rows)[0]["id"].get<std::int64_t>();
    double t = now();
    auto st = db.exec(
        "INSERT INTO glossary_batch_state (epub_id, job_id, status, stage, stage_index, stage_total, provider, model, "
        "request_count, submitted_at, next_check_at, last_provider_status, updated_at, extra) VALUES (?1, ?2, "
        "'submitted', ?3, 1, ?4, ?5, ?6, 1, ?7, ?8, 'validating', ?7, ?9)",
        {c.run.epub_id, c.run.job_id, plan[0], static_cast<std::int64_t>(plan.size()), provider_of(c.run.model),
         ask.fast_model.value_or(c.run.model), t, t + 5.0, Json{{"stage_plan", plan}, {"chain_cost_usd", 0.0}}.dump(-1, ' ', false, Json::error_handler_t::replace)});
    // The later updates need the row's id, so the chain does not start without it. This is thrown
    // outside the try below, as there is no row yet to mark as failed.
    if (!st) throw RunFailure{fmt::format("cannot record the glossary chain: {}", st.error()), "", false};
    return db.last_insert_rowid();
  });
  // Writes the chain's current state to its row. `stage` counts from 0 and is held within the
  // plan, while stage_index counts from 1: in a plan of three, stage 2 is stored as "pass1b" with
  // index 3.
  auto chain = [&](const std::string& status, std::size_t stage, std::int64_t completed, const std::string& ps) {
    double cost;
    {
      // The lock covers only the copy of the cost, so `mu` is not held during the database write.
      std::lock_guard lk(c.run.mu);
      cost = c.run.spent.glossary;
    }
    // The update replaces the whole extra column, so the stage plan has to be written again each
    // time.
    Json extra = {{"stage_plan", plan},
                  {"chain_cost_usd", cost},
                  {"batch_progress", {{"total", 1}, {"completed", completed}, {"succeeded", completed}, {"failed", 0}, {"checked_at", now()}, {"started", true}}}};
    c.run.rec.with_db([&](StateDb& db) {
      double t = now();
      (void)db.exec(
          "UPDATE glossary_batch_state SET status = ?1, stage = ?2, stage_index = ?3, last_provider_status = ?4, "
          "updated_at = ?5, next_check_at = ?6, extra = ?7 WHERE id = ?8",
          {status, plan[std::min(stage, plan.size() - 1)], static_cast<std::int64_t>(std::min(stage, plan.size() - 1) + 1), ps, t,
           t + 5.0, extra.dump(-1, ' ', false, Json::error_handler_t::replace), id});
      return 0;
    });
  };
  std::string sample = sample_text(c, 20000, ask.scoped);
  Json g = Json::object();
  const std::set<std::string>& fields = ask.fields;
  try {
    for (std::size_t s = 0; s < plan.size(); ++s) {
      fs::path raw = c.run.book_dir / "batch_raw" / ("glossary_" + plan[s] + ".json");
      std::optional<Json> part;
      // A stored answer spares the model call and its cost. A file that does not parse counts as
      // absent, and the stage is asked again.
      if (auto t = read_file(raw)) part = parse_lenient(*t);
      if (!part) {
        // Recorded before the call, which blocks until the answer is there; otherwise the row
        // would show the previous state for the whole wait.
        chain("polling", s, 0, "in_progress");
        c.run.rec.phase("glossary_batch_polling", "Waiting for provider…", "phase.waitingForProvider");
        c.run.rec.flush();
        part = collect_glossary_stage(c, ask, plan[s], sample);
        (void)write_json_store(raw, *part);
      }
      chain("ready_to_collect", s, 1, "ended");
      c.run.rec.phase("glossary_batch_completed", "Processing results…", "phase.processingResults");
      c.run.rec.flush();
      merge_glossary(g, *part, plan[s] == "pass1b" ? std::set<std::string>{} : fields);
    }
  } catch (const Stopped&) {
    // A shutdown leaves the row at its last state, for a resumed run to take up. A cancel marks it
    // as cancelled, even when the engine is shutting down at the same moment.
    if (!shutting_down() || c.run.ctl.cancel) chain("cancelled", 0, 0, "cancelled");
    throw;
  } catch (const RunFailure&) {
    chain("failed", 0, 0, "failed");
    throw;
  }
  carry_over_series(c, g, ask.series_seed);
  finish_glossary_file(c, ask, g, voice);
  // Set only after finish_glossary_file has run, so the row does not say "collected" while the
  // glossary is still being put together.
  chain("collected", plan.size() - 1, 1, "ended");
}

}  // namespace orvik::engine::runs

namespace orvik::engine {

using namespace runs;

// "start_glossary": a glossary made on its own, realtime or as a chain through the batch queue.
using GlossaryRun = KindRun<GlossaryRunAsk>;

// Runs a glossary job from its first row write to its "complete" status. Setup comes first, then
// the work inside framed, where Stopped and RunFailure leave the lambda as exceptions.
void run_glossary(const EnginePaths& paths, const RunStart& start, RunControl& ctl) {
  auto db = open_db(paths, start);
  // open_db has already reported the run's end in this case.
  if (!db) return;
  GlossaryRun g(paths, start, ctl, std::move(db));
  g.ask = glossary_run_ask(std::get<protocol::StartGlossaryRequest>(start.request));
  RunFrame& f = g.frame;
  BookWork& c = g.work;
  const GlossaryRunAsk& ask = g.ask;
  // The library tells a glossary-only book by its run's kind.
  std::string book = begin_row(f, ask.row, "glossary", ask.batch ? "batch" : "standard");
  BookSource source = ask.source;
  // A resumed run whose request names no book takes the one its row had recorded. For a fresh run
  // begin_row answers with an empty id, so this changes nothing.
  if (source.epub_id.empty()) source.epub_id = book;
  f.rec.col("glossary_mode", "auto");
  // A resumed run keeps its first start time, so the duration worked out at the end counts from
  // there.
  if (!f.resume) f.rec.ex("started_at", now());
  f.rec.phase("starting", "Starting…", "phase.starting");
  f.rec.flush();
  elog(fmt::format("[run {}] {} glossary run", f.job_id, f.resume ? "resuming" : "starting"));
  // Declared after `g`, so it is destroyed first: its thread is joined before the frame it refers
  // to goes away.
  Watcher watch(f);
  framed(c, [&] {
    // Checked before the book is opened or a model call is paid for.
    if (f.model.empty()) throw RunFailure{"No glossary model was given.", "", false};
    prepare_endpoint(f, ask.model);
    f.rec.phase("glossary_register", "Getting the book ready…", "phase.registeringBook");
    f.rec.flush();
    open_book(c, source);
    plan_chapters(c, ask.chapters);
    record_chapter_choice(c, "glossary", ask.chapters);
    {
      std::lock_guard lk(f.mu);
      write_chapter_lists(c);
    }
    if (ask.batch) {
      // Has to be set before the chain makes its first model call.
      f.batch_mode = true;
      run_glossary_chain(c, ask.glossary);
    } else {
      f.rec.phase("generating_glossary", "Generating glossary…", "phase.generatingGlossary");
      f.rec.flush();
      build_glossary_realtime(c, ask.glossary);
    }
    {
      // write_usage_locked expects `mu` to be held; the braces release it before the calls that
      // follow.
      std::lock_guard lk(f.mu);
      f.write_usage_locked();
    }
    write_glossary_calibration(f);
    {
      Json started = f.rec.ex_get("started_at");
      // Seconds since the recorded start: 1000 to 1090 gives 90. Without a numeric start time the
      // duration is given as 0.
      add_glossary_run_to_summary(f, started.is_number() ? now() - started.get<double>() : 0.0);
    }
    f.rec.col("status", "complete");
    f.rec.phase("complete", "Done", "phase.done");
    f.rec.col("finished_at", now());
    // Writes the end of the run at once instead of leaving it to the Watcher's next turn.
    f.rec.flush();
    elog(fmt::format("[run {}] glossary complete", f.job_id));
  });
}

}  // namespace orvik::engine
