// A run's book: registration in the library (book folder, meta.json, cover) and the chapter plan.
#include "runs/context.hpp"
#include "text_encoding.hpp"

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
#include "book_history.hpp"
#include "common/atomic_store.hpp"
#include "common/panic.hpp"
#include "common/ids.hpp"
#include "common/time.hpp"
#include "common/utf8.hpp"
#include "engine.hpp"
#include "epub.hpp"
#include "llm.hpp"
#include "log.hpp"
#include "markup_depth.hpp"
#include "oneshot/assess.hpp"
#include "oneshot/proof.hpp"
#include "state_db.hpp"

namespace orvik::engine::runs {

// ---------------------------------------------------------------------------------------------
// Records written beside the run.

RecordWrites::~RecordWrites() {
  {
    // Set under the lock, so the thread cannot check the flag, miss the change and then sleep
    // through the notification.
    std::lock_guard lk(mu_);
    stopping_ = true;
  }
  wake_.notify_all();
  // No thread exists if nothing was posted. Otherwise the join waits until the queue has been
  // worked off.
  if (thread_.joinable()) thread_.join();
}

// Queues a write for the single record thread, which carries writes out in the order they were
// posted; a later version of a file therefore cannot be overtaken by an earlier one. The thread is
// started by the first post, under the lock, so two callers cannot both start it.
void RecordWrites::post(std::function<void()> write) {
  {
    std::lock_guard lk(mu_);
    queue_.push_back(std::move(write));
    if (!thread_.joinable()) thread_ = std::thread([this] {
      set_thread_name("records");
      loop();
    });
  }
  wake_.notify_one();
}

// Waits for the queue to empty and for the write in hand to end. `busy_` is needed because the
// loop takes a write off the queue before running it. A posted write must not call this, as it
// would wait for itself.
void RecordWrites::drain() {
  std::unique_lock lk(mu_);
  idle_.wait(lk, [&] { return queue_.empty() && !busy_; });
}

void RecordWrites::loop() {
  std::unique_lock lk(mu_);
  for (;;) {
    wake_.wait(lk, [&] { return stopping_ || !queue_.empty(); });
    // Stopping, the writes still queued are done first: they are the book's records.
    if (queue_.empty()) return;
    std::function<void()> write = std::move(queue_.front());
    queue_.pop_front();
    busy_ = true;
    // The write runs without the lock, so callers of post are not held up by the disk. `busy_` is
    // already set at this point, which keeps drain from returning too early.
    lk.unlock();
    try {
      write();
    } catch (const std::exception& e) {
      // One failed write is logged and the thread goes on to the next; the caller that posted it
      // is not told.
      elog(fmt::format("[records] {}", e.what()));
    }
    lk.lock();
    busy_ = false;
    if (queue_.empty()) idle_.notify_all();
  }
}

// ---------------------------------------------------------------------------------------------
// Book registration.

namespace {
// The time now as meta.json's `uploaded_at` writes it (ISO 8601, UTC).
std::string iso_now() { return utc_now_text("%Y-%m-%dT%H:%M:%SZ"); }

// A book folder takes one run at a time: two runs writing the same chapters and records would
// corrupt them (picking the same file again while its first run works gives the same folder). The
// refusal happens before anything is written, and leaves the folder out of the failure record.
void refuse_if_busy(BookWork& c) {
  // The run's own job is excluded, so a resumed run is not refused because of its own row.
  std::string other = c.run.rec.with_db([&](StateDb& db) -> std::string {
    auto rows = db.query("SELECT job_id FROM job_state WHERE epub_id = ?1 AND status = 'running' AND job_id != ?2 LIMIT 1",
                         {c.run.epub_id, c.run.job_id});
    return rows && !rows->empty() && (*rows)[0]["job_id"].is_string() ? (*rows)[0]["job_id"].get<std::string>() : "";
  });
  if (other.empty()) return;
  c.run.book_dir.clear();
  throw RunFailure{fmt::format("This book is already being worked on by another run ({}). Let that run end or stop it, "
                               "then start again.", other),
                   "", false};
}
}  // namespace

// Opens the book by library id or by path and leaves c.zip and c.book ready for plan_chapters.
// With an id whose folder has no source.epub, a given path fills the folder under that id. Each
// failure throws RunFailure, and the busy check comes before the folder is created or written.
void open_book(BookWork& c, const BookSource& source) {
  const std::string& epub_path = source.epub_path;
  const std::string& epub_id = source.epub_id;
  if (!epub_id.empty()) {
    // Checked before the id becomes part of a folder path.
    if (!is_epub_id(epub_id)) throw RunFailure{fmt::format("invalid epub_id: {}", epub_id), "", false};
    c.run.epub_id = epub_id;
    c.run.book_dir = c.run.paths.library_root / epub_id;
    refuse_if_busy(c);
    if (!fs::is_regular_file(c.run.book_dir / "source.epub")) {
      if (epub_path.empty())
        throw RunFailure{fmt::format("The book {} is not in the library (its source.epub is missing).", epub_id), "", false};
    }
  }
  // Reached without an id, or with an id whose file is missing but whose path was given.
  if (c.run.book_dir.empty() || !fs::is_regular_file(c.run.book_dir / "source.epub")) {
    if (epub_path.empty()) throw RunFailure{"No book was given (neither epub_path nor epub_id).", "", false};
    std::error_code ec;
    if (!fs::is_regular_file(epub_path, ec))
      throw RunFailure{fmt::format("Failed to open EPUB: {} is not a file", epub_path), "error.epub.corrupted", false};
    auto bytes = read_file(epub_path);
    if (!bytes) throw RunFailure{fmt::format("Failed to open EPUB: cannot read {}", epub_path), "error.epub.corrupted", false};
    // Without an id, the book's identity is worked out from the file's bytes, not from its name or
    // place.
    if (c.run.epub_id.empty()) c.run.epub_id = library_book_id(*bytes);
    c.run.book_dir = c.run.paths.library_root / c.run.epub_id;
    // For a book given by path, this is the first moment its id, and so a conflicting run, can be
    // known.
    refuse_if_busy(c);
    fs::create_directories(c.run.book_dir, ec);
    if (ec) throw RunFailure{fmt::format("cannot create the book folder {}: {}", c.run.book_dir.string(), ec.message()), "", false};
    // A copy already in the library is kept, as it may have been cut into chapters when it was
    // first read.
    if (!fs::is_regular_file(c.run.book_dir / "source.epub")) {
      if (auto st = copy_file_atomic(epub_path, c.run.book_dir / "source.epub"); !st) throw RunFailure{st.error(), "", false};
      // Chapter starts the user confirmed for a book stored as one long document: the book is cut
      // now, when Orvik first reads the file, and keeps these chapters from then on.
      if (source.resplit_boundaries.is_array() && !source.resplit_boundaries.empty()) {
        bool unreadable = false;
        // The cut rewrites the library copy in place. If it fails, the reason is logged and the
        // run goes on with the chapters the book already has.
        auto made = resplit_epub(c.run.book_dir / "source.epub", source.resplit_boundaries, c.run.book_dir / "source.epub",
                                 unreadable);
        if (made)
          elog(fmt::format("[run {}] cut the book into {} chapters at the confirmed starts", c.run.job_id, *made));
        else
          elog(fmt::format("[run {}] warning: the confirmed chapter starts were not applied: {}", c.run.job_id, made.error()));
      }
    }
  }
  // Whichever way the book was given, it is read from the library copy from here on.
  auto zip = ZipArchive::open(c.run.book_dir / "source.epub");
  if (!zip) throw RunFailure{"Failed to open EPUB: " + zip.error(), "error.epub.corrupted", false};
  c.zip = std::move(*zip);
  // Checked before read_epub starts to unpack anything. The message shifts bytes right by 20 to
  // get megabytes: 3221225472 becomes 3072.
  if (std::uint64_t size = c.zip->unpacked_size(); size > kMaxUnpackedBytes)
    throw RunFailure{fmt::format("The book is too large to translate: its contents unpack to {} MB, more than the {} MB "
                                 "a book may hold.",
                                 size >> 20, kMaxUnpackedBytes >> 20),
                     "error.epub.corrupted", false};
  auto book = read_epub(*c.zip);
  if (!book) throw RunFailure{"Could not parse EPUB: " + book.error(), "error.epub.corrupted", false};
  c.book = std::move(*book);
  // These texts go into JSON and the records, so byte sequences that are not valid UTF-8 are
  // replaced first.
  c.book.title = utf8_lossy(c.book.title);
  c.book.author = utf8_lossy(c.book.author);
  c.book.language = utf8_lossy(c.book.language);
  c.run.rec.col("epub_id", c.run.epub_id);

  // meta.json: identity of the book; the first upload time is kept.
  Json meta = Json::object();
  // Keys this function does not set survive from the old file; one that cannot be parsed is
  // replaced by a new object.
  if (auto old = read_file(c.run.book_dir / "meta.json"))
    if (auto j = parse_lenient(*old); j && j->is_object()) meta = *j;
  meta["epub_id"] = c.run.epub_id;
  // The book's own title comes first, then the file name without its extension, then the id: an
  // untitled /books/Harbour.epub becomes "Harbour".
  meta["title"] = c.book.title.empty() ? (epub_path.empty() ? c.run.epub_id : fs::path(epub_path).stem().string()) : c.book.title;
  if (!c.book.author.empty()) meta["author"] = c.book.author;
  if (!c.book.language.empty()) meta["language"] = c.book.language;
  meta["target_language"] = c.run.target;
  if (!meta.contains("uploaded_at")) meta["uploaded_at"] = iso_now();
  if (!epub_path.empty() && !meta.contains("source_file")) meta["source_file"] = fs::path(epub_path).filename().string();
  std::optional<std::string> cover, cover_name;
  // The cover is extracted once; later runs find its name in meta.json and skip the work.
  if (c.book.cover_path && !meta.contains("cover")) {
    if ((cover = c.zip->read(*c.book.cover_path))) {
      std::string ext = fs::path(*c.book.cover_path).extension().string();
      bool plain = std::all_of(ext.begin(), ext.end(), [](char ch) { return std::isalnum(static_cast<unsigned char>(ch)) || ch == '.'; });
      // The length includes the dot, so ".jpeg" with 5 characters is kept, while a missing
      // extension, ".jpeg2" or one with other characters becomes ".img".
      if (ext.size() < 2 || ext.size() > 5 || !plain) ext = ".img";
      cover_name = "cover" + ext;
    }
  }
  // The image was read from the archive above, on this thread; the posted write owns its data and
  // touches neither the archive nor the run.
  c.records.post([dir = c.run.book_dir, meta = std::move(meta), cover = std::move(cover), cover_name = std::move(cover_name)]() mutable {
    // The cover's name is recorded just after the image was written, so meta.json does not point
    // to a missing file and a failed write is tried again by the next run.
    if (cover && write_text_atomic(dir / *cover_name, *cover)) meta["cover"] = *cover_name;
    (void)write_json_store(dir / "meta.json", meta);
  });
}

// ---------------------------------------------------------------------------------------------
// Chapter plan.


namespace {
// Tries the sid, the manifest id, the path and the manifest href in that order, and the first key
// found decides: off by sid beats on by path. Empty keys are passed over, so a chapter without a
// manifest item cannot match an empty override. `value` is left alone when nothing matches.
bool override_for(const protocol::SwitchMap& overrides, const ChapterPlan& ch, const ManifestItem* item, bool& value) {
  for (const std::string& key : {ch.ref.sid, item ? item->id : std::string(), ch.ref.path, item ? item->href : std::string()}) {
    if (key.empty()) continue;
    if (auto it = overrides.find(key); it != overrides.end()) {
      value = it->second;
      return true;
    }
  }
  return false;
}
}  // namespace

// Reads, decodes and parses one chapter, and may run on several threads at once. A chapter that
// cannot be read comes back without a document and with `problem` set, not as an exception. It
// takes c.run.mu for its warnings, so the caller must not hold that lock.
LoadedChapter load_chapter(BookWork& c, const std::string& path, std::size_t* source_bytes) {
  PanicScope scope(fmt::format("reading chapter {} of run {}", path, c.run.job_id));
  LoadedChapter out;
  auto bytes = c.zip->read(path);
  if (!bytes) {
    out.problem = "it cannot be read from the book";
    return out;
  }
  // Written just when the file could be read; otherwise the caller's own starting value stands.
  if (source_bytes) *source_bytes = bytes->size();
  DecodedText text = decode_document(std::move(*bytes));
  if (text.bad_bytes > 0 || text.unknown_encoding) {
    std::lock_guard lk(c.run.mu);
    // The set remembers what was already reported, because a chapter can be loaded once for the
    // plan and again for its translation. The suffixes used below give depth and repairs their own
    // entries for the same path.
    if (c.decode_warned.insert(path).second) {
      if (text.unknown_encoding)
        elog(fmt::format("[run {}] warning: {} declares the unknown encoding {}; read as UTF-8", c.run.job_id, path, text.encoding));
      if (text.bad_bytes > 0)
        elog(fmt::format("[run {}] warning: {} has {} bytes that are not {}; each became U+FFFD", c.run.job_id, path, text.bad_bytes,
                         text.encoding));
    }
  }
  ChapterReading read = Chapter::read(text.utf8);
  if (read.too_deep) {
    std::lock_guard lk(c.run.mu);
    if (c.decode_warned.insert(path + "#depth").second)
      elog(fmt::format("[run {}] chapter {}: {} (more than {} levels); left out", c.run.job_id, path, read.problem,
                       kMaxMarkupDepth));
  }
  if (!read.repairs.empty()) {
    std::lock_guard lk(c.run.mu);
    if (c.decode_warned.insert(path + "#repairs").second) {
      std::string what;
      for (const auto& r : read.repairs) what += (what.empty() ? "" : "; ") + r;
      elog(fmt::format("[run {}] chapter {} repaired: {}", c.run.job_id, path, what));
    }
  }
  out.doc = std::move(read.doc);
  out.as_html = read.as_html;
  out.problem = std::move(read.problem);
  return out;
}

// Hands over the document kept by the plan, or loads the chapter again if none was kept. The kept
// one is moved out, so a second call for the same chapter reads the file.
LoadedChapter take_chapter(BookWork& c, std::size_t index) {
  {
    std::lock_guard lk(c.run.mu);
    // `parsed` stays empty when the plan kept nothing, hence the size check. The lock ends before
    // load_chapter, which takes it again.
    if (index < c.parsed.size() && c.parsed[index]) {
      LoadedChapter kept;
      kept.doc = std::move(c.parsed[index]);
      kept.as_html = c.chapters[index].as_html;
      return kept;
    }
  }
  return load_chapter(c, c.chapters[index].ref.path);
}

// Fills c.chapters in reading order, deciding for each chapter whether it is translated, why not,
// and whether it is already done. The costly reading runs in parallel, while the decisions are
// made afterwards on one thread. c.chapters must be empty at the call, because its indices have to
// match those of `refs` and c.parsed.
void plan_chapters(BookWork& c, const ChapterSelection& chosen) {
  const protocol::SwitchMap& overrides = chosen.overrides;
  const std::set<std::string> retranslate(chosen.retranslate.begin(), chosen.retranslate.end());
  {
    std::lock_guard lk(c.run.mu);
    load_chapter_state(c);
  }
  auto translated = TranslatedChapters::open(c.run.book_dir);
  // The last manifest item of each path, as a chapter's override keys name it.
  std::map<std::string, const ManifestItem*> by_path;
  for (const auto& m : c.book.manifest) by_path[m.path] = &m;
  // Every chapter is read and measured first, on a few threads (reading is most of the plan's
  // cost on a long book); the choices are then made in order.
  const std::vector<ChapterRef> refs = spine_chapters(c.book);
  struct Read {
    ChapterPlan ch;
    std::string default_skip, problem;
    std::unique_ptr<Chapter> doc;  // kept for the translation
  };
  // One slot per chapter: each thread writes just the slots it claimed, so no lock is needed.
  std::vector<Read> read(refs.size());
  std::atomic<std::size_t> kept_bytes{0};
  auto read_one = [&](std::size_t k) {
    Read& r = read[k];
    r.ch.ref = refs[k];
    std::size_t source_bytes = 0;
    LoadedChapter loaded = load_chapter(c, refs[k].path, &source_bytes);
    r.ch.as_html = loaded.as_html;
    r.problem = loaded.problem;
    // The assessment's defaults (front and back matter is translated only when ticked), and the
    // chapter's blocks with text and its label, read in the same pass.
    ChapterDefault d = chapter_default(loaded.doc.get(), refs[k], c.book);
    if (loaded.doc) {
      r.ch.parsed = true;
      r.ch.blocks = d.blocks_with_text;
      r.ch.label = std::move(d.label);
    }
    // A chapter without a label of its own is named after its file: text/ch03.xhtml becomes
    // "ch03".
    if (r.ch.label.empty()) r.ch.label = fs::path(refs[k].path).stem().string();
    r.default_skip = std::move(d.skip_reason);
    r.ch.contents = d.contents;
    if (loaded.doc && r.ch.blocks > 0 && c.keep_parsed_bytes > 0) {
      const std::size_t cost = kept_chapter_cost(source_bytes);
      // The cost is reserved first and given back if it does not fit: with a limit of 100 and 70
      // taken, a cost of 40 reaches 110 and is returned, and a later one of 30 still fits. A brief
      // overshoot can make another thread give up a chapter that would have fitted; that chapter
      // is just parsed again later.
      if (kept_bytes.fetch_add(cost) + cost <= c.keep_parsed_bytes) r.doc = std::move(loaded.doc);
      else kept_bytes.fetch_sub(cost);
    }
  };
  {
    std::atomic<std::size_t> next{0};
    std::mutex err_mu;
    std::exception_ptr err;
    auto worker = [&] {
      for (std::size_t k; (k = next.fetch_add(1)) < refs.size();) {
        try {
          read_one(k);
        } catch (...) {
          // The first exception is kept for the calling thread, as one leaving a pool thread would
          // end the process. Moving `next` to the end stops the others from claiming more
          // chapters.
          std::lock_guard lk(err_mu);
          if (!err) err = std::current_exception();
          next = refs.size();
        }
      }
    };
    // As many threads as the run translates chapters at once, and at least four (reading does not
    // wait on the model).
    std::size_t threads =
        std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, std::max<std::size_t>(4, c.run.chapters_at_once));
    // One thread per 16 chapters, as a short book does not repay starting more. With 8 cores, 2
    // chapters at once and 40 chapters, the limit above gives 4 and this lowers it to 2.
    threads = std::min(threads, std::max<std::size_t>(1, refs.size() / 16));
    std::vector<std::thread> pool;
    // Counting starts at 1 because the calling thread works too.
    for (std::size_t t = 1; t < threads; ++t) pool.emplace_back([&] {
      set_thread_name("chapter-plan");
      worker();
    });
    worker();
    for (auto& t : pool) t.join();
    // Raised after the join, since the threads use local variables of this function.
    if (err) std::rethrow_exception(err);
  }
  for (std::size_t k = 0; k < refs.size(); ++k) {
    const ChapterRef& ref = refs[k];
    ChapterPlan ch = std::move(read[k].ch);
    const std::string& default_skip = read[k].default_skip;
    auto found = by_path.find(ref.path);
    const ManifestItem* item = found == by_path.end() ? nullptr : found->second;
    bool wanted = ch.parsed && ch.blocks > 0 && default_skip.empty();
    bool ov = false;
    bool overridden = override_for(overrides, ch, item, ov);
    // An override can bring in front matter that the default leaves out, but not a chapter that
    // could not be parsed or has no text.
    if (overridden) wanted = ov && ch.parsed && ch.blocks > 0;
    ch.translate = wanted;
    ch.skipped = !wanted;
    // The first reason that applies is kept: a chapter that cannot be read says so even if the
    // user switched it off as well, and "user-skipped" is left for a readable chapter with text
    // that an override turned off.
    if (!ch.parsed) ch.skip_reason = read[k].problem;
    else if (ch.blocks == 0) ch.skip_reason = "no text";
    else if (!wanted && !overridden && !default_skip.empty()) ch.skip_reason = default_skip;
    else if (!wanted) ch.skip_reason = "user-skipped";
    if (const Json* record = ch.translate ? chapter_record(c.chapter_state, ref.sid) : nullptr) {
      const Json& e = *record;
      bool same_target = e.value("target_language", "") == c.run.target;
      std::string by = e.value("job_id", "");
      bool mine = by == c.run.job_id || c.own_jobs.count(by) > 0;
      bool exists = translated.has(ref.sid);
      // Done needs a saved text in the same target language. A chapter listed for retranslation
      // counts as done just when this run, or a job it carries on, wrote it; so a resumed run does
      // not translate it a second time, while a text from another job is redone.
      if (exists && same_target && (mine || !retranslate.count(ref.sid))) ch.done = true;
    }
    // Documents are kept for chapters still to be translated; the others are freed below while the
    // loop goes on.
    if (ch.translate && !ch.done && read[k].doc) {
      if (c.parsed.size() < refs.size()) c.parsed.resize(refs.size());
      c.parsed[k] = std::move(read[k].doc);
    }
    read[k].doc.reset();
    c.chapters.push_back(std::move(ch));
  }
  // Chapters already done still count as chosen, so a resumed run with nothing left to translate
  // passes this check.
  bool any = std::any_of(c.chapters.begin(), c.chapters.end(), [](auto& ch) { return ch.translate; });
  if (!any) throw RunFailure{"No text content found in the chapters chosen for translation.", "error.noTranslatableText", false};
}

// Rebuilds the run's chapter lists from c.chapters, with c.run.mu held by the caller. Indices
// start at 0 and are added in ascending order, which write_chapter_progress relies on when it
// edits the lists later.
void write_chapter_lists(BookWork& c) {
  Json labels = Json::array(), sids = Json::array(), skipped = Json::array(), skipped_names = Json::array(),
       done = Json::array(), failed = Json::array();
  // Counts skipped and done chapters together: 3 skipped and 2 done out of 10 give 5. No chapter
  // counts twice, because plan_chapters marks just chapters to be translated as done.
  std::int64_t finished = 0;
  for (std::size_t i = 0; i < c.chapters.size(); ++i) {
    const auto& ch = c.chapters[i];
    labels.push_back(ch.label);
    sids.push_back(ch.ref.sid);
    if (ch.skipped) {
      skipped.push_back(i);
      skipped_names.push_back(ch.label);
      ++finished;
    }
    if (ch.done) {
      done.push_back(i);
      ++finished;
    }
    if (ch.failed) failed.push_back(i);
  }
  c.run.rec.chapter_lists(std::move(labels), std::move(sids));
  c.run.rec.ex("skipped_indices", skipped);
  c.run.rec.ex("skipped_chapter_names", skipped_names);
  c.run.rec.ex("done_indices", done);
  c.run.rec.ex("failed_indices", failed);
  c.run.rec.ex("chapters_done", finished);
  c.run.rec.ex("source_kept_chapters", kept_as_source_locked(c));
  c.run.rec.col("total_chapters", static_cast<std::int64_t>(c.chapters.size()));
}

namespace {
// Puts `i` into the list of indices in ascending order `list`, or takes it out; whether the list
// changed.
bool set_listed(Json& list, std::size_t i, bool listed) {
  if (!list.is_array()) list = Json::array();
  auto& a = list.get_ref<Json::array_t&>();
  // The binary search needs the ascending order. Adding 3 to [0, 2, 5] stops at 5 and gives [0, 2,
  // 3, 5]; adding it again finds it there and reports no change.
  auto at = std::lower_bound(a.begin(), a.end(), i, [](const Json& v, std::size_t x) { return v.get<std::size_t>() < x; });
  const bool there = at != a.end() && at->get<std::size_t>() == i;
  if (there == listed) return false;
  if (listed) a.insert(at, Json(i));
  else a.erase(at);
  return true;
}
}  // namespace

// Updates the lists for one chapter instead of rebuilding them for the whole book. Called with
// c.run.mu held, after the chapter's `done` or `failed` flag was set. An index past the end is
// ignored.
void write_chapter_progress(BookWork& c, std::size_t finished) {
  if (finished >= c.chapters.size()) return;
  const auto& ch = c.chapters[finished];
  // The count is of the chapters skipped and done: it follows the done list.
  bool done_changed = false;
  c.run.rec.ex_edit("done_indices", [&](Json& done) { return done_changed = set_listed(done, finished, ch.done); });
  c.run.rec.ex_edit("failed_indices", [&](Json& failed) { return set_listed(failed, finished, ch.failed); });
  if (done_changed)
    c.run.rec.ex_edit("chapters_done", [&](Json& count) {
      // Moves by one just when the done list really changed, so a repeated call for the same
      // chapter does not count it twice. A chapter that is no longer done takes one off.
      count = (count.is_number_integer() ? count.get<std::int64_t>() : 0) + (ch.done ? 1 : -1);
      return true;
    });
  // The chapter joins the list of chapters kept in the source language when paragraphs of it
  // never came back.
  if (auto entry = kept_as_source_entry_locked(c, finished)) {
    c.run.rec.ex_edit("source_kept_chapters", [&](Json& kept) {
      if (!kept.is_array()) kept = Json::array();
      auto& a = kept.get_ref<Json::array_t&>();
      // These entries are objects ordered by their `index`, so the place is searched by that
      // field. An entry for the same chapter is replaced, and an identical one reports no change.
      auto at = std::lower_bound(a.begin(), a.end(), finished, [](const Json& v, std::size_t x) {
        return v.is_object() && v.value("index", std::size_t{0}) < x;
      });
      if (at != a.end() && at->is_object() && at->value("index", std::size_t{0}) == finished) {
        if (*at == *entry) return false;
        *at = std::move(*entry);
      } else {
        a.insert(at, std::move(*entry));
      }
      return true;
    });
  }
}

}  // namespace orvik::engine::runs
