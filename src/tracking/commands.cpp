// The run-tracking commands: the progress subscription, and the reads and marks the page makes on
// request. Each database call runs as one job on the blocking pool with its own copies of the path
// and the argument; its error text is the command's error.
#include "tracking/commands.hpp"

#include <filesystem>

#include "common/async.hpp"
#include "db/batch_reads.hpp"
#include "db/job_reads.hpp"
#include "db/locations.hpp"
#include "db/problems.hpp"
#include "db/run_lists.hpp"
#include "db/writes.hpp"
#include "shell/bridge.hpp"
#include "shell/shell.hpp"
#include "tracking/engine_check.hpp"
#include "tracking/progress_stream.hpp"
#include "tracking/run_ends.hpp"

namespace orvik::tracking {
namespace fs = std::filesystem;
using dispatch::Args;
using dispatch::CallContext;

namespace {

// The record, or null when there is none.
Result<Json> answer(const Result<std::optional<Json>>& r) {
  if (!r) return fail(r.error());
  return r->value_or(Json(nullptr));
}
Result<Json> answer(const Result<Json>& r) { return r; }
Result<Json> answer(const Result<std::optional<std::string>>& r) {
  if (!r) return fail(r.error());
  return opt_json(*r);
}
Result<Json> answer(const Status& s) {
  if (!s) return fail(s.error());
  return Json(nullptr);
}

// A read keyed by one id argument.
template <class Read>
dispatch::AsyncHandler by_id(const char* key, Read read) {
  return [key, read](Args a, CallContext) -> Task<Result<Json>> {
    std::string id = a.str(key);
    auto work = [id, read] { return answer(read(db::state_db_path(), id)); };
    co_return co_await on_blocking(std::move(work));
  };
}

// A read without arguments.
template <class Read>
dispatch::AsyncHandler plain(Read read) {
  return [read](Args, CallContext) -> Task<Result<Json>> {
    auto work = [read] { return answer(read(db::state_db_path())); };
    co_return co_await on_blocking(std::move(work));
  };
}

// A listing that also reads the books' titles under the library root.
template <class List>
dispatch::AsyncHandler with_titles(List list) {
  return [list](Args, CallContext) -> Task<Result<Json>> {
    auto work = [list]() -> Result<Json> {
      fs::path db = db::state_db_path();
      auto parent = db::parent_of(db);
      if (!parent) return fail(db::kNoParentDirectory);
      return answer(list(db, *parent));
    };
    co_return co_await on_blocking(std::move(work));
  };
}

// The run's row, with an end the engine could not write there laid over it; a database that
// cannot be read is told of in a sentence with what to do.
Result<std::optional<Json>> job_status(const fs::path& db, const std::string& job_id) {
  auto row = with_run_end(db::load_job_status(db, job_id), job_id, false);
  if (!row) return fail(db::state_db_problem(db, row.error()));
  return row;
}

// A run list without the runs whose end is known but not yet written into the database.
template <class List>
auto without_ended(List list) {
  return [list](const fs::path& db, const fs::path& root) -> Result<Json> {
    auto r = list(db, root);
    if (!r) return fail(r.error());
    return without_ended_runs(std::move(*r));
  };
}

}  // namespace

Result<Json> subscribe_with_sink(std::string job_id, StreamSink sink) {
  fs::path db = db::state_db_path();
  start_progress_stream(job_id, std::move(sink), state_db_deps(db, job_id, app_engine_check()));
  return Json(nullptr);
}

void register_tracking_commands(dispatch::CommandTable& t) {
  t.add_task("subscribe_progress", [](Args a, CallContext ctx) -> Task<Result<Json>> {
    std::string job_id = a.str("jobId");
    std::string channel_id = a.str("channel");
    if (!shell::valid_channel_id(channel_id)) a.wrong("channel", "invalid channel id");
    if (!ctx.shell) co_return fail("no window to send progress to");
    shell::Channel channel = ctx.shell->channel(channel_id);
    StreamSink sink{[channel](const Json& m) { return channel->send(m); }, [channel] { return channel->closed(); }};
    // Resolving the database path reads the environment and the user's folders.
    auto subscribe = [job_id, sink]() mutable { return subscribe_with_sink(std::move(job_id), std::move(sink)); };
    co_return co_await on_blocking(std::move(subscribe));
  });

  t.add_task("get_job_status", by_id("jobId", job_status));
  t.add_task("get_batch_progress", by_id("jobId", db::load_batch_for_job));
  t.add_task("get_glossary_chain_progress", by_id("jobId", db::load_glossary_chain));
  t.add_task("list_active_runs", with_titles(without_ended(db::list_running_jobs)));
  t.add_task("get_interrupted_jobs", with_titles(without_ended(db::list_interrupted_jobs)));
  t.add_task("get_finalized_batches", plain(db::list_unseen_finalized_batches));
  t.add_task("get_active_batch_job", plain(db::load_active_batch));
  t.add_task("get_active_glossary_chain", plain(db::load_active_glossary_chain));
  t.add_task("get_recent_job_id", plain(db::load_recent_job_id));
  t.add_task("mark_batch_seen", by_id("epubId", db::mark_batch_seen_row));
  t.add_task("dismiss_interrupted_job", by_id("jobId", db::dismiss_interrupted_row));
}

}  // namespace orvik::tracking
