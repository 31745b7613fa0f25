// What a book has cost across its runs. A translation is often made by more than one run: one
// cancelled and resumed from the Library, one interrupted by a dying engine, a few chapters
// translated again later, a glossary made on its own before. The Library and the statistics read
// one file, the translation summary, so the summary carries the sum of every run that worked on
// the book's translation and its glossary (each counted once), with the parts it is made of.
#include "runs/context.hpp"

#include <sstream>

#include "common/atomic_store.hpp"

namespace orvik::engine::runs {

namespace {

double num(const Json& v) { return v.is_number() ? v.get<double>() : 0.0; }

Json usage_json(const std::map<std::string, UsageRow>& usage) {
  Json by = Json::object();
  for (const auto& [m, u] : usage)
    by[m] = Json{{"prompt_tokens", u.prompt}, {"completion_tokens", u.completion}, {"cost_usd", u.cost}};
  return by;
}

// Adds one usage map to another (model → prompt and completion tokens, cost).
void add_usage(Json& into, const Json& usage) {
  if (!usage.is_object()) return;
  for (const auto& [model, u] : usage.items()) {
    if (!u.is_object()) continue;
    Json& t = into[model];
    if (!t.is_object()) t = Json{{"prompt_tokens", 0}, {"completion_tokens", 0}, {"cost_usd", 0.0}};
    for (const char* k : {"prompt_tokens", "completion_tokens"})
      if (u.contains(k) && u[k].is_number_integer()) t[k] = t[k].get<std::int64_t>() + u[k].get<std::int64_t>();
    t["cost_usd"] = num(t["cost_usd"]) + num(u.value("cost_usd", Json()));
  }
}

// One run of the book as the summary lists it: its kind ("translate" or "glossary"), mode, model,
// what it cost (in all, and the glossary's share of that), its usage and how long it worked.
Json part(const std::string& job_id, const std::string& kind, const Json& mode, const Json& model, double cost,
          double glossary_cost, Json usage, double seconds) {
  return Json{{"job_id", job_id},       {"job_kind", kind}, {"mode", mode},
              {"model", model},         {"cost_usd", cost}, {"glossary_cost_usd", glossary_cost},
              {"usage_by_model", usage}, {"seconds", std::max(0.0, seconds)}};
}

// The book's other runs: those its state database rows record, and those an earlier summary
// listed that the database no longer holds.
std::vector<Json> other_parts(RunFrame& f, const Json& previous) {
  std::vector<Json> parts;
  std::set<std::string> seen;
  auto rows = f.rec.with_db([&](StateDb& db) {
    return db.query(
        "SELECT job_id, job_kind, mode, model, cost_usd, glossary_cost_usd, usage_by_model, submitted_at, finished_at, "
        "updated_at, extra FROM job_state WHERE epub_id = ?1 AND job_id != ?2 AND "
        "(job_kind IS NULL OR job_kind IN ('translate', 'glossary')) ORDER BY submitted_at ASC",
        {f.epub_id, f.job_id});
  });
  if (rows)
    for (const auto& r : *rows) {
      std::string id = rstr(r, "job_id");
      std::string kind = rstr(r, "job_kind", "translate");
      Json usage = Json::object();
      if (r["usage_by_model"].is_string())
        if (auto u = parse_lenient(r["usage_by_model"].get<std::string>()); u && u->is_object()) usage = *u;
      double started = num(r["submitted_at"]);
      if (r["extra"].is_string())
        if (auto e = parse_lenient(r["extra"].get<std::string>()); e && e->is_object() && (*e)["started_at"].is_number())
          started = (*e)["started_at"].get<double>();
      double ended = r["finished_at"].is_number() ? num(r["finished_at"]) : num(r["updated_at"]);
      double cost = num(r["cost_usd"]), glossary = kind == "glossary" ? cost : num(r["glossary_cost_usd"]);
      if (cost == 0 && usage.empty()) continue;  // a run that never called a model
      parts.push_back(part(id, kind, r["mode"], r["model"], cost, glossary, std::move(usage),
                           started > 0 && ended > started ? ended - started : 0));
      seen.insert(id);
    }
  if (!previous.is_object()) return parts;
  if (previous.contains("runs") && previous["runs"].is_array()) {
    for (const auto& p : previous["runs"])
      if (p.is_object() && !seen.count(rstr(p, "job_id")) && rstr(p, "job_id") != f.job_id) parts.push_back(p);
  } else if (std::string id = rstr(previous, "job_id"); !id.empty() && !seen.count(id) && id != f.job_id) {
    // A summary written before it listed its runs stands for its own run.
    double glossary = num(previous.value("glossary_cost_usd", Json()));
    parts.push_back(part(id, "translate", previous.value("mode", Json()), previous.value("model", Json()),
                         num(previous.value("cost_usd", Json())) + glossary, glossary,
                         previous.value("usage_by_model", Json::object()),
                         num(previous.value("finished_at", Json())) - num(previous.value("started_at", Json()))));
  }
  return parts;
}

}  // namespace

namespace {

// The run's calls as the book's model log recorded them: usage by model, glossary share, charges.
struct LoggedCalls {
  std::map<std::string, UsageRow> usage;
  double glossary = 0, charged = 0;
  std::int64_t requests = 0, answered = 0;
  bool all_charged = true;
};

LoggedCalls logged_calls(const fs::path& book_dir, const std::string& job_id) {
  LoggedCalls out;
  auto text = read_file(book_dir / "exchange_log.jsonl");
  if (!text) return out;
  std::istringstream in(*text);
  auto count = [](const Json& v, const char* k) { return v.contains(k) && v[k].is_number_integer() ? v[k].get<std::int64_t>() : 0; };
  for (std::string line; std::getline(in, line);) {
    auto j = parse_lenient(line);
    if (!j || !j->is_object() || rstr(*j, "job_id") != job_id) continue;
    UsageRow& u = out.usage[rstr(*j, "model")];
    u.prompt += count(*j, "prompt_tokens");
    u.completion += count(*j, "completion_tokens");
    u.reasoning += count(*j, "reasoning_tokens");
    u.requests += 1;
    double cost = num(j->value("cost_usd", Json()));
    u.cost += cost;
    if (rbool(*j, "glossary")) out.glossary += cost;
    ++out.requests;
    if (rstr(*j, "outcome") == "answered") {
      ++out.answered;
      if (j->contains("charged_usd")) out.charged += num((*j)["charged_usd"]);
      else out.all_charged = false;
    }
  }
  return out;
}

}  // namespace

void restore_usage(RunFrame& f, const Json& usage_text, const Json& glossary_cost, const Json& charges, const fs::path& book_dir) {
  std::lock_guard lk(f.mu);
  if (usage_text.is_string())
    if (auto u = parse_lenient(usage_text.get<std::string>()); u && u->is_object())
      for (const auto& [model, v] : u->items()) {
        if (!v.is_object()) continue;
        UsageRow& row = f.spent.usage[model];
        auto count = [&](const char* k) { return v.contains(k) && v[k].is_number_integer() ? v[k].get<std::int64_t>() : 0; };
        row.prompt = count("prompt_tokens");
        row.completion = count("completion_tokens");
        row.reasoning = count("reasoning_tokens");
        row.requests = count("requests");
        row.cost = num(v.value("cost_usd", Json()));
      }
  f.spent.glossary = num(glossary_cost);
  if (charges.is_object()) {
    f.spent.charged = num(charges.value("charged_usd", Json()));
    const Json& n = charges.value("answered_calls", Json());
    f.spent.answered_calls = n.is_number_integer() ? n.get<std::int64_t>() : 0;
    f.spent.all_charged = charges.value("all_charged", Json(true)).is_boolean() ? charges.value("all_charged", true) : true;
  } else if (!f.spent.usage.empty()) {
    // Calls made before the charges were kept: the charge cannot be confirmed.
    f.spent.all_charged = false;
  }
  // The log is appended with each call and the row a moment later: an engine that died in between
  // left calls only the log knows of.
  if (book_dir.empty()) return;
  std::int64_t counted = 0;
  for (const auto& [m, u] : f.spent.usage) counted += u.requests;
  LoggedCalls logged = logged_calls(book_dir, f.job_id);
  if (logged.requests <= counted) return;
  f.spent.usage = std::move(logged.usage);
  f.spent.glossary = logged.glossary;
  f.spent.charged = logged.charged;
  f.spent.answered_calls = logged.answered;
  f.spent.all_charged = logged.all_charged;
}

void add_book_spending(RunFrame& f, Json& summary, const std::string& kind, double seconds) {
  Json previous;
  if (auto t = read_file(f.book_dir / "production_summary.json"))
    if (auto p = parse_lenient(*t)) previous = *p;
  std::vector<Json> parts = other_parts(f, previous);
  {
    std::lock_guard lk(f.mu);
    double cost = f.spent.total();
    Json mode = kind == "glossary" ? Json(f.batch_mode ? "batch" : "standard") : Json(rstr(summary, "mode"));
    parts.push_back(part(f.job_id, kind, std::move(mode), Json(f.model), cost,
                         kind == "glossary" ? cost : f.spent.glossary, usage_json(f.spent.usage), seconds));
  }
  double translate = 0, glossary = 0, others = 0, worked = 0;
  Json usage = Json::object(), glossary_usage = Json::object();
  for (const auto& p : parts) {
    double cost = num(p.value("cost_usd", Json())), share = num(p.value("glossary_cost_usd", Json()));
    bool own = rstr(p, "job_id") == f.job_id;
    if (!own) others += cost;
    worked += num(p.value("seconds", Json()));
    if (rstr(p, "job_kind") == "glossary") {
      glossary += cost;
      add_usage(glossary_usage, p.value("usage_by_model", Json()));
    } else {
      translate += cost - share;
      glossary += share;
      add_usage(usage, p.value("usage_by_model", Json()));
    }
  }
  summary["cost_usd"] = translate;
  summary["glossary_cost_usd"] = glossary;
  summary["usage_by_model"] = std::move(usage);
  if (!glossary_usage.empty()) summary["glossary_usage_by_model"] = std::move(glossary_usage);
  // The time the runs worked, not the days between them.
  if (summary.contains("finished_at") && summary["finished_at"].is_number())
    summary["started_at"] = summary["finished_at"].get<double>() - worked;
  // The estimate of this run covered what was left to do; what came before is known.
  if (f.cost_estimate_usd) summary["cost_estimate_usd"] = *f.cost_estimate_usd + others;
  summary["runs"] = Json(std::move(parts));
}

double earlier_parts_cost(RunFrame& f) {
  if (f.epub_id.empty()) return 0;
  auto rows = f.rec.with_db([&](StateDb& db) {
    return db.query(
        "SELECT status, cost_usd FROM job_state WHERE epub_id = ?1 AND job_id != ?2 AND job_kind = 'translate' "
        "ORDER BY submitted_at ASC",
        {f.epub_id, f.job_id});
  });
  double sum = 0;
  if (rows)
    for (const auto& r : *rows) {
      const std::string status = rstr(r, "status");
      // A finished translation ends what came before: a later run starts a translation of its own.
      if (status == "complete") sum = 0;
      // An interrupted run resumed from its banner is "dismissed": it stopped all the same.
      else if (status == "cancelled" || status == "interrupted" || status == "dismissed" || status == "failed")
        sum += num(r["cost_usd"]);
    }
  return sum;
}

void add_glossary_run_to_summary(RunFrame& f, double seconds) {
  if (f.book_dir.empty()) return;
  auto t = read_file(f.book_dir / "production_summary.json");
  if (!t) return;
  auto s = parse_lenient(*t);
  if (!s || !s->is_object()) return;
  Json summary = *s;
  const Json kept_estimate = summary.value("cost_estimate_usd", Json());
  const Json mode = summary.value("mode", Json());
  add_book_spending(f, summary, "glossary", seconds);
  // The translation keeps its own mode, times and quote; only the money grows.
  summary["mode"] = mode;
  summary["started_at"] = s->value("started_at", Json());
  if (kept_estimate.is_number()) {
    std::lock_guard lk(f.mu);
    summary["cost_estimate_usd"] = kept_estimate.get<double>() + f.spent.total();
  }
  if (auto st = write_json_store(f.book_dir / "production_summary.json", summary); !st)
    elog(fmt::format("[run {}] {}", f.job_id, st.error()));
}

}  // namespace orvik::engine::runs
