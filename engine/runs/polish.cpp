// Polish runs: a second pass over a translated book in its own language (realtime, through the
// batch queue, or one chapter as a sample), with the reviewer before it and the check after it.
//
// Book folder files written here:
//   polish_chapters/<sid>.xhtml             the polished chapter (its existence: the chapter is done)
//   polish_chapters/<sid>.polish_diff.json  {chapter_name, changes: [{index, before, after}]}
//   polish_chapters/<sid>.failed.json       the chapter's pass failed
//   polish_chapters/<sid>.critic.json       the reviewer on the translation ("before")
//   polish_chapters/<sid>.critic.after.json the reviewer on the polished text (analysis)
//   polish_state.json                       chapters polished so far, for a resumed run
//   polish_prompt.json, polish_summary.json what the model was told; what the run did and cost
//   "<title> (Polished).epub"               the polished book, also written to output_path
//   polish_preview/                         a sample: translated_chapter.xhtml, <sid>.xhtml and
//                                           production_summary.json
#include "runs/context.hpp"

#include <algorithm>
#include <fmt/format.h>

#include "common/atomic_store.hpp"
#include "common/utf8.hpp"
#include "language_tag.hpp"

namespace orvik::engine::runs {

namespace {

const char* kPolishLead = "Polish these segments:";

std::string intensity_rule(const std::string& intensity) {
  if (intensity == "light")
    return "Make light touches only: mend errors, awkward phrasing and turns no native writer would use; leave sentences "
           "that already read well exactly as they are.";
  if (intensity == "strong")
    return "Rewrite freely where it helps: recast sentences so the prose reads as if it had been written in this language, "
           "keeping every piece of meaning, every event and the author's voice.";
  return "Smooth the prose where it reads as translated: fix unidiomatic phrasing, rhythm and word choice; keep sentences "
         "that already read naturally.";
}

std::string polish_system_prompt(const std::string& target, const PolishPrompt& prompt, const std::string& guidance) {
  std::string s = fmt::format(
      "TASK: polish\n"
      "You are an editor of literary translations into {0}. You are given the translated text of a book, in {0}, as "
      "segments, each wrapped as <seg id=\"N\">…</seg>. Improve each segment as prose in {0}. Answer with every segment, "
      "in the same order and with the same id, wrapped the same way. Inside a segment keep every tag exactly as it is "
      "(same elements, same attributes); change only the text between the tags. Write nothing else.\n{1}",
      target, intensity_rule(prompt.intensity));
  if (!prompt.custom_instructions.empty()) s += "\nInstructions from the reader: " + prompt.custom_instructions;
  if (!guidance.empty()) s += "\nA reviewer compared this chapter with the original and noted: " + guidance;
  return s;
}

// The endpoint of a polish pass: `model`'s, with the reasoning level the page chose for its provider.
Endpoint polish_endpoint(const RunFrame& f, const std::string& model, const ModelAsk& ask) {
  Endpoint ep = endpoint_for(f, model);
  const std::string& deepseek = ask.deepseek_thinking;
  if (ep.provider == "deepseek" && (deepseek == "low" || deepseek == "high" || deepseek == "max")) ep.reasoning = deepseek;
  if (ep.provider == "anthropic" && ask.anthropic_thinking == "on") ep.reasoning = "on";
  return ep;
}

bool has_text(const std::string& s) { return s.find_first_not_of(" \t\r\n\xc2\xa0") != std::string::npos; }

fs::path polish_dir(const BookWork& c) { return c.run.book_dir / "polish_chapters"; }

}  // namespace

// The book's translated chapters as they stood when the polish first asked: `translated_text`.
struct TranslatedOnce {
  std::once_flag once;
  std::unique_ptr<TranslatedChapters> chapters;
};

// "start_polish", "start_polish_batch" and the sample "start_polish_preview".
using PolishRun = KindRun<PolishAsk, TranslatedOnce>;

namespace {

// A chapter's translation, from the book's translated chapters as the run first found them.
std::optional<std::string> translated_text(PolishRun& r, const ChapterPlan& ch) {
  std::call_once(r.own.once,
                 [&] { r.own.chapters = std::make_unique<TranslatedChapters>(TranslatedChapters::open(r.frame.book_dir)); });
  return r.own.chapters->read(ch.ref.sid);
}

std::unique_ptr<Chapter> parse_any(const std::string& text) {
  auto doc = Chapter::parse(text);
  return doc ? std::move(doc) : Chapter::parse_html(text);
}

// The run's endpoint: the polish model's, with the reasoning level of its own provider.
void prepare_polish(PolishRun& r) {
  prepare_endpoint(r.frame, r.ask.model);
  r.frame.ep = polish_endpoint(r.frame, r.frame.model, r.ask.model);
}

// What the polish of one chapter asks of the model, with the reviewer's notes on it.
SegmentAsk polish_segments(const PolishRun& r, const std::string& guidance) {
  return SegmentAsk{r.frame.ep, polish_system_prompt(r.frame.target, r.ask.prompt, guidance), kPolishLead,
                    r.ask.prompt.temperature};
}

Json read_polish_state(const BookWork& c) {
  if (auto t = read_file(c.run.book_dir / "polish_state.json"))
    if (auto j = parse_lenient(*t); j && j->is_object() && (*j)["chapters"].is_object()) return *j;
  return Json{{"chapters", Json::object()}};
}

// The chapters a polish can work on: those with a translation. A chapter already polished (by an
// earlier run into the same language) counts as done unless the run starts afresh.
void plan_polish(PolishRun& r, bool fresh) {
  BookWork& c = r.work;
  Json state = read_polish_state(c);
  for (const auto& ref : spine_chapters(c.book)) {
    ChapterPlan ch;
    ch.ref = ref;
    auto text = translated_text(r, ch);
    auto doc = text ? parse_any(*text) : nullptr;
    if (doc) {
      ch.parsed = true;
      for (std::size_t i = 0; i < doc->block_count(); ++i) ch.blocks += has_text(doc->block_text(i)) ? 1 : 0;
      ch.label = utf8_lossy(doc->label());
    }
    if (ch.label.empty()) ch.label = fs::path(ref.path).stem().string();
    ch.translate = ch.parsed && ch.blocks > 0;
    ch.skipped = !ch.translate;
    if (!ch.translate) ch.skip_reason = text ? "no text" : "not translated";
    if (ch.translate && !fresh && state["chapters"].contains(ref.sid)) {
      const Json& e = state["chapters"][ref.sid];
      if (e.is_object() && e.value("target_language", "") == c.run.target && fs::is_regular_file(polish_dir(c) / (ref.sid + ".xhtml")))
        ch.done = true;
    }
    c.chapters.push_back(std::move(ch));
  }
  if (std::none_of(c.chapters.begin(), c.chapters.end(), [](auto& ch) { return ch.translate; }))
    throw RunFailure{"This book has no translated chapters to polish.", "error.noTranslatableText", false};
  if (fresh) {
    std::error_code ec;
    fs::remove(c.run.book_dir / "polish_state.json", ec);
  }
}

// What a reviewer report tells the polish of its chapter, as one line.
std::string guidance_of(const Json& report) {
  std::string out;
  if (!report.is_object() || !report["issues"].is_array()) return out;
  for (const auto& i : report["issues"]) {
    if (!i.is_object()) continue;
    std::string e = i.contains("explanation") && i["explanation"].is_string() ? i["explanation"].get<std::string>() : "";
    std::string type = i.value("issue_type", "issue");
    if (!out.empty()) out += "; ";
    out += e.empty() ? type : type + ": " + e;
  }
  return out;
}

// The reviewer before the polish. A report a former run left is reused; otherwise the reviewer
// compares each chapter's translation with its original. In guidance-only mode every chapter is
// polished and the findings go into its prompt; otherwise a chapter that reads clean is kept as
// translated. A failing reviewer call never fails the run: the chapter is polished without notes.
std::map<std::string, std::string> review_before(PolishRun& r) {
  BookWork& c = r.work;
  const bool guidance_only = r.ask.critic_guidance_only;
  std::map<std::string, std::string> guidance;
  std::vector<std::size_t> todo;
  for (std::size_t i = 0; i < c.chapters.size(); ++i)
    if (c.chapters[i].translate && !c.chapters[i].done) todo.push_back(i);
  c.run.rec.phase("reviewing_translation", "Reviewing translation…", "phase.reviewingTranslation");
  c.run.rec.ex("critic_total", static_cast<std::int64_t>(todo.size()));
  c.run.rec.ex("critic_done", 0);
  c.run.rec.flush();
  Endpoint ep = endpoint_for(c.run, r.ask.critic_model.value_or(c.run.model));
  std::int64_t done = 0, skipped = 0, triggered = 0;
  for (std::size_t i : todo) {
    c.run.check_stop();
    auto& ch = c.chapters[i];
    Json report;
    if (auto old = read_file(polish_dir(c) / (ch.ref.sid + ".critic.json")))
      if (auto j = parse_lenient(*old); j && j->is_object()) report = *j;
    if (report.is_null()) {
      auto src = load_chapter(c, ch.ref.path).doc;
      auto tr_text = translated_text(r, ch);
      auto tr = tr_text ? parse_any(*tr_text) : nullptr;
      if (src && tr) {
        try {
          Json v = review_pair(c.run, ep, plain_text(src, 8000), plain_text(tr, 8000), "critic");
          report = write_critic_report(c.run, ch.ref.sid, ep.model_id, v);
        } catch (const RunFailure& f) {
          elog(fmt::format("[run {}] reviewer skipped chapter {}: {}", c.run.job_id, ch.ref.sid, f.message));
        }
      }
    }
    bool flagged = report.is_object() && report.value("decision", "polish") == "polish";
    if (report.is_object()) {
      if (flagged) ++triggered;
      guidance[ch.ref.sid] = guidance_of(report);
      if (!guidance_only && !flagged) {
        ch.translate = false;
        ch.skipped = true;
        ch.skip_reason = "reads clean";
        ++skipped;
      }
    }
    c.run.rec.ex("critic_done", ++done);
    c.run.rec.ex("polish_skipped_by_critic", skipped);
    c.run.rec.ex("polish_triggered_by_critic", triggered);
  }
  c.run.rec.flush();
  return guidance;
}

struct PolishedChapter {
  std::string xhtml;
  Json changes = Json::array();
};

// Polishes one translated chapter's XHTML: its text blocks go to the model as segments; a block
// that does not come back intact keeps its translation.
PolishedChapter polish_text(BookWork& c, const SegmentAsk& ask, const std::string& sid, const std::optional<std::string>& text) {
  auto doc = text ? parse_any(*text) : nullptr;
  if (!doc) throw RunFailure{fmt::format("chapter {} cannot be polished: its translation cannot be read", sid), "", false};
  std::vector<std::string> src;
  std::vector<std::size_t> idx;
  for (std::size_t i = 0; i < doc->block_count(); ++i) {
    if (!has_text(doc->block_text(i))) continue;
    src.push_back(doc->block_inner(i));
    idx.push_back(i);
  }
  auto out = translate_segments(c, ask, src, "polish");
  PolishedChapter p;
  for (std::size_t k = 0; k < src.size(); ++k) {
    if (!out[k] || *out[k] == src[k] || !doc->set_block_inner(idx[k], *out[k])) continue;
    p.changes.push_back(Json{{"index", idx[k]}, {"before", src[k]}, {"after", *out[k]}});
  }
  p.xhtml = doc->serialize();
  return p;
}

PolishedChapter polish_chapter(PolishRun& r, const ChapterPlan& ch, const SegmentAsk& ask) {
  return polish_text(r.work, ask, ch.ref.sid, translated_text(r, ch));
}

void save_polished(BookWork& c, std::size_t i, const PolishedChapter& p) {
  const auto& ch = c.chapters[i];
  fs::create_directories(polish_dir(c));
  if (auto st = replace_file(polish_dir(c) / (ch.ref.sid + ".xhtml"), p.xhtml); !st) throw RunFailure{st.error(), "", false};
  (void)write_json_store(polish_dir(c) / (ch.ref.sid + ".polish_diff.json"),
                         Json{{"chapter_name", ch.label}, {"changes", p.changes}});
  std::error_code ec;
  fs::remove(polish_dir(c) / (ch.ref.sid + ".failed.json"), ec);
  std::lock_guard lk(c.run.mu);
  c.chapters[i].done = true;
  Json state = read_polish_state(c);
  state["chapters"][ch.ref.sid] = Json{{"job_id", c.run.job_id}, {"target_language", c.run.target}, {"done_at", now()}};
  (void)replace_file(c.run.book_dir / "polish_state.json", state.dump(-1, ' ', false, Json::error_handler_t::replace));
  write_chapter_lists(c);
}

void mark_failed(BookWork& c, std::size_t i, const std::string& error) {
  fs::create_directories(polish_dir(c));
  (void)write_json_store(polish_dir(c) / (c.chapters[i].ref.sid + ".failed.json"),
                         Json{{"job_id", c.run.job_id}, {"error", error}, {"at", now()}});
  std::lock_guard lk(c.run.mu);
  c.chapters[i].failed = true;
  write_chapter_lists(c);
}

std::vector<std::size_t> chapters_to_polish(const BookWork& c) {
  std::vector<std::size_t> todo;
  for (std::size_t i = 0; i < c.chapters.size(); ++i)
    if (c.chapters[i].translate && !c.chapters[i].done) todo.push_back(i);
  return todo;
}

// One chapter of the pass: polished and saved, or marked failed and the failure passed on.
void polish_one(PolishRun& r, std::size_t i, const std::map<std::string, std::string>& guidance) {
  BookWork& c = r.work;
  const auto& ch = c.chapters[i];
  c.run.rec.col("current_chapter", static_cast<std::int64_t>(i + 1));
  c.run.rec.ex("current_chapter_sid", ch.ref.sid);
  auto g = guidance.find(ch.ref.sid);
  const SegmentAsk ask = polish_segments(r, g == guidance.end() ? "" : g->second);
  try {
    save_polished(c, i, polish_chapter(r, ch, ask));
  } catch (const RunFailure& f) {
    mark_failed(c, i, f.message);
    throw;
  }
}

// The analysis after the polish: the reviewer reads each chapter polished in this run against its
// original. Its reports are kept; a failing call only skips its chapter.
void review_after(PolishRun& r) {
  BookWork& c = r.work;
  std::vector<std::size_t> todo;
  for (std::size_t i = 0; i < c.chapters.size(); ++i)
    if (c.chapters[i].translate && c.chapters[i].done) todo.push_back(i);
  c.run.rec.phase("analysing_polish", "Checking the polished text…", "phase.analysingPolish");
  c.run.rec.flush();
  Endpoint ep = endpoint_for(c.run, r.ask.critic_model.value_or(c.run.model));
  for (std::size_t i : todo) {
    c.run.check_stop();
    auto src = load_chapter(c, c.chapters[i].ref.path).doc;
    auto text = read_file(polish_dir(c) / (c.chapters[i].ref.sid + ".xhtml"));
    auto polished = text ? parse_any(*text) : nullptr;
    if (!src || !polished) continue;
    try {
      Json v = review_pair(c.run, ep, plain_text(src, 8000), plain_text(polished, 8000), "critic_after");
      write_critic_report(c.run, c.chapters[i].ref.sid, ep.model_id, v, ".critic.after.json");
    } catch (const RunFailure& f) {
      elog(fmt::format("[run {}] analysis skipped chapter {}: {}", c.run.job_id, c.chapters[i].ref.sid, f.message));
    }
  }
}

// The book the polish starts from: the translation's own EPUB when it is still there (its contents
// lists are translated), else the source with the translated chapters put in.
std::unique_ptr<ZipArchive> base_archive(BookWork& c, bool& from_source) {
  from_source = false;
  if (auto t = read_file(c.run.book_dir / "production_summary.json"))
    if (auto s = parse_lenient(*t); s && s->is_object()) {
      fs::path out = rstr(*s, "output_path");
      std::error_code ec;
      if (!out.empty() && out.is_absolute() && fs::is_regular_file(out, ec) && out.string().find("(Polished)") == std::string::npos)
        if (auto z = ZipArchive::open(out)) return std::move(*z);
    }
  from_source = true;
  auto z = ZipArchive::open(c.run.book_dir / "source.epub");
  if (!z) throw RunFailure{"Failed to open EPUB: " + z.error(), "error.epub.corrupted", false};
  return std::move(*z);
}

// Writes the polished EPUB into the book folder, where the Library finds its polished copies, and
// to the chosen output file when there is one. Answers where the run's output is.
fs::path build_polished_book(PolishRun& r) {
  BookWork& c = r.work;
  c.run.rec.phase("rebuilding_epub", "Building output…", "phase.buildingOutput");
  c.run.rec.flush();
  bool from_source = false;
  auto base = base_archive(c, from_source);
  std::map<std::string, std::string> replaced;
  for (const auto& ch : c.chapters) {
    auto polished = ch.done ? read_file(polish_dir(c) / (ch.ref.sid + ".xhtml")) : std::nullopt;
    if (polished) replaced[ch.ref.path] = *polished;
    else if (from_source && ch.parsed)
      if (auto t = translated_text(r, ch)) replaced[ch.ref.path] = *t;
  }
  std::string tag = language_tag(c.run.target);
  if (from_source && !tag.empty())
    if (auto opf = base->read(c.book.opf_path)) replaced[c.book.opf_path] = opf_with_language(*opf, tag);
  if (r.ask.colophon) add_colophon(c, *base, replaced, true);
  std::string title = c.book.title.empty() ? c.run.epub_id : c.book.title;
  fs::path copy = c.run.book_dir / (safe_file_name(title + " (Polished)") + ".epub");
  if (auto st = write_epub(*base, replaced, copy); !st) throw RunFailure{st.error(), "", false};
  fs::path out = c.run.output_path.value_or("");
  if (!out.empty()) {
    if (!out.is_absolute()) throw RunFailure{fmt::format("output_path must be absolute: {}", out.string()), "", false};
    if (out != copy)
      if (auto st = copy_file_atomic(copy, out); !st) throw RunFailure{st.error(), "", false};
  } else {
    out = copy;
  }
  c.run.rec.col("output_path", out.string());
  return out;
}

Json usage_json(BookWork& c) {
  std::lock_guard lk(c.run.mu);
  Json usage = Json::object();
  for (auto& [m, u] : c.run.spent.usage)
    usage[m] = Json{{"prompt_tokens", u.prompt}, {"completion_tokens", u.completion}, {"cost_usd", u.cost}};
  return usage;
}

void write_polish_records(PolishRun& r, const std::string& mode, double started, const fs::path& out) {
  BookWork& c = r.work;
  const PolishAsk& ask = r.ask;
  std::int64_t polished = 0, skipped = 0;
  for (const auto& ch : c.chapters) {
    polished += ch.done ? 1 : 0;
    skipped += ch.skip_reason == "reads clean" ? 1 : 0;
  }
  double cost;
  {
    std::lock_guard lk(c.run.mu);
    cost = c.run.spent.total();
  }
  Json s = {{"job_id", c.run.job_id},
            {"model", c.run.model},
            {"model_label", c.run.model},
            {"mode", mode},
            {"intensity", ask.prompt.intensity},
            {"target_language", c.run.target},
            {"cost_usd", cost},
            {"cache_savings_usd", 0.0},
            {"started_at", started},
            {"finished_at", now()},
            {"chapters_polished", polished},
            {"chapters_skipped_by_critic", skipped},
            {"critic_model", ask.critic_disable ? Json() : Json(ask.critic_model.value_or(c.run.model))},
            {"critic_guidance_only", ask.critic_guidance_only},
            {"include_analysis", ask.include_analysis},
            {"include_colophon", ask.colophon},
            {"polish_temperature", opt_json(ask.prompt.temperature)},
            {"output_path", out.string()},
            {"usage_by_model", usage_json(c)}};
  if (c.run.cost_estimate_usd) s["cost_estimate_usd"] = *c.run.cost_estimate_usd;
  {
    std::lock_guard lk(c.run.mu);
    s["realign_stats"] = Json{{"polish_response_realigned", c.tally.responses_realigned},
                              {"polish_blocks_rescued_after_realign", c.tally.rescued_after_realign}};
  }
  (void)write_json_store(c.run.book_dir / "polish_summary.json", s);
}

void write_polish_prompt(PolishRun& r) {
  BookWork& c = r.work;
  Json p = {{"job_id", c.run.job_id},
            {"system_prompt", polish_system_prompt(c.run.target, r.ask.prompt, "")},
            {"user_prompt_template", std::string(kPolishLead) + "\n\n{segments}"},
            {"model", c.run.model},
            {"target_language", c.run.target},
            {"intensity", r.ask.prompt.intensity},
            {"custom_instructions_included", !r.ask.prompt.custom_instructions.empty()}};
  (void)write_json_store(c.run.book_dir / "polish_prompt.json", p);
}

double started_at(BookWork& c) {
  Json v = c.run.rec.ex_get("started_at");
  return v.is_number() ? v.get<double>() : now();
}

// The row of a polish run; answers the book it works on.
std::string begin(PolishRun& r, const std::string& kind, bool batch) {
  BookWork& c = r.work;
  std::string book = begin_row(c.run, r.ask.row, kind, batch ? "batch" : "standard");
  if (!c.run.resume) c.run.rec.ex("started_at", now());
  c.run.rec.ex("intensity", r.ask.prompt.intensity);
  c.run.rec.phase("starting", "Starting…", "phase.starting");
  c.run.rec.flush();
  elog(fmt::format("[run {}] {} {}", c.run.job_id, c.run.resume ? "resuming" : "starting", c.run.kind));
  return r.ask.epub_id.empty() ? book : r.ask.epub_id;
}

void read_book(PolishRun& r, const std::string& epub_id) {
  BookWork& c = r.work;
  c.run.rec.phase("reading_epub", "Reading book…", "phase.readingEpub");
  c.run.rec.flush();
  if (epub_id.empty()) throw RunFailure{"A polish needs a book of the library (epub_id).", "", false};
  prepare_polish(r);
  open_book(c, BookSource{"", epub_id, Json()});
}

void polish_realtime(PolishRun& r, const std::string& epub_id) {
  BookWork& c = r.work;
  read_book(r, epub_id);
  plan_polish(r, r.ask.force_fresh);
  {
    std::lock_guard lk(c.run.mu);
    write_chapter_lists(c);
  }
  std::map<std::string, std::string> guidance;
  if (!r.ask.critic_disable) guidance = review_before(r);
  write_polish_prompt(r);
  const std::size_t conc = c.run.chapters_at_once;
  c.run.rec.ex("chapter_concurrency", static_cast<std::int64_t>(conc));
  c.run.rec.phase("polishing", "Polishing chapters…", "phase.polishing");
  {
    std::lock_guard lk(c.run.mu);
    write_chapter_lists(c);
  }
  c.run.rec.flush();
  auto work = [&](std::size_t i) { polish_one(r, i, guidance); };
  for_each_chapter(c, chapters_to_polish(c), conc, work);
  if (r.ask.include_analysis) review_after(r);
  fs::path out = build_polished_book(r);
  write_polish_records(r, "polish", started_at(c), out);
  end_complete(c);
}

// The batch life cycle, carried out by the engine as for translations: the row walks submitted →
// polling → ready_to_finalize → finalized while the chapters are polished in the background.
void polish_batch(PolishRun& r, const std::string& epub_id) {
  BookWork& c = r.work;
  c.run.batch_mode = true;
  read_book(r, epub_id);
  plan_polish(r, r.ask.force_fresh && !c.run.resume);
  {
    std::lock_guard lk(c.run.mu);
    write_chapter_lists(c);
  }
  std::map<std::string, std::string> guidance;
  if (!r.ask.critic_disable) guidance = review_before(r);
  write_polish_prompt(r);
  c.run.rec.phase("building_polish_batch", "Building the polish batch…", "phase.buildingPolishBatch");
  c.run.rec.flush();
  auto todo = chapters_to_polish(c);
  std::int64_t total = 0;
  for (const auto& ch : c.chapters) total += ch.translate ? 1 : 0;
  c.run.rec.phase("submitting_batch", "Submitting to provider…", "phase.submittingToProvider");
  c.run.rec.flush();
  std::int64_t id = batch_row_for(c, total, false, "polish");
  c.run.rec.phase("batch_submitted", "Batch submitted…", "phase.batchSubmitted");
  c.run.rec.flush();
  try {
    if (!c.run.resume) c.run.sleep_for(1.0);
    batch_update(c.run, id, "polling", Json{{"batch_progress", batch_counts(c, total, true)}}, "in_progress");
    c.run.rec.phase("batch_polling", "Waiting for provider…", "phase.waitingForProvider");
    c.run.rec.flush();
    // A chapter that fails stays failed; the batch goes on with the others.
    auto work = [&](std::size_t i) {
      try {
        polish_one(r, i, guidance);
      } catch (const RunFailure&) {
      }
      Json counts;
      {
        std::lock_guard lk(c.run.mu);
        counts = batch_counts(c, total, true);
      }
      batch_update(c.run, id, "polling", Json{{"batch_progress", counts}}, "in_progress");
    };
    for_each_chapter(c, todo, c.run.chapters_at_once, work);
  } catch (const Stopped&) {
    batch_mark_stopped(c, id, total);
    throw;
  }
  batch_finish_requests(c, id, total);
  c.run.rec.phase("fetching_results", "Fetching results…", "phase.fetchingResults");
  c.run.rec.flush();
  c.run.rec.phase("reinserting", "Applying the polish…", "phase.applyingPolish");
  c.run.rec.flush();
  if (r.ask.include_analysis) review_after(r);
  fs::path out = build_polished_book(r);
  write_polish_records(r, "polish_batch", started_at(c), out);
  batch_update(c.run, id, "finalized", Json{{"batch_progress", batch_counts(c, total, true)}}, "ended", true);
  end_complete(c);
}

std::size_t word_count(const std::string& text) {
  std::size_t n = 0;
  bool in = false;
  for (unsigned char ch : text) {
    bool space = ch == ' ' || ch == '\n' || ch == '\t' || ch == '\r';
    if (!space && !in) ++n;
    in = !space;
  }
  return n;
}

// The sample: one representative translated chapter (the first of at least 1,500 words, else the
// longest) polished into the book folder's polish_preview folder. The book's own polish files
// are not touched.
void polish_sample(PolishRun& r, const std::string& epub_id) {
  BookWork& c = r.work;
  read_book(r, epub_id);
  plan_polish(r, true);
  {
    std::lock_guard lk(c.run.mu);
    write_chapter_lists(c);
  }
  std::optional<std::size_t> pick, longest;
  std::size_t longest_words = 0, book_words = 0, book_chars = 0, pick_words = 0, pick_chars = 0;
  std::string reason = "first_chapter_meeting_threshold";
  for (std::size_t i = 0; i < c.chapters.size(); ++i) {
    if (!c.chapters[i].translate) continue;
    auto text = translated_text(r, c.chapters[i]);
    auto doc = text ? parse_any(*text) : nullptr;
    std::string plain = plain_text(doc, SIZE_MAX);
    std::size_t w = word_count(plain);
    book_words += w;
    book_chars += plain.size();
    if (!pick && w >= 1500) pick = i, pick_words = w, pick_chars = plain.size();
    if (!longest || w > longest_words) longest = i, longest_words = w;
  }
  if (!pick) {
    pick = longest;
    reason = "longest_available_no_chapter_met_threshold";
    pick_words = longest_words;
    auto text = translated_text(r, c.chapters[*pick]);
    pick_chars = plain_text(text ? parse_any(*text) : nullptr, SIZE_MAX).size();
  }
  const auto& ch = c.chapters[*pick];
  c.run.rec.phase("polishing", "Polishing chapter…", "phase.polishing");
  c.run.rec.col("current_chapter", static_cast<std::int64_t>(*pick + 1));
  c.run.rec.ex("current_chapter_sid", ch.ref.sid);
  c.run.rec.flush();
  PolishedChapter p = polish_chapter(r, ch, polish_segments(r, ""));
  fs::path dir = c.run.book_dir / "polish_preview";
  fs::create_directories(dir);
  auto translated = translated_text(r, ch);
  if (auto st = replace_file(dir / "translated_chapter.xhtml", translated.value_or("")); !st) throw RunFailure{st.error(), "", false};
  if (auto st = replace_file(dir / (ch.ref.sid + ".xhtml"), p.xhtml); !st) throw RunFailure{st.error(), "", false};
  double cost;
  {
    std::lock_guard lk(c.run.mu);
    cost = c.run.spent.total();
  }
  Json s = {{"job_id", c.run.job_id},
            {"model", c.run.model},
            {"intensity", r.ask.prompt.intensity},
            {"target_language", c.run.target},
            {"preview_chapter_sid", ch.ref.sid},
            {"preview_chapter_name", ch.label},
            {"preview_selection_reason", reason},
            {"preview_word_count", pick_words},
            {"preview_chapter_tokens", pick_chars / 4 + 1},
            {"total_book_words", book_words},
            {"total_book_tokens", book_chars / 4 + 1},
            {"cost_usd", cost},
            {"translation_cost_usd", cost},
            {"one_time_cost_usd", 0.0},
            {"changes", p.changes.size()},
            {"finished_at", now()}};
  if (auto st = write_json_store(dir / "production_summary.json", s); !st) throw RunFailure{st.error(), "", false};
  {
    std::lock_guard lk(c.run.mu);
    c.chapters[*pick].done = true;
    write_chapter_lists(c);
  }
  end_complete(c);
}

}  // namespace

std::string polish_preview_chapter(BookWork& c, const PreviewAsk& ask, const std::string& sid, const std::string& xhtml) {
  // The polish model's endpoint (the translation model's when none is named), for this pass only.
  std::string model = ask.polish_model.value_or("");
  if (model.empty()) model = c.run.model;
  const SegmentAsk segments{polish_endpoint(c.run, model, ask.model),
                            polish_system_prompt(c.run.target, ask.polish_prompt, ""), kPolishLead,
                            ask.polish_prompt.temperature};
  return polish_text(c, segments, sid, xhtml).xhtml;
}

}  // namespace orvik::engine::runs

namespace orvik::engine {

using namespace runs;

void run_polish(const EnginePaths& paths, const RunStart& start, RunControl& ctl) {
  auto db = open_db(paths, start);
  if (!db) return;
  PolishRun r(paths, start, ctl, std::move(db));
  const bool sample = std::holds_alternative<protocol::StartPolishPreviewRequest>(start.request);
  const bool batch = std::holds_alternative<protocol::StartPolishBatchRequest>(start.request);
  std::visit(
      [&](const auto& req) {
        if constexpr (requires { polish_ask(req); }) r.ask = polish_ask(req);
      },
      start.request);
  const std::string epub_id = begin(r, sample ? "polish_preview" : "polish", batch);
  Watcher watch(r.frame);
  if (sample) framed(r.work, [&] { polish_sample(r, epub_id); });
  else if (batch) framed(r.work, [&] { polish_batch(r, epub_id); });
  else framed(r.work, [&] { polish_realtime(r, epub_id); });
}

}  // namespace orvik::engine
