#include "tracking/progress_stream.hpp"
#include "tracking/run_ends.hpp"

#include <memory>
#include <type_traits>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "common/panic.hpp"
#include "common/runtime.hpp"
#include "db/job_reads.hpp"

namespace orvik::tracking {

namespace {

std::atomic<std::size_t> g_live_streams{0};

class Stream : public std::enable_shared_from_this<Stream> {
 public:
  Stream(std::string job_id, StreamSink sink, StreamDeps deps)
      : job_id_(std::move(job_id)), sink_(std::move(sink)), deps_(std::move(deps)), timer_(Runtime::get().io()), retry_(Runtime::get().io()) {
    ++g_live_streams;
  }
  ~Stream() { --g_live_streams; }

  void wait() {
    timer_.expires_after(deps_.interval);
    timer_.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
      if (!ec) self->read();
    });
  }

 private:
  bool detached() const { return sink_.closed && sink_.closed(); }

  // Sends one record; false when the channel refused it or it could not be written out.
  bool offer(const Json& record) {
    try {
      return sink_.send(record);
    } catch (...) {
      return false;
    }
  }

  // Runs `work` on the blocking pool and `then` with its result back on the I/O context. A job that
  // dies ends the stream: nothing more is sent. While the pool's queue is full the job waits one
  // more interval.
  template <class Work, class Then>
  void off_thread(Work work, Then then) {
    auto job = [self = shared_from_this(), work, then]() mutable {
      std::optional<std::invoke_result_t<Work>> result;
      try {
        result.emplace(work());
      } catch (...) {
        log_current_exception();
        return;
      }
      boost::asio::post(Runtime::get().io(), [self, then = std::move(then), r = std::move(*result)]() mutable {
        then(std::move(r));
      });
    };
    if (Runtime::get().post_blocking(std::move(job))) return;
    retry_.expires_after(deps_.interval);
    retry_.async_wait([self = shared_from_this(), work = std::move(work), then = std::move(then)](
                          const boost::system::error_code& ec) mutable {
      if (!ec) self->off_thread(std::move(work), std::move(then));
    });
  }

  void read() {
    if (detached()) return;
    off_thread([read = deps_.read] { return read(); }, [self = shared_from_this()](RowRead r) { self->on_read(std::move(r)); });
  }

  void on_read(RowRead r) {
    switch (r.kind) {
      case RowRead::Failed:
        // Not a missing row: the row may well be there. Try again later.
        return wait();
      case RowRead::Missing:
        return on_empty();
      case RowRead::Row:
        return on_row(*r.row);
    }
  }

  void on_empty() {
    ++empty_polls_;
    bool held = false;
    try {
      held = deps_.engine_held && deps_.engine_held();
    } catch (...) {
      held = false;
    }
    if (!held) return verdict(EngineVerdict::NotStarted);
    if (empty_polls_ >= deps_.never_reported_after) return verdict(EngineVerdict::NeverReported);
    wait();
  }

  void on_row(const JobRow& row) {
    empty_polls_ = 0;
    RunStatus next = run_status_from_row(job_id_, row);
    if (!run_status_differs(last_sent_, next)) return wait();
    bool ending = ends_stream(next.status);
    if (!offer(to_json(next))) return;  // the page dropped the channel
    last_sent_ = std::move(next);
    if (!ending) wait();
  }

  void verdict(EngineVerdict v) {
    // The mark's outcome, whatever it is, never keeps the failed record from being sent; only a
    // row found running after all withdraws the verdict.
    off_thread(
        [mark = deps_.mark_cancelled]() -> bool {
          try {
            auto r = mark();
            return r.has_value() && r.value() == CancelMark::RowRunning;
          } catch (...) {
            log_current_exception();
            return false;
          }
        },
        [self = shared_from_this(), v](bool row_running) {
          if (row_running) {
            self->empty_polls_ = 0;
            return self->wait();
          }
          auto text = v == EngineVerdict::NotStarted ? kNotStartedText : kNeverReportedText;
          (void)self->offer(to_json(engine_did_not_start_status(self->job_id_, text)));
        });
  }

  std::string job_id_;
  StreamSink sink_;
  StreamDeps deps_;
  boost::asio::steady_timer timer_;
  boost::asio::steady_timer retry_;
  std::optional<RunStatus> last_sent_;
  std::uint32_t empty_polls_ = 0;
};

}  // namespace

bool ends_stream(const std::optional<std::string>& status) {
  if (!status) return false;
  return *status == "complete" || *status == "failed" || *status == "cancelled" || *status == "interrupted";
}

RowRead read_job_row(const std::filesystem::path& db, const std::string& job_id) {
  // An end the engine could not write there answers for the row.
  auto r = with_run_end(db::load_job_row(db, job_id), job_id, true);
  if (r && *r) return RowRead{RowRead::Row, job_row_from_json(**r)};
  if (r) return RowRead{RowRead::Missing, std::nullopt};
  // The read failed: only a database that confirms there is no job table (or no file at all)
  // makes it a missing row.
  auto table = job_table_present(db);
  if (table && !*table) return RowRead{RowRead::Missing, std::nullopt};
  return RowRead{RowRead::Failed, std::nullopt};
}

StreamDeps state_db_deps(const std::filesystem::path& db, const std::string& job_id, EngineCheck engine_held) {
  StreamDeps d;
  d.read = [db, job_id] { return read_job_row(db, job_id); };
  d.mark_cancelled = [db, job_id] { return mark_job_cancelled_unless_running(db, job_id); };
  d.engine_held = std::move(engine_held);
  return d;
}

void start_progress_stream(std::string job_id, StreamSink sink, StreamDeps deps) {
  auto s = std::make_shared<Stream>(std::move(job_id), std::move(sink), std::move(deps));
  boost::asio::post(Runtime::get().io(), [s] { s->wait(); });
}

std::size_t live_progress_streams() { return g_live_streams.load(); }

}  // namespace orvik::tracking
