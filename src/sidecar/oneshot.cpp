/*
 * Carries a one-shot run from its arguments to a JSON result. The command is built first, so one
 * that cannot be built fails before a child starts; the child then runs under a time limit and an
 * optional cancel token, and how it ended is checked before its output is parsed. Cancellation by
 * id goes through one process-wide registry: a mutex guards both of its maps, and tokens are
 * cancelled after it is released. Staged input files live exactly as long as their object, which
 * must therefore outlive the run that reads them.
 */
#include "sidecar/oneshot.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fmt/format.h>
#include <map>
#include <mutex>

#include "common/ids.hpp"
#include "common/utf8.hpp"
#include "platform/folders.hpp"
#include "sidecar/async_process.hpp"
#include "sidecar/engine.hpp"

namespace orvik::sidecar {

namespace fs = std::filesystem;

namespace {

// The runs that may be cancelled from their view, by id, and the ids cancelled before their run
// was registered (the page's Stop can overtake its own request on a busy machine): a run that
// registers under such an id within a minute starts cancelled.
struct CancelRegistry {
  std::mutex mu;
  std::map<std::string, std::shared_ptr<CancelToken>> runs;
  std::map<std::string, std::chrono::steady_clock::time_point> early;
};
constexpr auto kEarlyCancelKept = std::chrono::minutes(1);
constexpr std::size_t kEarlyCancelsKept = 64;
CancelRegistry& cancels() {
  static CancelRegistry r;
  return r;
}

}  // namespace

OneShotCancel::OneShotCancel(std::string id) : id_(std::move(id)), token_(CancelToken::make()) {
  if (id_.empty()) return;
  bool early = false;
  {
    std::lock_guard lock(cancels().mu);
    // A second run under the same id takes over the entry, so cancel_oneshot() then reaches the
    // newer token alone.
    cancels().runs[id_] = token_;
    auto it = cancels().early.find(id_);
    if (it != cancels().early.end()) {
      // The remembered cancel is used up whether or not it is still fresh: one 20 seconds old
      // cancels this run, one 70 seconds old is just dropped.
      early = std::chrono::steady_clock::now() - it->second < kEarlyCancelKept;
      cancels().early.erase(it);
    }
  }
  if (early) token_->cancel();
}

OneShotCancel::~OneShotCancel() {
  if (id_.empty()) return;
  std::lock_guard lock(cancels().mu);
  auto it = cancels().runs.find(id_);
  // The token is compared because a later run may have registered under the same id. Erasing by id
  // alone would leave that run impossible to cancel.
  if (it != cancels().runs.end() && it->second == token_) cancels().runs.erase(it);
}

bool cancel_oneshot(const std::string& cancel_id) {
  std::shared_ptr<CancelToken> token;
  {
    std::lock_guard lock(cancels().mu);
    auto it = cancels().runs.find(cancel_id);
    if (it == cancels().runs.end()) {
      if (cancel_id.empty()) return false;
      auto& early = cancels().early;
      auto now = std::chrono::steady_clock::now();
      // Old entries are cleared here, on the next early cancel, since no timer does it. Together
      // with the size check below this holds the map to 64 entries, even when the ids sent never
      // match a run.
      std::erase_if(early, [&](const auto& e) { return now - e.second >= kEarlyCancelKept; });
      if (early.size() >= kEarlyCancelsKept) early.erase(early.begin());
      early[cancel_id] = now;
      return false;
    }
    token = it->second;
  }
  token->cancel();  // outside the lock: the stop it runs may take its own
  return true;
}

Result<StagedFile> StagedFile::write(std::string_view kind, std::string_view text, std::string_view message,
                                     std::string_view extension) {
  auto describe = [&](const std::string& why) { return fmt::format(fmt::runtime(message), why); };
  auto root = platform::private_temp_root();
  if (!root) return fail(describe(root.error()));
  auto uuid = uuid_v4();
  if (!uuid) return fail(describe(uuid.error()));
  fs::path path = *root / fmt::format("orvik-{}-{}{}", kind, *uuid, extension);
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return fail(describe(std::strerror(errno)));
  // Takes ownership only after the exclusive open succeeded, so a path that already existed is
  // never removed. From here on every failed return deletes the partly written file through the
  // destructor.
  StagedFile staged(path);
  std::size_t done = 0;
  // write() may take fewer bytes than asked, so the loop goes on from `done`. An interrupted call
  // is repeated, and a call that takes nothing is reported as EIO rather than tried forever.
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // The text is taken before close(), which may change errno.
      std::string why = std::strerror(n < 0 ? errno : EIO);
      ::close(fd);
      return fail(describe(why));
    }
    done += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0) return fail(describe(std::strerror(errno)));
  return staged;
}

StagedFile::~StagedFile() {
  // A moved-from object has an empty path, so returning the file from write() does not delete it.
  if (path_.empty()) return;
  std::error_code ec;
  fs::remove(path_, ec);
}

std::string StagedFile::arg() const { return utf8_lossy(path_.native()); }

Result<Json> parse_oneshot_reply(std::string_view subcommand, std::string_view stdout_text) {
  std::string decoded = utf8_lossy(stdout_text);
  auto j = parse_strict(trim_unicode(decoded));
  if (!j) return fail(fmt::format("{} returned invalid JSON: {}", subcommand, j.error()));
  return std::move(*j);
}

Result<Json> pass_oneshot_reply(std::string_view subcommand, std::string_view stdout_text) {
  if (utf8_valid(stdout_text)) {
    std::string_view text = trim_unicode(stdout_text);
    // The depth is tested before Json::accept() walks the text. When either test fails, the reply
    // goes to parse_oneshot_reply(), which decodes invalid UTF-8 lossily and supplies the error
    // text, so a reply with a few bad bytes can still succeed.
    if (!json_too_deep(text) && Json::accept(text)) return verbatim_json(text);
  }
  return parse_oneshot_reply(subcommand, stdout_text);
}

Result<EngineCommand> oneshot_command(const OneShot& run) {
  auto cmd = sidecar_command();
  if (!cmd) return cmd;
  cmd->args.push_back(run.subcommand);
  for (const auto& a : run.args) cmd->args.push_back(a);
  if (run.with_keys) apply_key_env(*cmd);
  return cmd;
}

namespace {

// "60 minutes", "1 second".
std::string duration_words(std::chrono::milliseconds d) {
  // Fractions of a second are cut off. Whole minutes are named as such and the rest stays in
  // seconds: 3,600,000 ms gives "60 minutes", 60,000 ms "1 minute" and 90,000 ms "90 seconds".
  auto s = std::chrono::duration_cast<std::chrono::seconds>(d).count();
  if (s >= 60 && s % 60 == 0) return fmt::format("{} minute{}", s / 60, s == 60 ? "" : "s");
  return fmt::format("{} second{}", s, s == 1 ? "" : "s");
}

}  // namespace

std::chrono::milliseconds oneshot_time_limit(std::string_view subcommand) {
  using std::chrono::minutes;
  // Reading a book: a few minutes at most even for a very large one.
  if (subcommand == "assess" || subcommand == "count-edits") return minutes(10);
  // Conversions and model passes over a whole book.
  return minutes(60);
}

Task<Result<Json>> run_oneshot_async_with(OneShot run, Result<EngineCommand> cmd, OneShotOptions options) {
  // The error of building the command is passed on unchanged, without the sub-command in front.
  if (!cmd) co_return fail(cmd.error());
  // One-shot runs never read their input.
  cmd->stdin_null = true;
  ChildLimits limits;
  const auto limits_time = options.time_limit.value_or(oneshot_time_limit(run.subcommand));
  limits.time_limit = limits_time;
  limits.cancel = options.cancel;
  if (options.on_progress) {
    // The callback is copied into the lambda, which the child's limits own from then on. Each
    // standard-error line is parsed by itself, and lines that are not progress records yield
    // nothing.
    limits.on_stderr_line = [on_progress = options.on_progress](const std::string& line) {
      for (const auto& p : collect_progress_lines(line)) on_progress(p);
    };
  }
  auto child = run_child_async(std::move(*cmd), std::move(limits));
  auto out = co_await std::move(child);
  if (!out) co_return fail(fmt::format("{} spawn failed: {}", run.subcommand, out.error()));
  // A run that was stopped may have left half a document on standard output, so both early ends
  // are answered before any parsing.
  if (out->end == ChildEnd::TimedOut) {
    co_return fail(fmt::format("{} did not finish within {} and was stopped", run.subcommand,
                               duration_words(limits_time)));
  }
  if (out->end == ChildEnd::Cancelled) co_return fail(fmt::format("{} was cancelled", run.subcommand));
  if (options.pass_through) co_return pass_oneshot_reply(run.subcommand, out->stdout_text);
  co_return parse_oneshot_reply(run.subcommand, out->stdout_text);
}

Task<Result<Json>> run_oneshot_async(OneShot run, OneShotOptions options) {
  // The command is built while `run` is still whole, because the next line moves it away.
  auto cmd = oneshot_command(run);
  auto inner = run_oneshot_async_with(std::move(run), std::move(cmd), std::move(options));
  co_return co_await std::move(inner);
}

Task<Result<Json>> run_oneshot_async(OneShot run) {
  OneShotOptions options;
  auto inner = run_oneshot_async(std::move(run), std::move(options));
  co_return co_await std::move(inner);
}

}  // namespace orvik::sidecar
