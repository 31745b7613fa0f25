#pragma once
// The import commands that run the engine once: PDF conversion (streamed, cancellable, with a time
// limit), Kobo-format copies, Calibre libraries and covers, web articles and the article pile; and
// the start-up cleaning of old conversion folders. Bodies are plain functions over checked
// arguments; commands.cpp registers them.
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "common/result.hpp"
#include "sidecar/oneshot.hpp"

namespace orvik::shell {
class ChannelSender;
}

namespace orvik::import {

// ---- PDF ----

struct PdfConvertArgs {
  std::string pdf_path;
  std::optional<std::string> mode;
  std::optional<bool> repair_hyphens;
  std::optional<std::string> hyphen_model;
};

// The engine run, or "unknown mode {quoted} — expected book, article or magazine".
Result<sidecar::OneShot> convert_pdf_run(const PdfConvertArgs& args);

// A conversion stops when the page drops its channel (the dialog's Cancel or Escape) or when it
// runs longer than this.
inline constexpr std::chrono::minutes kPdfTimeLimit{30};

struct StreamControl {
  std::function<bool()> cancelled;                       // polled while the engine runs
  std::function<void(const Json&)> progress;             // one PdfConvertProgress record
  std::chrono::milliseconds time_limit = kPdfTimeLimit;
};

// Runs the engine, forwarding each progress record in order; the reply is the engine's JSON
// document. Errors: the run's own ("convert-pdf spawn failed: {}", "convert-pdf returned invalid
// JSON: {}"), "The PDF conversion was stopped." on cancel, "The PDF conversion took longer than {}
// minutes and was stopped." on the time limit.
// The task holds no thread while the engine works.
Task<Result<Json>> run_streaming_cancellable(sidecar::OneShot run, Result<sidecar::EngineCommand> cmd,
                                             StreamControl ctl);
Task<Result<Json>> convert_pdf(PdfConvertArgs args, StreamControl ctl);

// ---- Kobo copies ----

// The copy's path beside the book; an error "book has no filename".
Result<std::filesystem::path> kepub_copy_path(const std::filesystem::path& epub);
// The file to send: the book itself when it already is a kepub, else a fresh copy (made when
// missing or older than the book). Only a book inside the library root or inside a folder that
// passes the output-file check is copied beside.
Task<Result<std::string>> kepub_convert(std::string epub_path);

// ---- Calibre ----

// One page of a library: the filter, the order and the window of matching books. The engine
// reads only that window in full, so a library of any size costs the same memory.
struct CalibreQuery {
  std::optional<std::string> library;
  std::uint64_t offset = 0;
  std::uint64_t limit = 400;
  std::string search{}, top_tag{}, tag{}, flag{}, series{}, sort{};
};
inline constexpr std::uint64_t kCalibrePageMax = 1000;

sidecar::OneShot calibre_books_run(const CalibreQuery& query);
inline sidecar::OneShot calibre_books_run(const std::optional<std::string>& library) {
  return calibre_books_run(CalibreQuery{.library = library});
}
// One book by Calibre's database (`calibre-book`): an EPUB is copied with that metadata into a
// conversion folder; `into`, when given, must be the `source.epub` of a conversion folder (a
// converted PDF of that book), which is given the metadata in place.
Result<sidecar::OneShot> calibre_book_run(const std::string& library, std::int64_t book_id,
                                          const std::optional<std::string>& into);
// A data URL, or null; "that cover is not inside the library" for a cover outside it.
Result<Json> calibre_cover(const std::string& library, const std::string& cover_path);
inline constexpr std::uintmax_t kCoverCap = 8u << 20;

// ---- web articles ----

// "there was no address to open" for a blank address; "only http and https addresses can be
// opened" for any other scheme or an address that does not parse.
Result<sidecar::OneShot> fetch_article_run(const std::string& url);

// ---- the pile ----

struct PileArgs {
  std::string action{};
  std::vector<std::string> args{};
  std::optional<std::string> title{}, language{}, html{}, author{}, source_url{}, cover_data_url{};
  std::optional<bool> fetch_pictures{};
};

// A pile run with its staged file (removed when the run has ended, whatever the outcome).
struct PileRun {
  sidecar::OneShot run;
  std::optional<sidecar::StagedFile> staged;
};
Result<PileRun> prepare_pile_run(const PileArgs& args);
// Runs it with the given command (tests pass a stand-in) and removes the staged file.
Task<Result<Json>> run_pile(PileRun prepared, Result<sidecar::EngineCommand> cmd);
Task<Result<Json>> pile(PileArgs args);

// Standard Base64 with canonical padding; the error names the fault.
Result<std::string> base64_decode_strict(std::string_view text);

// ---- conversion folders ----

// Removes the folders in the private temporary root that are older than `age` and not in use
// (no process holds their lock file). Returns how many went.
std::size_t clean_old_conversion_folders(std::chrono::hours age = std::chrono::hours(24 * 7));
// The same on the blocking pool, at start-up.
void clean_old_conversion_folders_soon();

}  // namespace orvik::import
