#pragma once
// The book work the run kinds share (BookWork: the book, its chapter plan, the glossary, what the
// segments' answers showed), the context of the translation runs, and the steps one kind borrows
// from another. Each kind's context is its RunFrame (frame.hpp), its BookWork and its ask
// (asks.hpp), typed from its request. Not for use outside engine/runs/.
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <variant>
#include <vector>

#include "common/chapter_pack.hpp"
#include "common/json.hpp"
#include "blocks.hpp"
#include "epub.hpp"
#include "runs/asks.hpp"
#include "runs/frame.hpp"

namespace orvik::engine::runs {

struct ChapterPlan {
  ChapterRef ref;
  std::string label;
  bool parsed = false;
  std::size_t blocks = 0;  // blocks with text
  bool translate = false;
  bool skipped = false;
  std::string skip_reason;
  bool done = false;
  bool failed = false;
  bool as_html = false;  // read by the HTML reader (not well-formed XML)
  bool contents = false; // an in-book contents page: translated after the navigation
};

// The navigation in the target language (contents.cpp), worked out once the chapters' headings
// are translated: each entry's text with its code (collapsed white space) → its translation as
// label markup (code written out whole), and the two translated documents.
struct NavigationText {
  std::map<std::string, std::string> labels;
  std::map<std::string, std::string> headings;  // the same for the chapters' headings and titles
  std::optional<std::string> nav_xhtml;  // in the target language
  std::optional<std::string> ncx_xml;
};

// A chapter's headings and title as the contents pass matches entries to them (contents.cpp),
// read from the source before it is translated: each unit's index, its text with code (white
// space collapsed) and its markup; and the headings that are only code (their text).
struct SourceHeadings {
  struct Unit {
    std::size_t index;
    std::string key, inner;
  };
  std::size_t block_count = 0;
  std::vector<Unit> units;
  std::vector<std::string> code_only;
};

// The book's record of translated chapters as this run keeps it (chapter_state.cpp): the merged
// record and the lines appended since the file was last rewritten.
struct ChapterState {
  Json state;
  std::unordered_map<std::string, std::size_t> index;  // sid → its place in state["chapters"]
  AppendFile journal;
  std::size_t journal_lines = 0;
  bool loaded = false;
};

// What the answers to the segments sent showed, for the summary, the fidelity record and the
// row's health figures. Guarded by the frame's `mu`.
struct SegmentTally {
  std::int64_t untranslated_blocks = 0;
  std::int64_t markup_mismatches = 0;
  std::int64_t blocks_translated = 0;
  // Paragraphs that came back only when sent again, and groups cut in half to get them back.
  std::int64_t blocks_rescued = 0, split_fallback_events = 0;
  // Answers whose segments came back under other numbers (matched to the request by order), and
  // paragraphs of such answers that had to be sent again before they came back.
  std::int64_t responses_realigned = 0, rescued_after_realign = 0;
  // Source-script letters left in translated paragraphs, and chapters that read as another
  // language (by the language they seem to be in, "" when it cannot be named).
  std::int64_t residue_nodes = 0, residue_chars = 0;
  std::map<std::string, std::int64_t> wrong_language;
  std::int64_t source_letters = 0;  // letters of the paragraphs sent, the size runs are compared by
  std::map<std::string, std::pair<std::int64_t, std::int64_t>> kept_by_chapter;  // sid → (kept, text blocks)
};

// Records of the book folder that nothing in the run reads back (meta.json and the cover, the
// chapter choice, the source paths, the prompt record): each is replaced through a temporary that
// is synced to disk, and waiting on the disk for them would hold the run up, so they are written in
// order on a thread of their own. Every one is on disk before the run's row ends (`drain`, which
// the ends of a run call). A write reports its own failure (in the log).
class RecordWrites {
 public:
  RecordWrites() = default;
  RecordWrites(const RecordWrites&) = delete;
  RecordWrites& operator=(const RecordWrites&) = delete;
  ~RecordWrites();
  void post(std::function<void()> write);
  // Returns once every write posted so far is done.
  void drain();

 private:
  void loop();
  std::mutex mu_;
  std::condition_variable wake_, idle_;
  std::deque<std::function<void()>> queue_;
  bool busy_ = false, stopping_ = false;
  std::thread thread_;
};

// The book a run works on and what it found there. Every kind has one.
struct BookWork {
  explicit BookWork(RunFrame& f) : run(f) {}
  BookWork(const BookWork&) = delete;
  BookWork& operator=(const BookWork&) = delete;

  RunFrame& run;
  std::unique_ptr<ZipArchive> zip;
  EpubBook book;
  std::vector<ChapterPlan> chapters;  // their done and failed marks under the frame's `mu`
  Json glossary;                      // the book's glossary when one is used
  TranslateAsk translate;             // how segments are asked for (the kinds that translate)
  std::set<std::string> own_jobs;     // runs whose finished chapters count as this run's own
  ChapterState chapter_state;         // guarded by the frame's `mu`
  SegmentTally tally;                 // guarded by the frame's `mu`
  std::set<std::string> decode_warned;  // chapters whose faults the log has told of (`mu`)
  std::shared_ptr<const NavigationText> navigation;  // set between the chapters and the contents pages
  // sid → the translated headings of a chapter this run translated (`heading_labels`), kept as it
  // is translated so that the contents pass need not read the chapter again (`mu`).
  std::map<std::string, std::vector<std::pair<std::string, std::string>>> chapter_headings;
  // Chapters the plan read and the run is to translate, kept as parsed (by chapter index) so that
  // the translation does not read them again: as many as `keep_parsed_bytes` holds by
  // `kept_chapter_cost`, the first chapters of the book first (0: none kept). Taken under `mu`.
  std::size_t keep_parsed_bytes = 0;
  std::vector<std::unique_ptr<Chapter>> parsed;
  // sid → a chapter this run wrote into the pack, as the output book takes it (`mu`).
  std::map<std::string, DeflatedText> written;
  RecordWrites records;  // last: its writes are done before the rest goes
};

// What a run that translates right after its plan lets the plan keep of the chapters it parsed,
// and what a kept chapter is reckoned to hold: its text twice over (the parser's copy and its
// nodes) and the parser's first block of memory, 32 KiB.
inline constexpr std::size_t kKeptParsedBytes = 16u << 20;
inline constexpr std::size_t kept_chapter_cost(std::size_t source_bytes) { return 2 * source_bytes + (32u << 10); }

// The context of a run of one kind: its frame, its book work, what it was asked (`Ask`, typed from
// its request) and what only that kind keeps (`Own`).
template <class Ask, class Own = std::monostate>
struct KindRun {
  KindRun(const EnginePaths& p, const RunStart& s, RunControl& c, std::unique_ptr<StateDb> db)
      : frame(p, s, c, std::move(db)), work(frame) {}
  RunFrame frame;
  BookWork work;
  Ask ask;
  Own own;
};

// "start", "start_batch", "recover_batch" (translation.cpp, batch.cpp).
using TranslationRun = KindRun<TranslationAsk>;

// What one request of segments asks of the model: the endpoint, the system prompt, the line
// before the segments and the temperature.
struct SegmentAsk {
  Endpoint ep;
  std::string system;
  std::string lead;
  std::optional<double> temperature;
};

// ---------------------------------------------------------------------------------------------
// The end of a run (frame.cpp): the row's final status, with what the book work recorded.

void end_complete(BookWork& c);
void end_cancelled(BookWork& c);
void end_failed(BookWork& c, const RunFailure& f);
// Runs `body` inside the frame; the final status follows how it ended. A temporary model error
// with no retry allowed ends a realtime translation "interrupted" (to be resumed) instead of failed.
void framed(BookWork& c, const std::function<void()>& body);

// The book and its chapter plan (book.cpp).
// A chapter read for the run: decoded to UTF-8 from its declared encoding, parsed as XML, else by
// the HTML reader; `problem` says why there is no document.
struct LoadedChapter {
  std::unique_ptr<Chapter> doc;
  bool as_html = false;
  std::string problem;
};
// `source_bytes`, when given, gets the size of the chapter's file.
LoadedChapter load_chapter(BookWork& c, const std::string& path, std::size_t* source_bytes = nullptr);
// The chapter at `index` of the plan as the translation reads it: as the plan parsed it, when it
// was kept (it is handed over once), else read again.
LoadedChapter take_chapter(BookWork& c, std::size_t index);
// Registers the book in the library (its folder, source.epub, meta.json, cover) and opens it.
void open_book(BookWork& c, const BookSource& source);
// The chapters to translate: the assessment's defaults, the user's choice, and those already done.
void plan_chapters(BookWork& c, const ChapterSelection& chosen);
void write_chapter_lists(BookWork& c);
// Keeps the planned choice as the book's latest (`chapter_choice.json`, history.cpp), for the
// next time the book comes back to the setup. `kind` is "translate" or "glossary".
void record_chapter_choice(BookWork& c, const std::string& kind, const ChapterSelection& chosen);
// What changes as a chapter finishes (done or failed): its place in the done and failed lists,
// the count, and its entry among the chapters kept in the source language. Each list is changed in
// place, so a chapter costs the same however long the book; the lists must stand as
// write_chapter_lists wrote them. The frame's `mu` held.
void write_chapter_progress(BookWork& c, std::size_t finished);

// Translation (translation.cpp).
std::string system_prompt(const BookWork& c);
// What a translation asks of the model for its segments: the run's endpoint, the system prompt
// (with the glossary as it stands), the lead and the translation's temperature.
SegmentAsk translation_segments(const BookWork& c);
// For a caller that puts the answers into its chapter: the chapter and the unit of each segment;
// the answers taken are read into the chapter's document as they are checked and held there
// (Chapter::read_answer), one per segment, null where none was taken, for Chapter::set_block_answer.
struct ChapterAnswers {
  Chapter& doc;
  const std::vector<std::size_t>& units;
  std::vector<pugi::xml_node> held;
};
// Segments (unit markup) sent in groups; nullopt where no usable answer came.
std::vector<std::optional<std::string>> translate_segments(BookWork& c, const SegmentAsk& ask,
                                                          const std::vector<std::string>& src, const std::string& caller,
                                                          ChapterAnswers* into = nullptr);
std::string translate_chapter(BookWork& c, const SegmentAsk& ask, const ChapterPlan& ch, const std::string& caller);

// The book's record of translated chapters (chapter_state.cpp): `translation_state.json` with the
// lines of `translation_state.jsonl` folded in.
Json read_translation_state(const fs::path& book_dir);
Json read_translation_state(const BookWork& c);
// Reads the record into the run (folding in lines a stopped engine left).
void load_chapter_state(BookWork& c);
// The record of one chapter (job, target, time), when it has one.
const Json* chapter_record(const ChapterState& cs, const std::string& sid);
// A chapter finished: one line appended, the file rewritten only now and then. The frame's `mu` held.
void record_chapter_done(BookWork& c, std::size_t i);
// Folds the lines into the file, so a finished run leaves the file whole. The frame's `mu` held.
void settle_chapter_state(BookWork& c);
// Runs `work` for each chapter index of `todo`, `concurrency` at a time, on chapter threads. The
// first failure stops the others from taking new chapters and is thrown once all have ended; a
// cancel or shutdown throws Stopped.
void for_each_chapter(BookWork& c, const std::vector<std::size_t>& todo, std::size_t concurrency,
                      const std::function<void(std::size_t)>& work);
void save_chapter_files(BookWork& c, const ChapterPlan& ch, const std::string& translated);
// Where each planned chapter's original lies in source.epub (`chapters/source_paths.json`: sid →
// archive path), so the live views can show what is being translated before its translation
// lands without a copy of every chapter.
void save_source_paths(BookWork& c);
void write_prompt_record(BookWork& c);

// Contents (contents.cpp): the navigation document, the NCX and in-book contents pages.
// The navigation's translation, worked out on first use (model calls for the labels no heading
// gives); call it where no chapter is being translated.
const NavigationText& navigation_text(BookWork& c);
// Puts into a contents page's entries the translations that the navigation (or, failing it, a
// chapter heading) gives for the same text; the units so filled. Entries of chapters the run
// leaves in the source language are left as they are and named in `as_source`. The rest is sent
// to the model.
std::set<std::size_t> fill_contents_entries(BookWork& c, const ChapterPlan& ch, Chapter& doc,
                                            std::set<std::size_t>* as_source = nullptr);
// What the contents pass takes from a chapter's source (before it is translated) ...
SourceHeadings source_headings(const Chapter& doc);
// ... and what it takes from the translation: source heading text → its translation as label
// markup, in the chapter's order (the first of a text wins); none when the units do not match.
std::vector<std::pair<std::string, std::string>> heading_labels(const SourceHeadings& source, const Chapter& translated);
// The navigation document and NCX of the output, in the target language.
void translate_contents(BookWork& c, std::map<std::string, std::string>& replaced);
// Chapters first, then (once the navigation is translated) the contents pages.
void translate_in_order(BookWork& c, const std::vector<std::size_t>& todo, const std::function<void(const std::vector<std::size_t>&)>& run);

// Output (output.cpp).
fs::path build_output(BookWork& c, const OutputAsk& ask);
// A name safe for a file in any folder (no separators or reserved characters), never empty.
std::string safe_file_name(const std::string& s);
// The package document with its dc:language set to `tag`.
std::string opf_with_language(const std::string& opf, const std::string& tag);
// The package and page of the colophon, put into `replaced` unless the book already has one.
void add_colophon(BookWork& c, const ZipArchive& base, std::map<std::string, std::string>& replaced, bool polished);
// `production_summary.json` and `fidelity.json` of a finished translation.
void write_summary(BookWork& c, const TranslationAsk& ask, const std::string& mode, double started, const fs::path& out);

// The book's spending (spending.cpp). Sets the money of a translation summary being written to
// the sum of every run on the book's translation and glossary, this one (`kind` "translate" or
// "glossary", which worked `seconds`) included: `cost_usd`, `glossary_cost_usd`,
// `usage_by_model`, `glossary_usage_by_model`, `cost_estimate_usd` (this run's quote and what the
// others cost), `started_at` (so that `finished_at` less it is the time worked) and `runs`.
void add_book_spending(RunFrame& f, Json& summary, const std::string& kind, double seconds);
// A glossary-only run on a book that has a translation summary: its cost joins the summary.
void add_glossary_run_to_summary(RunFrame& f, double seconds);
// What the book's translation runs this one carries on cost: those that stopped before finishing
// (cancelled, interrupted or dismissed, failed) since the book's last finished translation.
double earlier_parts_cost(RunFrame& f);
// What went wrong along the way, as the book details and the failed-run debrief read it:
// rate_limit_waits, provider_retry_waits, blocks_rescued, split_fallback_events,
// source_script_residue, wrong_language_chapters, wrong_language_detected, set on `into` (the frame's `mu` held).
void add_run_health_locked(const BookWork& c, Json& into);
// Chapters that stay (wholly or partly) in the source language, with why: `index`, `sid`, `path`,
// `label`, `kind` ("unreadable", "skipped", "partial"), `reason`. The frame's `mu` held.
Json kept_as_source_locked(const BookWork& c);
// The entry of chapter `i` in that list, when it stands there. The frame's `mu` held.
std::optional<Json> kept_as_source_entry_locked(const BookWork& c, std::size_t i);

// Glossary and voice (glossary.cpp).
// Names and terms, then voice and style when `ask.voice` says so; written to `glossary.json`.
void build_glossary_realtime(BookWork& c, const GlossaryAsk& ask);
// The same through the batch queue: one stage after the other, each a "batch".
void run_glossary_chain(BookWork& c, const GlossaryAsk& ask);
void load_existing_glossary(BookWork& c);
// The glossary as a translation sends it: names and terms that occur fewer times than its
// `min_term_occurrences` (2 when unset) are left out, unless the user wrote them; without counts,
// or for an entry the counts do not know, everything is sent.
Json glossary_sent(Json glossary, const std::optional<Json>& occurrences);

// Review (review.cpp).
// `review_model`: absent, the run's model.
void review_translation(BookWork& c, const std::optional<std::string>& review_model);
// The reader-visible text of a chapter's blocks, one a line, cut at `limit` bytes.
std::string plain_text(const std::unique_ptr<Chapter>& doc, std::size_t limit);
// One reviewer call: a translation into the run's language compared with its original.
Json review_pair(RunFrame& f, const Endpoint& ep, const std::string& original, const std::string& translation,
                 const std::string& caller);
// The reviewer's finding on one chapter, `polish_chapters/<sid><suffix>`, as the quality report
// reads it; answers the report.
Json write_critic_report(RunFrame& f, const std::string& sid, const std::string& model, const Json& v,
                         const std::string& suffix = ".critic.json");

// Polish (polish.cpp): the polish pass of a translation preview over its one translated chapter,
// with the preview's polish model (else the translation model), intensity, instructions and
// temperature.
std::string polish_preview_chapter(BookWork& c, const PreviewAsk& ask, const std::string& sid, const std::string& xhtml);

// Batches (batch.cpp).
void run_batch_body(TranslationRun& t, const BookSource& source);
// The provider batch row of a run: found by job id, else (recovery) the book's latest, else a
// fresh one of `kind` ("translate", "polish") holding `total` requests.
std::int64_t batch_row_for(BookWork& c, std::int64_t total, bool recover, const std::string& kind = "translate");
void batch_update(RunFrame& f, std::int64_t id, const std::string& status, const Json& extra_patch,
                  std::optional<std::string> provider_status = std::nullopt, bool finalized = false);
// The batch's counts from the chapter plan: planned chapters done or failed.
Json batch_counts(const BookWork& c, std::int64_t total, bool started);
// A batch stopped while its requests ran: marked cancelled unless the engine is only shutting down
// (a restart resumes it then).
void batch_mark_stopped(BookWork& c, std::int64_t id, std::int64_t total);
// The batch's requests are all answered: the row is ready to finalize, and a chapter that did not
// come back fails the run (recoverable).
void batch_finish_requests(BookWork& c, std::int64_t id, std::int64_t total);

// Recovery (batch.cpp): the settings a recovery run carries on with, from the book's latest batch;
// it keeps the original run's chapters as its own.
protocol::StartBatchRequest recovery_request(TranslationRun& t, const protocol::RecoverBatchRequest& recovery);

}  // namespace orvik::engine::runs
