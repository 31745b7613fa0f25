/*
 * Turns checked import arguments into single engine runs and interprets what comes back. Builders
 * produce a subcommand with its argument list or an error, and the async functions await the
 * engine, with the PDF, Kobo and pile paths adding their own handling around it. File work that
 * could block, such as comparing timestamps or staging pasted text, goes to the blocking pool
 * first. The PDF path also shares a cancel token and two flags with a detached watcher. Covers and
 * the cleaning of old folders work directly on the file system without the engine.
 */
#include "import/conversions.hpp"

// g++ 12 reports the coroutine frame's own sized delete as mismatched with its allocation (a
// false positive of that compiler for Asio awaitables).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include "common/curl_api.hpp"
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <deque>
#include <fmt/format.h>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>

#include "common/atomic_store.hpp"
#include "common/debug_fmt.hpp"
#include "common/ids.hpp"
#include "common/runtime.hpp"
#include "common/utf8.hpp"
#include "db/locations.hpp"
#include "db/paths.hpp"
#include "epub/readers.hpp"
#include "platform/folders.hpp"
#include "sidecar/engine.hpp"
#include "sidecar/progress.hpp"

namespace orvik::import {

namespace fs = std::filesystem;

namespace {

// True for a missing value and for one that holds only white space, so that an empty form field
// counts as not given.
bool blank(const std::optional<std::string>& s) { return !s || trim_unicode(*s).empty(); }

}  // namespace

// ---- PDF ----

Result<sidecar::OneShot> convert_pdf_run(const PdfConvertArgs& a) {
  // Only an absent mode falls back to book; an empty string is refused like any other unknown
  // word.
  std::string mode = a.mode.value_or("book");
  if (mode != "book" && mode != "article" && mode != "magazine")
    return fail(fmt::format("unknown mode {} — expected book, article or magazine", debug_quote(mode)));
  // Of the runs built here, this is the only one that sets with_keys.
  sidecar::OneShot run{.subcommand = "convert-pdf", .args = {a.pdf_path, "--mode", mode}, .with_keys = true};
  // An explicit false wins over a chosen model: with the repair off, the model name is not passed
  // at all. An absent flag adds nothing and still lets the model through.
  if (a.repair_hyphens && !*a.repair_hyphens) {
    run.args.push_back("--no-hyphen-repair");
  } else if (!blank(a.hyphen_model)) {
    run.args.push_back("--hyphen-model");
    run.args.push_back(*a.hyphen_model);
  }
  return run;
}

// Awaits the engine while a detached watcher polls for the page's cancel. The watcher may still be
// in its 200 ms sleep when this coroutine has returned, so the token and both flags are held by
// shared pointers. The flag stopped records that the page asked to stop, and ended tells the
// watcher to finish.
Task<Result<Json>> run_streaming_cancellable(sidecar::OneShot run, Result<sidecar::EngineCommand> cmd,
                                             StreamControl ctl) {
  namespace asio = boost::asio;
  auto token = CancelToken::make();
  auto ended = std::make_shared<std::atomic<bool>>(false);
  auto stopped = std::make_shared<std::atomic<bool>>(false);
  if (ctl.cancelled) {
    // The page's cancel is a state to look at (a dropped channel): a timer looks every 200 ms.
    auto watch = [](std::function<bool()> cancelled, std::shared_ptr<CancelToken> t,
                    std::shared_ptr<std::atomic<bool>> over, std::shared_ptr<std::atomic<bool>> stop) -> Task<void> {
      // The watcher takes everything as parameters, which are copied into its coroutine frame.
      // Captures would live in the closure, which is destroyed at the end of this block while the
      // watcher is still running.
      while (!*over) {
        if (cancelled()) {
          *stop = true;
          // The stop flag is set before the token is cancelled, so by the time the cancelled run
          // returns, the code after the await already sees why it ended.
          t->cancel();
          co_return;
        }
        co_await sleep_for(std::chrono::milliseconds(200));
      }
    };
    auto ex = co_await asio::this_coro::executor;
    asio::co_spawn(ex, watch(ctl.cancelled, token, ended, stopped), asio::detached);
  }
  sidecar::OneShotOptions options;
  options.time_limit = ctl.time_limit;
  options.cancel = token;
  if (ctl.progress) {
    // Records that still arrive after the stop are dropped, so the page gets no progress for a
    // conversion it has given up.
    options.on_progress = [progress = ctl.progress, stopped](const sidecar::PdfConvertProgress& p) {
      if (!*stopped) progress(p.to_json());
    };
  }
  // Built before run is moved away below. It is the start of the engine runner's time-limit
  // message, for example "convert-pdf did not finish within", and must keep matching that wording
  // or the friendlier error is lost.
  std::string timed_out = fmt::format("{} did not finish within", run.subcommand);
  auto engine = sidecar::run_oneshot_async_with(std::move(run), std::move(cmd), std::move(options));
  auto reply = co_await std::move(engine);
  *ended = true;
  // The stop is tested first: it replaces the run's own error, and also a reply that came in just
  // as the page cancelled.
  if (*stopped) co_return fail("The PDF conversion was stopped.");
  if (!reply && reply.error().starts_with(timed_out)) {
    // The cast drops part minutes: the default limit reads as 30, and a limit of 90 seconds would
    // read as 1.
    co_return fail(fmt::format("The PDF conversion took longer than {} minutes and was stopped.",
                               std::chrono::duration_cast<std::chrono::minutes>(ctl.time_limit).count()));
  }
  co_return reply;
}

Task<Result<Json>> convert_pdf(PdfConvertArgs args, StreamControl ctl) {
  auto run = convert_pdf_run(args);
  if (!run) co_return fail(run.error());
  // The command is made in its own statement because it reads the run that the next line moves
  // away; inside one call the order of the two would not be fixed.
  auto cmd = sidecar::oneshot_command(*run);
  auto engine = run_streaming_cancellable(std::move(*run), std::move(cmd), std::move(ctl));
  co_return co_await std::move(engine);
}

// ---- Kobo copies ----

Result<fs::path> kepub_copy_path(const fs::path& epub) {
  fs::path p = epub;
  // A trailing separator does not remove the last component.
  if (!p.empty() && !p.has_filename()) p = p.parent_path();
  // For "/b/x.epub" the result is "/b/x.kepub.epub", and "/b/x.epub/" gives the same. Only the
  // endings ".epub" and ".EPUB" are cut, so "x.Epub" becomes "x.Epub.kepub.epub".
  std::string name = p.filename().string();
  if (name.empty() || name == "." || name == ".." || !utf8_valid(name)) return fail("book has no filename");
  std::string stem = name;
  if (stem.ends_with(".epub") || stem.ends_with(".EPUB")) stem.resize(stem.size() - 5);
  return p.parent_path() / (stem + ".kepub.epub");
}

namespace {

// A copy may be written beside a book in the library, or where a user-chosen output may go.
Status may_write_copy(const fs::path& copy) {
  // Links and dot-dot parts are resolved on both sides before the comparison, so a folder counts
  // as the library's by where it really lies. With no library root, or a folder outside it, the
  // general output check decides.
  auto root = db::library_root(db::kNoParentDirectory);
  std::error_code ec;
  if (root) {
    fs::path folder = fs::weakly_canonical(copy.parent_path(), ec);
    fs::path lib = fs::weakly_canonical(*root, ec);
    if (!ec && db::path_lies_under(folder, lib)) return {};
  }
  auto checked = db::validate_output_path(copy.string());
  if (!checked) return fail(fmt::format("a Kobo copy cannot be written there: {}", checked.error()));
  return {};
}

}  // namespace

namespace {

// What the Kobo copy needs: nothing (the file to send is known) or an engine run making `copy`.
struct KepubPlan {
  // Exactly one of ready and run is set. The copy path is empty when the book itself is already a
  // Kobo file.
  std::optional<std::string> ready;
  std::optional<sidecar::OneShot> run;
  fs::path copy;
};

// Decides without starting the engine: a book already named as a Kobo file is sent as it is, an
// up-to-date copy is reused, and otherwise a run is planned. The permission check comes last
// because it matters only when something will be written.
Result<KepubPlan> plan_kepub(const std::string& epub_path) {
  fs::path in(epub_path);
  fs::path named = in;
  if (!named.empty() && !named.has_filename()) named = named.parent_path();
  std::string name = named.filename().string();
  if (name.empty() || name == "." || name == ".." || !utf8_valid(name)) return fail("book has no filename");
  if (name.size() > 10 && name.ends_with(".kepub.epub")) return KepubPlan{epub_path, std::nullopt, {}};
  auto copy = kepub_copy_path(in);
  if (!copy) return fail(copy.error());
  // Seconds are compared first, then nanoseconds, and equal times count as fresh. With the book at
  // 100.5 s, a copy at 100.5 s is reused and one at 100.4 s is made again. If either file cannot
  // be examined, the copy is planned anew.
  struct stat sc, si;
  // A copy exists only once it was completed (the engine renames a finished temporary file).
  if (::stat(copy->c_str(), &sc) == 0 && ::stat(named.c_str(), &si) == 0 &&
      (sc.st_mtim.tv_sec > si.st_mtim.tv_sec ||
       (sc.st_mtim.tv_sec == si.st_mtim.tv_sec && sc.st_mtim.tv_nsec >= si.st_mtim.tv_nsec)))
    return KepubPlan{utf8_lossy(copy->native()), std::nullopt, *copy};
  if (auto st = may_write_copy(*copy); !st) return fail(st.error());
  sidecar::OneShot run{.subcommand = "kepub", .args = {epub_path, utf8_lossy(copy->native())}, .with_keys = false};
  return KepubPlan{std::nullopt, std::move(run), *copy};
}

}  // namespace

Task<Result<std::string>> kepub_convert(std::string epub_path) {
  // Planning examines files on disk, so it runs on the blocking pool; only the engine run is
  // awaited from this task.
  auto plan_copy = [epub_path] { return plan_kepub(epub_path); };
  auto plan = co_await on_blocking(std::move(plan_copy));
  if (!plan) co_return fail(plan.error());
  if (plan->ready) co_return *plan->ready;
  auto engine = sidecar::run_oneshot_async(std::move(*plan->run));
  auto reply = co_await std::move(engine);
  if (!reply) co_return fail(reply.error());
  // The engine can end normally and still report failure in its document. Only a boolean ok that
  // is true counts as success; otherwise a string in error becomes the message, and any other
  // shape gets the general one. Each type is checked before the value is read.
  if (reply->is_object() && reply->contains("ok") && (*reply)["ok"].is_boolean() && (*reply)["ok"].get<bool>())
    co_return utf8_lossy(plan->copy.native());
  if (reply->is_object() && reply->contains("error") && (*reply)["error"].is_string())
    co_return fail((*reply)["error"].get<std::string>());
  co_return fail("kepub conversion failed");
}

// ---- Calibre ----

sidecar::OneShot calibre_books_run(const CalibreQuery& q) {
  sidecar::OneShot run{.subcommand = "calibre-list", .args = {}, .with_keys = false};
  if (!blank(q.library)) {
    run.args.push_back("--library");
    run.args.push_back(*q.library);
  }
  // The limit is capped here whoever calls: 5000 goes out as 1000. Offset and limit are always
  // sent, even at their defaults.
  run.args.insert(run.args.end(), {"--offset", std::to_string(q.offset), "--limit", std::to_string(std::min(q.limit, kCalibrePageMax))});
  // Only a truly empty filter is left out. Unlike the library above, a filter made of spaces is
  // passed on as it is.
  auto add = [&](const char* option, const std::string& value) {
    if (value.empty()) return;
    run.args.push_back(option);
    run.args.push_back(value);
  };
  add("--search", q.search);
  add("--top-tag", q.top_tag);
  add("--tag", q.tag);
  add("--flag", q.flag);
  add("--series", q.series);
  add("--sort", q.sort);
  return run;
}

Result<sidecar::OneShot> calibre_book_run(const std::string& library, std::int64_t book_id,
                                          const std::optional<std::string>& into) {
  // These checks need no file access; whether the library or the book exists is left to the
  // engine.
  if (trim_unicode(library).empty()) return fail("No Calibre library was named.");
  if (book_id < 0) return fail(fmt::format("{} is not a Calibre book id", book_id));
  sidecar::OneShot run{.subcommand = "calibre-book", .args = {"--library", library, "--id", std::to_string(book_id)},
                       .with_keys = false};
  if (into) {
    // Only a converted book in Orvik's own working folder is written to.
    fs::path p(*into);
    // Two conditions guard the write: the file must be named exactly source.epub, and its parent
    // must be recognised as a conversion folder. Loosening either would let the engine change a
    // book elsewhere.
    if (p.filename() != "source.epub" || !db::is_conversion_folder(p.parent_path().string()))
      return fail(fmt::format("{} is not a converted book in Orvik's working folder", *into));
    run.args.push_back("--into");
    run.args.push_back(*into);
  }
  return run;
}

// Returns null when there is no usable cover, so the page can go on without a picture, and an
// error for a cover outside the library or one that fails to open or read.
Result<Json> calibre_cover(const std::string& library, const std::string& cover_path) {
  std::error_code ec;
  // Canonical paths need an existing target and resolve links. The containment test below
  // therefore refuses a link that sits inside the library but points out of it.
  fs::path lib = fs::canonical(library, ec);
  if (ec) return Json(nullptr);
  fs::path cover = fs::canonical(cover_path, ec);
  if (ec) return Json(nullptr);
  if (!db::path_lies_under(cover, lib)) return fail("that cover is not inside the library");
  if (!fs::is_regular_file(cover, ec) || ec) return Json(nullptr);
  auto size = fs::file_size(cover, ec);
  // The cap is 8 << 20, or 8388608 bytes: a file of exactly that size is still read, one byte more
  // gives null. The test comes before reading, so a huge file is not loaded into memory.
  if (ec || size > kCoverCap) return Json(nullptr);
  std::ifstream in(cover, std::ios::binary);
  if (!in) return fail(std::strerror(errno));
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return fail(std::strerror(errno));
  std::string ext = cover.extension().string();
  // The extension is lowered so that ".PNG" matches. The cast to unsigned char is required, since
  // tolower is undefined for negative char values.
  for (auto& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // The type follows the extension alone, not the content; any extension not listed is announced
  // as JPEG.
  std::string mime = ext == ".webp" ? "image/webp" : ext == ".png" ? "image/png" : ext == ".gif" ? "image/gif" : "image/jpeg";
  return Json(epub::data_url(mime, bytes));
}

// ---- web articles ----

namespace {

// Lets curl's own URL parser judge the text instead of matching a prefix. With flags 0 it does not
// supply a missing scheme, so a bare host name is refused, and a non-empty host is required as
// well.
bool parses_as_web_address(std::string_view text) {
  std::unique_ptr<CURLU, void (*)(CURLU*)> u(curl_api().url(), curl_api().url_cleanup);
  if (!u) return false;
  // curl wants a terminated string, which a string_view does not promise.
  std::string s(text);
  if (curl_api().url_set(u.get(), CURLUPART_URL, s.c_str(), 0) != CURLUE_OK) return false;
  char* scheme = nullptr;
  char* host = nullptr;
  bool ok = curl_api().url_get(u.get(), CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
            curl_api().url_get(u.get(), CURLUPART_HOST, &host, 0) == CURLUE_OK && scheme && host && *host &&
            (std::string_view(scheme) == "http" || std::string_view(scheme) == "https");
  // curl allocates both parts and the caller owns them. They start as null, so freeing is also
  // correct when a lookup failed or was skipped.
  curl_api().free(scheme);
  curl_api().free(host);
  return ok;
}

}  // namespace

Result<sidecar::OneShot> fetch_article_run(const std::string& url) {
  auto t = trim_unicode(url);
  // The blank test comes first so that an empty field gets its own message instead of the one
  // about schemes.
  if (t.empty()) return fail("there was no address to open");
  if (!parses_as_web_address(t)) return fail("only http and https addresses can be opened");
  return sidecar::OneShot{.subcommand = "fetch-article", .args = {url}, .with_keys = false};
}


// ---- the pile ----

Result<std::string> base64_decode_strict(std::string_view in) {
  static constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  // Unpadded input is refused rather than completed. Empty input passes and decodes to an empty
  // string, which the cover action rejects for itself.
  if (in.size() % 4 != 0) return fail("Invalid input length");
  std::string out;
  out.reserve(in.size() / 4 * 3);
  for (std::size_t i = 0; i < in.size(); i += 4) {
    unsigned v[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      char c = in[i + k];
      if (c == '=') {
        // Padding may stand only in the last group and only in its third or fourth place, since
        // one symbol carries 6 bits and cannot fill a byte.
        if (i + 4 != in.size() || k < 2) return fail(fmt::format("Invalid padding at offset {}", i + k));
        v[k] = 0;
        ++pad;
        continue;
      }
      // Once a group has padding, no symbol may follow in it, so "TW=x" fails at offset 3.
      if (pad) return fail(fmt::format("Invalid padding at offset {}", i + k));
      auto p = kAlphabet.find(c);
      // White space and line breaks count as invalid symbols too, so wrapped Base64 is refused.
      // The message gives the character's code as a number.
      if (p == std::string_view::npos) return fail(fmt::format("Invalid symbol {}, offset {}.", static_cast<int>(static_cast<unsigned char>(c)), i + k));
      v[k] = static_cast<unsigned>(p);
    }
    // Four 6-bit values make 24 bits, or three bytes. For "TWE=" the values are 19, 22, 4 and 0, n
    // is 0x4D6100, and with one pad two bytes come out: "Ma". "TWF=" is refused, because its third
    // value 5 leaves a set bit that no byte would carry.
    unsigned n = (v[0] << 18) | (v[1] << 12) | (v[2] << 6) | v[3];
    // Canonical: the bits a padded group leaves over must be zero.
    if ((pad == 1 && (v[2] & 0x3)) || (pad == 2 && (v[1] & 0xF))) return fail(fmt::format("Invalid last symbol {}, offset {}.", static_cast<int>(in[i + 3 - pad]), i + 3 - pad));
    out += static_cast<char>((n >> 16) & 0xFF);
    if (pad < 2) out += static_cast<char>((n >> 8) & 0xFF);
    if (pad < 1) out += static_cast<char>(n & 0xFF);
  }
  return out;
}

namespace {

// The action becomes the engine's first argument, so a new engine action must be added here before
// the page can use it.
const std::vector<std::string> kPileActions = {"list", "add", "add-text", "compose", "render", "keep", "order",
                                               "rename", "remove", "refresh", "cover", "uncover", "bind"};

}  // namespace

// Builds the argument list in a fixed order: the action, the staged file's path if there is one,
// the caller's own arguments, then the named options. Actions other than render, compose and cover
// stage no file.
Result<PileRun> prepare_pile_run(const PileArgs& a) {
  if (std::find(kPileActions.begin(), kPileActions.end(), a.action) == kPileActions.end())
    return fail(fmt::format("unknown pile action {}", debug_quote(a.action)));
  PileRun out{.run = {.subcommand = "pile", .args = {a.action}, .with_keys = false}, .staged = std::nullopt};
  if (a.action == "render" || a.action == "compose") {
    // The html field carries the pasted text for both actions. Only the suffix tells them apart:
    // ".md" for render, ".html" for compose.
    std::string html = a.html.value_or("");
    if (trim_unicode(html).empty()) return fail("there was nothing to paste");
    auto p = sidecar::StagedFile::write("paste", html, "could not hold the pasted text: {}", a.action == "render" ? ".md" : ".html");
    if (!p) return fail(p.error());
    out.run.args.push_back(p->arg());
    // The plan takes over the staged file, so it outlives this function and is still there when
    // the engine opens it.
    out.staged.emplace(std::move(*p));
  } else if (a.action == "cover") {
    std::string url = a.cover_data_url.value_or("");
    // Only the text after the first comma is decoded; what stands before it is not examined.
    auto comma = url.find(',');
    if (comma == std::string::npos) return fail("that picture did not arrive as a data URL");
    auto bytes = base64_decode_strict(trim_unicode(std::string_view(url).substr(comma + 1)));
    if (!bytes) return fail(fmt::format("that picture could not be read: {}", bytes.error()));
    if (bytes->empty()) return fail("there was no picture to use");
    auto p = sidecar::StagedFile::write("cover", *bytes, "could not hold that picture: {}", ".jpg");
    if (!p) return fail(p.error());
    out.run.args.push_back(p->arg());
    out.staged.emplace(std::move(*p));
  }
  for (const auto& x : a.args) out.run.args.push_back(x);
  // A blank value drops the option together with its name, so the engine does not see a name
  // without a value. A value that is kept goes out untrimmed.
  auto flag = [&](const char* name, const std::optional<std::string>& v) {
    if (!blank(v)) {
      out.run.args.push_back(name);
      out.run.args.push_back(*v);
    }
  };
  flag("--title", a.title);
  flag("--language", a.language);
  if (a.action == "compose") {
    flag("--author", a.author);
    flag("--source-url", a.source_url);
  }
  // Only an explicit false turns pictures off; an absent flag adds nothing, and other actions
  // ignore it.
  if ((a.action == "compose" || a.action == "add-text") && a.fetch_pictures && !*a.fetch_pictures)
    out.run.args.push_back("--no-pictures");
  return out;
}

Task<Result<Json>> run_pile(PileRun prepared, Result<sidecar::EngineCommand> cmd) {
  sidecar::OneShotOptions options;
  // The staged file stays in prepared during the run, because the engine's arguments name its
  // path.
  auto engine = sidecar::run_oneshot_async_with(prepared.run, std::move(cmd), std::move(options));
  auto result = co_await std::move(engine);
  // The outcome is kept in result first, so the file is removed after a failed run as well as a
  // good one, and the caller gets its answer only after the removal.
  if (prepared.staged) {
    // The staged file is removed off the main thread.
    auto remove = [staged = std::make_shared<sidecar::StagedFile>(std::move(*prepared.staged))]() mutable { staged.reset(); };
    prepared.staged.reset();
    co_await on_blocking(std::move(remove));
  }
  co_return result;
}

Task<Result<Json>> pile(PileArgs args) {
  // Decoding the picture and writing the staged file can take a while, so the preparation runs on
  // the blocking pool and owns its arguments.
  auto prepare = [args = std::move(args)] { return prepare_pile_run(args); };
  auto prepared = co_await on_blocking(std::move(prepare));
  if (!prepared) co_return fail(prepared.error());
  // Made before prepared is moved into run_pile, since it reads the run inside it.
  auto cmd = sidecar::oneshot_command(prepared->run);
  auto engine = run_pile(std::move(*prepared), std::move(cmd));
  co_return co_await std::move(engine);
}

// ---- conversion folders ----

std::size_t clean_old_conversion_folders(std::chrono::hours age) {
  fs::path root = platform::private_temp_root_path();
  std::error_code ec;
  if (!fs::is_directory(root, ec)) return 0;
  auto cutoff = fs::file_time_type::clock::now() - age;
  std::size_t removed = 0;
  for (auto& e : fs::directory_iterator(root, ec)) {
    // is_directory follows links, so linked folders are skipped separately; the cleaning handles
    // only real folders directly under the root.
    if (!e.is_directory(ec) || e.is_symlink(ec)) continue;
    // Newest change anywhere in the folder decides its age.
    auto newest = fs::last_write_time(e.path(), ec);
    // A change deep inside does not touch the top folder's own time, so every reachable entry is
    // looked at. A folder made ten days ago with a file changed yesterday is kept under the
    // default age of seven days.
    for (auto& f : fs::recursive_directory_iterator(e.path(), fs::directory_options::skip_permission_denied, ec)) {
      auto t = fs::last_write_time(f.path(), ec);
      if (!ec && t > newest) newest = t;
    }
    if (newest > cutoff) continue;
    // In use: a process (a conversion, an editing run) holds the folder's lock file.
    fs::path lock = e.path() / ".in-use";
    // A folder without a lock file counts as not in use. O_NOFOLLOW refuses a lock that is itself
    // a link, and O_CLOEXEC keeps the descriptor out of programs started meanwhile.
    int fd = ::open(lock.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd >= 0) {
      // The lock is only tried, not waited for: an exclusive request fails at once while another
      // process holds the file, shared or exclusive. Closing the descriptor gives up a lock won
      // here.
      bool busy = ::flock(fd, LOCK_EX | LOCK_NB) != 0;
      ::close(fd);
      if (busy) continue;
    }
    // Counted only when something was removed and no error came up, so a partly removed folder is
    // not in the total.
    if (fs::remove_all(e.path(), ec) > 0 && !ec) ++removed;
  }
  return removed;
}

// Returns at once. The count is discarded, and so is the handle to the posted work, so nothing
// waits for the cleaning or reports on it.
void clean_old_conversion_folders_soon() {
  (void)Runtime::get().post_blocking([] { (void)clean_old_conversion_folders(); });
}

}  // namespace orvik::import
