// The one-chapter translation preview: the engine picks a representative chapter, builds the
// glossary and voice profile when asked (kept in the book folder for the full run), translates
// that chapter and leaves the result in the book folder's `preview/` folder: the chapter before
// and after, a sample EPUB, and a summary from which the page projects the cost of the whole book.
#include "runs/context.hpp"

#include <fmt/format.h>

#include "common/atomic_store.hpp"
#include "oneshot/book_build.hpp"

namespace orvik::engine::runs {

namespace {

// A chapter of at least this many words is a fair sample of the book.
constexpr std::size_t kSampleWords = 1500;

struct ChapterSize {
  std::size_t words = 0;
  // Holds bytes rather than characters, since chapter_size() adds up text.size(); tokens_for()
  // expects bytes too.
  std::size_t chars = 0;
};

// Adds up words and bytes block by block. A chapter that does not load comes back as zero words
// and zero bytes instead of failing the run, so it can be the sample only when no chapter chosen
// for translation has any words.
ChapterSize chapter_size(BookWork& c, const ChapterPlan& ch) {
  ChapterSize s;
  auto doc = load_chapter(c, ch.ref.path).doc;
  if (!doc) return s;
  for (std::size_t i = 0; i < doc->block_count(); ++i) {
    std::string text = doc->block_text(i);
    s.words += count_words(text);
    s.chars += text.size();
  }
  return s;
}

// Tokens of a text of that many bytes, as the cost figures count them.
std::int64_t tokens_for(std::size_t chars) { return static_cast<std::int64_t>(std::max<std::size_t>(1, (chars + 3) / 4)); }

// Drops control bytes and the characters Windows forbids in file names, then trims spaces and dots
// from both ends: "Who? Me..." becomes "Who Me". The unsigned cast keeps bytes above 127, so
// accented and non-Latin titles survive.
std::string file_name_part(const std::string& s) {
  std::string out;
  for (char ch : s)
    if (static_cast<unsigned char>(ch) >= 32 && std::string("<>:\"/\\|?*").find(ch) == std::string::npos) out.push_back(ch);
  while (!out.empty() && (out.back() == ' ' || out.back() == '.')) out.pop_back();
  while (!out.empty() && (out.front() == ' ' || out.front() == '.')) out.erase(out.begin());
  if (out.size() > 120) out.resize(120);
  return out.empty() ? "book" : out;
}

}  // namespace

void run_preview_body(BookWork& c, const PreviewAsk& ask, const BookSource& book) {
  c.run.rec.phase("reading_epub", "Reading book…", "phase.readingEpub");
  // phase() changes the recorder's fields in memory only; the flush writes them to the row, so the
  // new phase can be seen before the slow work starts.
  c.run.rec.flush();
  prepare_endpoint(c.run, ask.model);
  open_book(c, book);
  plan_chapters(c, ChapterSelection{});
  const fs::path folder = c.run.book_dir / "preview";
  std::error_code ec;
  // Clears an earlier preview, whose chapter file may carry another sid and would otherwise stay
  // beside the new one. A folder that does not exist is no error here.
  fs::remove_all(folder, ec);

  // The sample: the first chapter chosen for translation with enough words, else the longest.
  std::vector<ChapterSize> sizes(c.chapters.size());
  // The totals cover only chapters marked for translation. Skipped ones keep a zero entry in
  // `sizes`, so its indexes match the chapter list.
  std::size_t book_words = 0, book_chars = 0;
  std::optional<std::size_t> pick, longest;
  for (std::size_t i = 0; i < c.chapters.size(); ++i) {
    if (!c.chapters[i].translate) continue;
    sizes[i] = chapter_size(c, c.chapters[i]);
    book_words += sizes[i].words;
    book_chars += sizes[i].chars;
    // The loop goes on after a pick because the totals need the remaining chapters. With 400, 1600
    // and 5000 words the pick is the second chapter, though the third is longest; with 400, 900
    // and 900 there is no pick, and the strict comparison below keeps the first 900.
    if (!pick && sizes[i].words >= kSampleWords) pick = i;
    if (!longest || sizes[i].words > sizes[*longest].words) longest = i;
  }
  const bool met = pick.has_value();
  const std::size_t chosen = met ? *pick : *longest;  // plan_chapters refused a book with nothing to translate
  // Copied out because the list is replaced just below. From then on `chosen` is an index into
  // `sizes` only, and the sample stands at c.chapters[0].
  ChapterPlan sample = c.chapters[chosen];
  sample.done = false;
  // The run's chapter list is the one sample chapter.
  c.chapters = {sample};
  {
    std::lock_guard lk(c.run.mu);
    write_chapter_lists(c);
  }

  const bool glossary = ask.glossary.wanted;
  const bool voice = ask.glossary.voice;
  Json toggles = Json::array();
  // An existing glossary.json is reused and nothing is built, even when a voice profile is asked
  // for. `toggles` then names neither, as it lists only what this run produced.
  if ((glossary || voice) && !fs::exists(c.run.book_dir / "glossary.json")) {
    c.run.rec.phase("generating_glossary", "Generating glossary…", "phase.generatingGlossary");
    c.run.rec.flush();
    build_glossary_realtime(c, ask.glossary);
    if (glossary) toggles.push_back("glossary");
    // ex_get() gives null for an absent key, so voice counts as built only while no boolean was
    // recorded under it; even a recorded false leaves it out.
    if (voice && !c.run.rec.ex_get("voice_degraded").is_boolean()) toggles.push_back("voice");
  }
  load_existing_glossary(c);

  c.run.rec.phase("translating", "Translating chapters…", "phase.translatingChapters");
  c.run.rec.col("current_chapter", static_cast<std::int64_t>(1));
  c.run.rec.ex("current_chapter_sid", sample.ref.sid);
  c.run.rec.flush();
  std::string translated = translate_chapter(c, translation_segments(c), sample, "preview");
  if (ask.polish) {
    c.run.rec.phase("polishing", "Polishing chapter…", "phase.polishing");
    c.run.rec.flush();
    // The polished text replaces the translation, so both the chapter file and the sample EPUB
    // carry it.
    translated = polish_preview_chapter(c, ask, sample.ref.sid, translated);
    toggles.push_back("polish");
  }

  fs::create_directories(folder / "chapters", ec);
  if (ec) throw RunFailure{fmt::format("cannot create {}: {}", folder.string(), ec.message()), "", false};
  auto source = c.zip->read(sample.ref.path);
  if (!source) throw RunFailure{fmt::format("chapter {} cannot be read from the book", sample.ref.path), "error.epub.corrupted", false};
  for (const auto& [path, text] : {std::pair{folder / "source_chapter.xhtml", *source},
                                   std::pair{folder / "chapters" / (sample.ref.sid + ".xhtml"), translated}})
    if (auto st = replace_file(path, text); !st) throw RunFailure{st.error(), "", false};

  c.run.rec.phase("rebuilding_epub", "Building output…", "phase.buildingOutput");
  c.run.rec.flush();
  std::string title = c.book.title.empty() ? c.run.epub_id : c.book.title;
  fs::path out = folder / (file_name_part(title) + " (preview).epub");
  if (auto st = write_epub(*c.zip, {{sample.ref.path, translated}}, out); !st) throw RunFailure{st.error(), "", false};
  c.run.rec.col("output_path", out.string());
  // Set only once the EPUB is written; a failure thrown before this leaves the chapter not done.
  c.chapters[0].done = true;

  double total, one_time;
  {
    // Both figures are read under one lock so that their difference is consistent: a total of 0.50
    // with 0.20 for the glossary gives a translation cost of 0.30.
    std::lock_guard lk(c.run.mu);
    total = c.run.spent.total();
    one_time = c.run.spent.glossary;
  }
  // Book tokens are rounded up once over the summed bytes, not per chapter: 10 bytes give (10 + 3)
  // / 4 = 3. The minimum of 1 keeps either token count from being zero.
  Json summary = {{"job_id", c.run.job_id},
                  {"model", c.run.model},
                  {"target_language", c.run.target},
                  {"preview_chapter_sid", sample.ref.sid},
                  {"preview_chapter_name", sample.label},
                  {"preview_selection_reason",
                   met ? "first_chapter_meeting_threshold" : "longest_available_no_chapter_met_threshold"},
                  {"preview_word_count", sizes[chosen].words},
                  {"preview_chapter_tokens", tokens_for(sizes[chosen].chars)},
                  {"total_book_words", book_words},
                  {"total_book_tokens", tokens_for(book_chars)},
                  {"cost_usd", total},
                  {"translation_cost_usd", total - one_time},
                  {"one_time_cost_usd", one_time},
                  {"glossary_mode", glossary ? "auto" : "off"},
                  {"preview_toggles", toggles},
                  {"output_path", out.string()},
                  {"finished_at", now()}};
  if (auto st = write_json_store(folder / "production_summary.json", summary, StoreWriteOptions{.mode = 0644}); !st)
    throw RunFailure{st.error(), "", false};
}

}  // namespace orvik::engine::runs

namespace orvik::engine {

using namespace runs;

void run_preview(const EnginePaths& paths, const RunStart& start, RunControl& ctl) {
  auto db = open_db(paths, start);
  if (!db) return;
  KindRun<PreviewAsk> p(paths, start, ctl, std::move(db));
  p.ask = preview_ask(std::get<protocol::StartPreviewRequest>(start.request));
  RunFrame& f = p.frame;
  BookWork& c = p.work;
  const PreviewAsk& ask = p.ask;
  c.translate = ask.translate;
  BookSource source = ask.source;
  // begin_row() runs in every case; the id it returns is used only when the request's source names
  // no book.
  if (std::string book = begin_row(f, ask.row, "preview", "standard"); source.epub_id.empty()) source.epub_id = book;
  f.rec.ex("started_at", now());
  f.rec.phase("starting", "Starting…", "phase.starting");
  f.rec.flush();
  elog(fmt::format("[run {}] starting start_preview", f.job_id));
  Watcher watch(f);
  // end_complete() is reached only when the body returns normally; a RunFailure thrown inside it
  // skips that call.
  framed(c, [&] {
    run_preview_body(c, ask, source);
    end_complete(c);
  });
}

}  // namespace orvik::engine
