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
std::optional<Json> json_in_answer(const std::string& text) {
  auto a = text.find('{');
  auto b = text.rfind('}');
  if (a == std::string::npos || b == std::string::npos || b < a) return std::nullopt;
  auto j = parse_lenient(text.substr(a, b - a + 1));
  if (!j || !j->is_object()) return std::nullopt;
  return j;
}

std::string sample_text(Ctx& c, std::size_t limit) {
  std::string s;
  bool scoped = rbool(c.req, "glossary_scope");
  for (const auto& ch : c.chapters) {
    if (!ch.parsed || (scoped && !ch.translate)) continue;
    auto doc = load_chapter(c, ch.ref.path).doc;
    if (!doc) continue;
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

Endpoint endpoint_for(Ctx& c, const std::string& model) {
  if (model.empty() || model == c.model) return c.ep;
  auto ep = resolve_endpoint(model);
  if (!ep) return c.ep;
  return *ep;
}

Json ask_json(Ctx& c, const Endpoint& ep, const std::string& task, const std::string& instructions, const std::string& text,
              const std::string& caller, bool glossary) {
  ChatRequest req;
  req.messages = {{"system", "TASK: " + task + "\n" + instructions + "\nAnswer with one JSON object and nothing else."},
                  {"user", text}};
  req.json_answer = true;
  ChatResult r = call_model(c, ep, req, caller, glossary);
  if (!r.ok)
    throw RunFailure{r.tries > 1 ? fmt::format("The {} model call failed after {} tries: {}", task, r.tries, r.error)
                                 : fmt::format("The {} model call failed: {}", task, r.error),
                     r.http_status == 429 ? "error.rateLimit" : "", false, r.pause};
  auto j = json_in_answer(r.content);
  return j ? *j : Json::object();
}

namespace {

Json collect_glossary_stage(Ctx& c, const std::string& stage, const std::string& sample) {
  std::string fast = rstr(c.req, "glossary_fast_model", c.model);
  std::string style = rstr(c.req, "glossary_style_model", c.model);
  if (stage == "pass1a" || stage == "names") {
    return ask_json(c, endpoint_for(c, fast), "glossary",
                    fmt::format("Collect the names of people and places of this book and how to render them in {}. "
                                "Fields: names (list of strings), name_renderings (object name -> rendering).",
                                c.target),
                    sample, "glossary_fast");
  }
  if (stage == "terms") {
    return ask_json(c, endpoint_for(c, fast), "glossary",
                    fmt::format("Collect the special terms and idiomatic phrases of this book with their {} renderings. "
                                "Fields: terms (list of objects term, description, suggested_translation), "
                                "idiomatic_phrases (list of objects phrase, meaning).",
                                c.target),
                    sample, "glossary_terms");
  }
  return ask_json(c, endpoint_for(c, style), "voice",
                  "Describe the voice and style of this book. Fields: voice_profile (object with tone, register, "
                  "narrator_pov, humor_type, sentence_rhythm, pacing, signature_devices, period_markers), "
                  "character_voices (list of objects character, voice), style_examples (list of objects source, note), "
                  "cultural_notes (list of objects note).",
                  sample, "glossary_style");
}

void merge_glossary(Json& g, const Json& part, const std::set<std::string>& fields) {
  auto take = [&](const char* key, const char* field) {
    if (!fields.empty() && !fields.count(field)) return;
    if (part.contains(key) && (part[key].is_array() || part[key].is_object())) g[key] = part[key];
  };
  take("names", "names");
  take("name_renderings", "name_renderings");
  take("terms", "terms");
  take("idiomatic_phrases", "idiomatic_phrases");
  for (const char* k : {"voice_profile", "character_voices", "style_examples", "cultural_notes"})
    if (part.contains(k)) g[k] = part[k];
}

std::set<std::string> collect_fields(const Json& req) {
  std::set<std::string> f;
  if (req.contains("collect_fields") && req["collect_fields"].is_array())
    for (const auto& v : req["collect_fields"])
      if (v.is_string()) f.insert(v.get<std::string>());
  return f;
}

std::string lower_ascii(std::string s) {
  for (char& ch : s)
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  return s;
}

void carry_over_series(Ctx& c, Json& g) {
  std::string seed = rstr(c.req, "series_seed_epub_id");
  if (seed.empty() || !is_epub_id(seed)) return;
  c.rec.phase("glossary_series", "Carrying over the earlier book's glossary…", "phase.carryingOverGlossary");
  c.rec.flush();
  auto text = read_file(c.paths.library_root / seed / "glossary.json");
  auto sg = text ? parse_lenient(*text) : std::nullopt;
  if (!sg || !sg->is_object()) return;
  std::int64_t merged_names = 0, merged_terms = 0;
  std::set<std::string> have;
  if (!g.contains("names") || !g["names"].is_array()) g["names"] = Json::array();
  for (const auto& n : g["names"])
    if (n.is_string()) have.insert(n.get<std::string>());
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
    std::map<std::string, std::size_t> own;
    for (std::size_t i = 0; i < g["terms"].size(); ++i)
      if (g["terms"][i].is_object() && g["terms"][i].contains("term") && g["terms"][i]["term"].is_string())
        own.emplace(lower_ascii(g["terms"][i]["term"].get<std::string>()), i);
    added = static_cast<std::int64_t>(g["terms"].size());
    for (const auto& t : (*sg)["terms"]) {
      std::string key = t.is_object() && t.contains("term") && t["term"].is_string() ? t["term"].get<std::string>() : "";
      auto hit = key.empty() ? own.end() : own.find(lower_ascii(key));
      if (hit == own.end()) {
        g["terms"].push_back(t);
        ++merged_terms;
        continue;
      }
      Json& mine = g["terms"][hit->second];
      auto wording = [](const Json& o) {
        return o.contains("suggested_translation") && o["suggested_translation"].is_string() ? o["suggested_translation"].get<std::string>() : "";
      };
      std::string kept = wording(t), found = wording(mine);
      if (!kept.empty() && kept != found) {
        conflicts.push_back(Json{{"field", "terms"}, {"key", key}, {"kept", kept}, {"found", found}});
        mine["suggested_translation"] = kept;
      }
      --added;
      ++merged_terms;
    }
  }
  Json overrides = Json::array();
  if (!g.contains("voice_profile") && sg->contains("voice_profile")) {
    g["voice_profile"] = (*sg)["voice_profile"];
    overrides.push_back(Json{{"field", "voice_profile"}, {"kept", ""}, {"found", ""}});
  }
  std::string seed_title;
  if (auto meta_text = read_file(c.paths.library_root / seed / "meta.json"))
    if (auto meta = parse_lenient(*meta_text); meta && meta->is_object() && meta->contains("title") && (*meta)["title"].is_string())
      seed_title = (*meta)["title"].get<std::string>();
  std::int64_t own_names = static_cast<std::int64_t>(g["names"].size()) - merged_names;
  (void)write_json_store(c.book_dir / "series_merge.json", Json{{"seed_epub_id", seed},
                                                                 {"seed_title", seed_title.empty() ? Json() : Json(seed_title)},
                                                                 {"total_carried", merged_names + merged_terms},
                                                                 {"total_added", std::max<std::int64_t>(0, own_names) + std::max<std::int64_t>(0, added)},
                                                                 {"overrides", overrides},
                                                                 {"conflicts", conflicts},
                                                                 {"merged_names", merged_names},
                                                                 {"merged_terms", merged_terms},
                                                                 {"merged_at", now()}});
}

void finish_glossary_file(Ctx& c, Json g, bool voice) {
  std::string fast = rstr(c.req, "glossary_fast_model", c.model);
  std::string style = rstr(c.req, "glossary_style_model", c.model);
  for (const char* k : {"names", "terms", "idiomatic_phrases"})
    if (!g.contains(k) || !g[k].is_array()) g[k] = Json::array();
  g["extracted_by"] = Json{{"names", fast}, {"terms", fast}};
  if (voice) {
    g["extracted_by"]["voice_profile"] = style;
    g["extracted_by"]["character_voices"] = style;
  }
  g["target_language"] = c.target;
  g["job_id"] = c.job_id;
  g["created_at"] = now();
  (void)write_json_store(c.book_dir / "glossary.json", g);
  c.glossary = g;
}
}  // namespace

// Realtime glossary: names and terms, then voice and style when asked.
void build_glossary_realtime(Ctx& c, bool voice) {
  c.rec.phase("glossary_fast", "Extracting names and terms…", "phase.extractingNamesTerms");
  c.rec.flush();
  std::string sample = sample_text(c, 20000);
  Json g = Json::object();
  auto fields = collect_fields(c.req);
  merge_glossary(g, collect_glossary_stage(c, "pass1a", sample), fields);
  merge_glossary(g, collect_glossary_stage(c, "terms", sample), fields);
  carry_over_series(c, g);
  if (voice) {
    c.rec.phase("glossary_style", "Analysing voice and style…", "phase.analyzingVoiceStyle");
    c.rec.flush();
    try {
      merge_glossary(g, collect_glossary_stage(c, "pass1b", sample), {});
    } catch (const RunFailure& f) {
      // The run goes on without the voice-and-style analysis, and says so.
      elog(fmt::format("[run {}] voice analysis failed: {}", c.job_id, f.message));
      c.rec.ex("voice_degraded", true);
      voice = false;
    }
  }
  finish_glossary_file(c, g, voice);
}

bool glossary_wanted(const Ctx& c) {
  return rstr(c.req, "glossary_mode") == "auto" || rbool(c.req, "auto_glossary");
}

Json glossary_sent(Json g, const std::optional<Json>& occurrences) {
  if (!g.is_object() || !occurrences || !occurrences->is_object()) return g;
  std::int64_t threshold = 2;
  if (g.contains("min_term_occurrences") && g["min_term_occurrences"].is_number())
    threshold = std::max<std::int64_t>(2, static_cast<std::int64_t>(g["min_term_occurrences"].get<double>()));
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
    if (!table) return true;
    auto it = table->find(key);
    if (it == table->end()) it = table->find(text);
    if (it == table->end()) {
      for (auto e = table->begin(); e != table->end(); ++e)
        if (lower_ascii(std::string(trim_unicode(e.key()))) == lower_ascii(key)) it = e;
    }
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
    for (const auto& t : g["terms"])
      if (!t.is_object() || !t.contains("term") || !t["term"].is_string() || keep("terms", t["term"].get<std::string>(), terms_mine))
        kept.push_back(t);
    g["terms"] = std::move(kept);
  }
  return g;
}

void load_existing_glossary(Ctx& c) {
  if (auto t = read_file(c.book_dir / "glossary.json"))
    if (auto j = parse_lenient(*t); j && j->is_object()) {
      // What the review screen counted decides what is sent; the file keeps every entry.
      std::optional<Json> occurrences;
      if (auto o = read_file(c.book_dir / "glossary_occurrences.json")) occurrences = parse_lenient(*o);
      c.glossary = glossary_sent(std::move(*j), occurrences);
    }
}

namespace {

// A glossary chain through the batch queue: one stage after the other, each a "batch".
void run_glossary_chain(Ctx& c, bool voice) {
  std::vector<std::string> plan = {"pass1a", "terms"};
  if (voice) plan.push_back("pass1b");
  fs::create_directories(c.book_dir / "batch_raw");
  std::int64_t id = c.rec.with_db([&](StateDb& db) -> std::int64_t {
    auto rows = db.query("SELECT id FROM glossary_batch_state WHERE job_id = ?1 ORDER BY updated_at DESC LIMIT 1", {c.job_id});
    if (rows && !rows->empty()) return (*rows)[0]["id"].get<std::int64_t>();
    double t = now();
    auto st = db.exec(
        "INSERT INTO glossary_batch_state (epub_id, job_id, status, stage, stage_index, stage_total, provider, model, "
        "request_count, submitted_at, next_check_at, last_provider_status, updated_at, extra) VALUES (?1, ?2, "
        "'submitted', ?3, 1, ?4, ?5, ?6, 1, ?7, ?8, 'validating', ?7, ?9)",
        {c.epub_id, c.job_id, plan[0], static_cast<std::int64_t>(plan.size()), provider_of(c.model),
         rstr(c.req, "glossary_fast_model", c.model), t, t + 5.0, Json{{"stage_plan", plan}, {"chain_cost_usd", 0.0}}.dump(-1, ' ', false, Json::error_handler_t::replace)});
    if (!st) throw RunFailure{fmt::format("cannot record the glossary chain: {}", st.error()), "", false};
    return db.last_insert_rowid();
  });
  auto chain = [&](const std::string& status, std::size_t stage, std::int64_t completed, const std::string& ps) {
    double cost;
    {
      std::lock_guard lk(c.mu);
      cost = c.glossary_cost;
    }
    Json extra = {{"stage_plan", plan},
                  {"chain_cost_usd", cost},
                  {"batch_progress", {{"total", 1}, {"completed", completed}, {"succeeded", completed}, {"failed", 0}, {"checked_at", now()}, {"started", true}}}};
    c.rec.with_db([&](StateDb& db) {
      double t = now();
      (void)db.exec(
          "UPDATE glossary_batch_state SET status = ?1, stage = ?2, stage_index = ?3, last_provider_status = ?4, "
          "updated_at = ?5, next_check_at = ?6, extra = ?7 WHERE id = ?8",
          {status, plan[std::min(stage, plan.size() - 1)], static_cast<std::int64_t>(std::min(stage, plan.size() - 1) + 1), ps, t,
           t + 5.0, extra.dump(-1, ' ', false, Json::error_handler_t::replace), id});
      return 0;
    });
  };
  std::string sample = sample_text(c, 20000);
  Json g = Json::object();
  auto fields = collect_fields(c.req);
  try {
    for (std::size_t s = 0; s < plan.size(); ++s) {
      fs::path raw = c.book_dir / "batch_raw" / ("glossary_" + plan[s] + ".json");
      std::optional<Json> part;
      if (auto t = read_file(raw)) part = parse_lenient(*t);
      if (!part) {
        chain("polling", s, 0, "in_progress");
        c.rec.phase("glossary_batch_polling", "Waiting for provider…", "phase.waitingForProvider");
        c.rec.flush();
        part = collect_glossary_stage(c, plan[s], sample);
        (void)write_json_store(raw, *part);
      }
      chain("ready_to_collect", s, 1, "ended");
      c.rec.phase("glossary_batch_completed", "Processing results…", "phase.processingResults");
      c.rec.flush();
      merge_glossary(g, *part, plan[s] == "pass1b" ? std::set<std::string>{} : fields);
    }
  } catch (const Stopped&) {
    if (!shutting_down() || c.ctl.cancel) chain("cancelled", 0, 0, "cancelled");
    throw;
  } catch (const RunFailure&) {
    chain("failed", 0, 0, "failed");
    throw;
  }
  carry_over_series(c, g);
  finish_glossary_file(c, g, voice);
  chain("collected", plan.size() - 1, 1, "ended");
}

}  // namespace

}  // namespace orvik::engine::runs

namespace orvik::engine {

using namespace runs;

void run_glossary(const EnginePaths& paths, const RunStart& start, RunControl& ctl) {
  auto db = open_db(paths, start);
  if (!db) return;
  Ctx c(paths, start, ctl, std::move(db));
  if (rstr(c.req, "model").empty()) c.req["model"] = rstr(c.req, "glossary_fast_model", rstr(c.req, "glossary_style_model"));
  // The library tells a glossary-only book by its run's kind.
  set_common_columns(c, "glossary", rbool(c.req, "batch") ? "batch" : "standard");
  c.rec.col("glossary_mode", "auto");
  if (!start.resume) c.rec.ex("started_at", now());
  c.rec.phase("starting", "Starting…", "phase.starting");
  c.rec.flush();
  elog(fmt::format("[run {}] {} glossary run", c.job_id, start.resume ? "resuming" : "starting"));
  Watcher watch(c);
  framed(c, [&] {
    if (c.model.empty()) throw RunFailure{"No glossary model was given.", "", false};
    prepare_endpoint(c);
    c.rec.phase("glossary_register", "Getting the book ready…", "phase.registeringBook");
    c.rec.flush();
    open_book(c);
    plan_chapters(c);
    record_chapter_choice(c, "glossary");
    {
      std::lock_guard lk(c.mu);
      write_chapter_lists(c);
    }
    bool voice = rbool(c.req, "deep_analysis");
    if (rbool(c.req, "batch")) {
      c.batch_mode = true;
      run_glossary_chain(c, voice);
    } else {
      c.rec.phase("generating_glossary", "Generating glossary…", "phase.generatingGlossary");
      c.rec.flush();
      build_glossary_realtime(c, voice);
    }
    {
      std::lock_guard lk(c.mu);
      c.write_usage_locked();
    }
    write_glossary_calibration(c);
    {
      Json started = c.rec.ex_get("started_at");
      add_glossary_run_to_summary(c, started.is_number() ? now() - started.get<double>() : 0.0);
    }
    c.rec.col("status", "complete");
    c.rec.phase("complete", "Done", "phase.done");
    c.rec.col("finished_at", now());
    c.rec.flush();
    elog(fmt::format("[run {}] glossary complete", c.job_id));
  });
}

}  // namespace orvik::engine
