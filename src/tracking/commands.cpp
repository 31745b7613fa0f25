// The run-tracking commands: the progress subscription, and the reads and marks the page makes on
// request. Each database call runs as one job on the blocking pool with its own copies of the path
// and the argument; its error text is the command's error.
#include "tracking/commands.hpp"

#include <filesystem>

#include "common/panic.hpp"
#include "common/runtime.hpp"
#include "db/batch_reads.hpp"
#include "db/job_reads.hpp"
#include "db/locations.hpp"
#include "db/run_lists.hpp"
#include "db/writes.hpp"
#include "shell/bridge.hpp"
#include "shell/shell.hpp"
#include "tracking/engine_check.hpp"
#include "tracking/progress_stream.hpp"

namespace orvik::tracking {
namespace fs = std::filesystem;
using app::Args;
using app::CallContext;
using app::RunMode;

namespace {

template <class F>
Result<Json> on_blocking_pool(F fn) {
  return wait_blocking(std::move(fn));
}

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
app::Handler by_id(const char* key, Read read) {
  return [key, read](const Args& a, CallContext&) -> Result<Json> {
    std::string id = a.str(key);
    fs::path db = db::state_db_path();
    return on_blocking_pool([db, id, read] { return answer(read(db, id)); });
  };
}

// A read without arguments.
template <class Read>
app::Handler plain(Read read) {
  return [read](const Args&, CallContext&) -> Result<Json> {
    fs::path db = db::state_db_path();
    return on_blocking_pool([db, read] { return answer(read(db)); });
  };
}

// A listing that also reads the books' titles under the library root.
template <class List>
app::Handler with_titles(List list) {
  return [list](const Args&, CallContext&) -> Result<Json> {
    fs::path db = db::state_db_path();
    auto parent = db::parent_of(db);
    if (!parent) return fail(db::kNoParentDirectory);
    fs::path root = *parent;
    return on_blocking_pool([db, root, list] { return answer(list(db, root)); });
  };
}

}  // namespace

Result<Json> subscribe_with_sink(std::string job_id, StreamSink sink) {
  fs::path db = db::state_db_path();
  start_progress_stream(job_id, std::move(sink), state_db_deps(db, job_id, app_engine_check()));
  return Json(nullptr);
}

void register_tracking_commands(app::CommandTable& t) {
  t.add("subscribe_progress", RunMode::Task, [](const Args& a, CallContext& ctx) -> Result<Json> {
    std::string job_id = a.str("jobId");
    std::string channel_id = a.str("channel");
    if (!shell::valid_channel_id(channel_id)) a.wrong("channel", "invalid channel id");
    if (!ctx.shell) return fail("no window to send progress to");
    shell::Channel channel = ctx.shell->channel(channel_id);
    StreamSink sink{[channel](const Json& m) { return channel->send(m); }, [channel] { return channel->closed(); }};
    return subscribe_with_sink(std::move(job_id), std::move(sink));
  });

  t.add("get_job_status", RunMode::Task, by_id("jobId", db::load_job_status));
  t.add("get_batch_progress", RunMode::Task, by_id("jobId", db::load_batch_for_job));
  t.add("get_glossary_chain_progress", RunMode::Task, by_id("jobId", db::load_glossary_chain));
  t.add("list_active_runs", RunMode::Task, with_titles(db::list_running_jobs));
  t.add("get_interrupted_jobs", RunMode::Task, with_titles(db::list_interrupted_jobs));
  t.add("get_finalized_batches", RunMode::Task, plain(db::list_unseen_finalized_batches));
  t.add("get_active_batch_job", RunMode::Task, plain(db::load_active_batch));
  t.add("get_active_glossary_chain", RunMode::Task, plain(db::load_active_glossary_chain));
  t.add("get_recent_job_id", RunMode::Task, plain(db::load_recent_job_id));
  t.add("mark_batch_seen", RunMode::Task, by_id("epubId", db::mark_batch_seen_row));
  t.add("dismiss_interrupted_job", RunMode::Task, by_id("jobId", db::dismiss_interrupted_row));
}

}  // namespace orvik::tracking
