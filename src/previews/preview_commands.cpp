// The translation preview's commands. Each checks its arguments on the task and does its file
// work as one job on the blocking pool; the start hands one request line to the engine.
#include "previews/preview_commands.hpp"

#include <sys/stat.h>

#include <filesystem>

#include <fmt/format.h>

#include "common/async.hpp"
#include "common/ids.hpp"
#include "common/utf8.hpp"
#include "db/locations.hpp"
#include "library/book_folder.hpp"
#include "previews/preview_files.hpp"
#include "shell/shell.hpp"
#include "sidecar/engine.hpp"
#include "sidecar/link.hpp"

namespace orvik::previews {
namespace fs = std::filesystem;
using dispatch::Args;
using dispatch::CallContext;

namespace {

// An absent id passes. An empty string is a present value and goes through the check.
Status check_optional_book_id(const std::optional<std::string>& id) {
  if (id) return library::check_epub_id(*id);
  return {};
}

// The user's own file: an absolute path naming an existing regular file (the engine runs in a
// folder of its own, so a relative path would name some other file).
Status check_preview_book_path(const std::optional<std::string>& path) {
  if (!path) return {};
  std::error_code ec;
  // The `error_code` overload turns a lookup failure, such as a folder that may not be searched,
  // into a refusal instead of an exception. Links are followed, so a link to a regular file is
  // accepted.
  if (!fs::path(*path).is_absolute() || !fs::is_regular_file(*path, ec))
    return fail(fmt::format("epub_path must be an absolute path to an existing file: {}", *path));
  return {};
}

// The checked book id and its folder under the library root.
Result<fs::path> book_of(const std::string& epub_id) {
  // Repeated even where a caller has checked the id already, so that no folder is built from an
  // unchecked one.
  if (auto st = library::check_epub_id(epub_id); !st) return fail(st.error());
  auto root = db::library_root(db::kNoParent);
  if (!root) return fail(root.error());
  return library::book_folder(*root, epub_id);
}

// Gives an operation without a result its reply: success becomes JSON null, a failure keeps its
// message.
Result<Json> null_or(const Status& s) {
  if (!s) return fail(s.error());
  return Json(nullptr);
}

// A chosen destination as a local path: an absolute path, or a file:// URL naming one.
Result<fs::path> local_copy_destination(const std::string& chosen) {
  std::string path = chosen;
  // Only a URL is percent-decoded. A plain path such as "/tmp/50%20.epub" keeps its characters as
  // they are.
  if (path.starts_with("file://")) {
    std::string rest = path.substr(7);
    if (rest.starts_with("localhost/")) rest = rest.substr(9);
    std::string decoded;
    for (std::size_t i = 0; i < rest.size(); ++i) {
      // Decodes only a '%' with two hex digits after it, so `std::stoi` cannot throw here. "%20"
      // becomes a space, while "%zz" or a "%2" at the end stays as written.
      if (rest[i] == '%' && i + 2 < rest.size() && std::isxdigit(static_cast<unsigned char>(rest[i + 1])) &&
          std::isxdigit(static_cast<unsigned char>(rest[i + 2]))) {
        decoded.push_back(static_cast<char>(std::stoi(rest.substr(i + 1, 2), nullptr, 16)));
        // Steps over both digits, so decoded text is not decoded again: "%2541" gives "%41", not
        // "A".
        i += 2;
      } else {
        decoded.push_back(rest[i]);
      }
    }
    path = decoded;
  }
  // Tested after decoding because "%00" yields a zero byte, and a system call would end the path
  // there and name another file.
  if (path.empty() || path.front() != '/' || path.find('\0') != std::string::npos)
    return fail(fmt::format("{} is not a local file path", chosen));
  fs::path p(path);
  // True of a path that ends in a slash, such as "/tmp/".
  if (!p.has_filename()) return fail(fmt::format("{} names a folder, not a file", chosen));
  return p;
}

// A live chapter reader: both ids checked before anything is read, then one read of the book's
// folder (or its `sub` folder) on the blocking pool. The reads never fail.
dispatch::AsyncHandler live_reader(Json (*read)(const fs::path&, const std::string&), const char* sub) {
  // `sub` is kept as a bare pointer, so it must outlive the handler; the registrations below pass
  // string literals. An empty one selects the book folder itself.
  return [read, sub](Args a, CallContext) -> Task<Result<Json>> {
    std::string id = a.str("epubId");
    std::string sid = a.str("sid");
    if (auto st = library::check_epub_id(id); !st) co_return fail(st.error());
    if (auto st = check_chapter_sid(sid); !st) co_return fail(st.error());
    auto work = [read, sub, id, sid]() -> Result<Json> {
      // The one step of the job that can still report an error, for instance when the library root
      // cannot be found.
      auto book = book_of(id);
      if (!book) return fail(book.error());
      return read(*sub ? *book / sub : *book, sid);
    };
    co_return co_await on_blocking(std::move(work));
  };
}

}  // namespace

// Reads every argument before it checks a value, so a missing or ill-typed argument is reported
// ahead of a bad id or path. The three `enable` switches, the target language and the model are
// required; the rest may be absent.
Result<protocol::StartPreviewRequest> start_preview_request(const Args& a) {
  protocol::StartPreviewRequest r;
  r.epub_path = a.opt_str("epubPath");
  r.epub_id = a.opt_str("epubId");
  r.target_language = a.str("targetLanguage");
  r.model = a.str("model");
  r.enable_glossary = a.boolean("enableGlossary");
  r.enable_voice_analysis = a.boolean("enableVoiceAnalysis");
  r.enable_polish = a.boolean("enablePolish");
  r.glossary_fast_model = a.opt_str("glossaryFastModel");
  r.glossary_style_model = a.opt_str("glossaryStyleModel");
  r.name_policy = a.opt_str("namePolicy");
  r.deep_terms = a.opt_boolean("deepTerms");
  r.series_seed_epub_id = a.opt_str("seriesSeedEpubId");
  r.polish_model = a.opt_str("polishModel");
  r.polish_intensity = a.opt_str("polishIntensity");
  r.polish_custom_instructions = a.opt_str("polishCustomInstructions");
  r.translate_custom_instructions = a.opt_str("translateCustomInstructions");
  r.polish_critic_disable = a.opt_boolean("polishCriticDisable");
  r.bilingual_mode = a.opt_boolean("bilingualMode");
  r.bilingual_order = a.opt_str("bilingualOrder");
  r.translate_temperature = a.opt_number("translateTemperature");
  r.polish_temperature = a.opt_number("polishTemperature");
  r.deepseek_thinking = a.opt_str("deepseekThinking");
  r.openai_reasoning = a.opt_str("openaiReasoning");
  r.anthropic_thinking = a.opt_str("anthropicThinking");
  r.gemini_thinking = a.opt_str("geminiThinking");
  if (auto v = a.opt_value("resplitBoundaries")) {
    // Only the outer shape is tested here. The array's elements go into the request as the page
    // sent them.
    if (!v->is_array()) a.wrong("resplitBoundaries", json_type_error(*v, "a sequence"));
    r.resplit_boundaries = std::move(*v);
  }
  r.collect_fields = a.opt_str_list("collectFields");

  // The ids come before the path, so a request with a bad id is refused without looking for the
  // book file.
  if (auto st = check_optional_book_id(r.epub_id); !st) return fail(st.error());
  if (auto st = check_optional_book_id(r.series_seed_epub_id); !st) return fail(st.error());
  if (auto st = check_preview_book_path(r.epub_path); !st) return fail(st.error());
  return r;
}

void register_preview_commands(dispatch::CommandTable& t) {
  t.add_task("start_preview_chapter", [](Args a, CallContext) -> Task<Result<Json>> {
    // The path check reads the file system, so the whole start runs on the blocking pool, as the
    // other starters do (the engine takes a request line within a bounded time).
    auto start = [a = std::move(a)]() -> Result<Json> {
      auto request = start_preview_request(a);
      if (!request) return fail(request.error());
      // The id is made only for a request that passed its checks, and it must be in the request
      // before the engine gets it. The page receives it only when the start succeeded, so a failed
      // start leaves it no job to wait for.
      auto job_id = uuid_v4();
      if (!job_id) return fail(job_id.error());
      request->job_id = *job_id;
      if (auto st = sidecar::start_on_engine(sidecar::app_sidecar_state(), *request); !st) return fail(st.error());
      return Json(*job_id);
    };
    co_return co_await on_blocking(std::move(start));
  });

  t.add_task("get_preview_content", [](Args a, CallContext) -> Task<Result<Json>> {
    std::string id = a.str("epubId");
    if (auto st = library::check_epub_id(id); !st) co_return fail(st.error());
    auto read = [id] { return read_preview_content(id); };
    co_return co_await on_blocking(std::move(read));
  });

  // Both share one handler and differ in the folder: the pair is read from the book folder, the
  // diff from its `polish_chapters`.
  t.add_task("get_live_chapter_pair", live_reader(live_chapter_pair, ""));
  t.add_task("get_live_polish_diff", live_reader(load_polish_chapter_diff, "polish_chapters"));

  t.add_task("discard_preview", [](Args a, CallContext) -> Task<Result<Json>> {
    std::string id = a.str("epubId");
    if (auto st = library::check_epub_id(id); !st) co_return fail(st.error());
    auto remove = [id]() -> Result<Json> {
      auto book = book_of(id);
      if (!book) return fail(book.error());
      // The reply is null whether a preview was removed or there was none.
      return null_or(remove_preview_folder(*book));
    };
    co_return co_await on_blocking(std::move(remove));
  });

  t.add_task("save_preview_copy", [](Args a, CallContext ctx) -> Task<Result<Json>> {
    std::string src = a.str("src");
    // Opened before the dialog, so a file that may not be copied is refused without asking the
    // user for a place. The source can be moved but not copied, so a shared pointer lets this task
    // and the later copy job hold the same open file.
    auto open = [src]() -> Result<std::shared_ptr<LibraryFileSource>> {
      auto root = db::library_root(db::kNoParent);
      // The root's own error is replaced by the message for a file outside the library.
      if (!root) return fail("that file is not Orvik's to copy");
      auto source = LibraryFileSource::open(*root, src);
      if (!source) return fail(source.error());
      return std::make_shared<LibraryFileSource>(std::move(*source));
    };
    auto source = co_await on_blocking(std::move(open));
    if (!source) co_return fail(source.error());
    if (!ctx.shell) co_return fail("no window to show the save dialog in");

    fs::path name = fs::path(src).filename();
    shell::SaveDialog dialog;
    dialog.filters = {shell::FileFilter{"EPUB", {"epub"}}};
    // File names on disk need not be valid UTF-8, while the dialog is given text.
    dialog.default_path = name.empty() ? std::string("preview.epub") : utf8_lossy(name.string());
    shell::Shell* sh = ctx.shell;
    auto ask = [sh, dialog](std::function<void(shell::SaveAnswer)> done) { sh->save_dialog(dialog, std::move(done)); };
    // The task is suspended here until the dialog calls back with the answer, and holds no pool
    // thread while the user decides.
    shell::SaveAnswer chosen = co_await on_callback<shell::SaveAnswer>(std::move(ask));
    // Closing the dialog without a choice is not an error: the page gets false, and true only
    // after a finished copy.
    if (!chosen) co_return Json(false);
    auto dest = local_copy_destination(*chosen);
    if (!dest) co_return fail(fmt::format("that destination cannot be written to: {}", dest.error()));

    // The job holds its own share of the source, which keeps the descriptor open until the copy
    // ends. It reads the file opened before the dialog, even if `src` has been renamed or replaced
    // since.
    auto copy = [source = *source, to = *dest]() -> Status { return source->copy_to(to); };
    auto copied = co_await on_blocking(std::move(copy));
    if (!copied) co_return fail(fmt::format("could not save the copy: {}", copied.error()));
    co_return Json(true);
  });
}

}  // namespace orvik::previews
