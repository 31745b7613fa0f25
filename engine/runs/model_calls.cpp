// A run's model calls: each request goes through the one retry loop (`chat_with_retries`), and
// the run's frame does its part around every try: it waits for a request slot, writes the try to
// the book's model log, adds it to the run's spending, keeps the rate-limit readouts the progress
// screen shows, and shows on the row the wait before a retry.
#include <fmt/format.h>

#include <regex>
#include <type_traits>

#include "chat_json.hpp"

#include "runs/frame.hpp"

namespace orvik::engine::runs {

namespace {

// What a provider sends back can quote the request, its headers included: the key the request
// carried and anything of the form of a bearer token or a secret key are taken out before the
// text reaches the book's model log.
std::string redact_for_log(std::string text, const std::string& key) {
  if (key.size() >= 8)
    for (std::size_t p; (p = text.find(key)) != std::string::npos;) text.replace(p, key.size(), "<API-KEY>");
  static const std::regex bearer(R"((Bearer\s+)[A-Za-z0-9._~+/=-]{8,})", std::regex::icase);
  static const std::regex secret(R"(\b(sk|pk|rk)-[A-Za-z0-9_-]{8,})");
  text = std::regex_replace(text, bearer, "$1<API-KEY>");
  return std::regex_replace(text, secret, "<API-KEY>");
}

// Ends one call's retry wait, also when a cancel cuts the sleep short; the row stops showing the
// wait once no call sleeps any more.
struct RetryWait {
  RunFrame& f;
  explicit RetryWait(RunFrame& frame) : f(frame) {}
  RetryWait(const RetryWait&) = delete;
  RetryWait& operator=(const RetryWait&) = delete;
  ~RetryWait() {
    std::lock_guard lk(f.mu);
    if (--f.rl.calls_waiting > 0) return;
    f.rl.calls_waiting = 0;
    f.rl.waiting_until.reset();
    f.rl.waiting_seconds.reset();
    f.rl.last_event_at = now();
    f.write_rate_limit_locked();
  }
};

// One model call in the run's frame.
struct FramedCall {
  RunFrame& f;
  const Endpoint& ep;
  const ChatRequest& req;
  const std::string& caller;
  bool glossary;

  // A try goes out when the run may go on, once a request slot is free.
  void send(int) {
    f.check_stop();
    if (f.request_slots) f.request_slots->acquire();
    std::lock_guard lk(f.mu);
    ++f.rl.requests_sent;
  }

  // After a try: its slot is given back; a cancel or shutdown ends the run's call; otherwise the
  // try is recorded and the readouts follow its outcome.
  void answered(const ChatResult& r) {
    if (f.request_slots) f.request_slots->release();
    if (shutting_down() || r.aborted) throw Stopped{};
    const double cost = cost_of(ep.model_id, r, f.batch_mode);
    // The try in the book's model log first, with whose call it was and what it cost, so a run
    // resumed after its engine died counts every call (the row is written a moment later than
    // the log). The line is put together before any lock is taken.
    if (!f.book_dir.empty()) {
      const std::string line = log_line(r, cost);
      std::lock_guard lk(f.exchange_log_mu);
      (void)f.exchange_log.append(f.book_dir / "exchange_log.jsonl", line);
    }
    std::lock_guard lk(f.mu);
    record_locked(r, cost);
    ++f.rl.requests_answered;  // any reply, error or not, is an answer
    readouts_locked(r);
  }

  // The model log's line of a try (members in this order; those in brackets when they apply):
  // ts, caller, attempt, outcome, model, seconds, max_tokens, prompt_tokens, completion_tokens,
  // reasoning_tokens, answer_chars, [finish_reason], [error, [status]], job_id, cost_usd,
  // [glossary], [charged_usd].
  std::string log_line(const ChatResult& r, double cost) const {
    std::string line;
    line.reserve(384 + caller.size() + ep.model_id.size() + r.finish_reason.size() + r.error.size());
    auto key = [&](const char* name) {
      line += line.empty() ? "{\"" : ",\"";
      line += name;
      line += "\":";
    };
    auto text = [&](const char* name, std::string_view v) {
      key(name);
      append_json_string(line, v);
    };
    auto number = [&](const char* name, auto v) {
      key(name);
      if constexpr (std::is_floating_point_v<decltype(v)>) append_json_number(line, static_cast<double>(v));
      else append_json_number(line, static_cast<std::int64_t>(v));
    };
    number("ts", now());
    text("caller", caller);
    number("attempt", r.tries);
    text("outcome", r.ok ? "answered" : "error");
    text("model", ep.model_id);
    number("seconds", r.seconds);
    number("max_tokens", req.max_tokens.value_or(ep.max_tokens));
    number("prompt_tokens", r.prompt_tokens);
    number("completion_tokens", r.completion_tokens);
    number("reasoning_tokens", r.reasoning_tokens);
    number("answer_chars", r.content.size());
    if (!r.finish_reason.empty()) text("finish_reason", r.finish_reason);
    if (!r.ok) {
      text("error", redact_for_log(r.error, ep.api_key));
      if (r.http_status) number("status", r.http_status);
    }
    text("job_id", f.job_id);
    number("cost_usd", cost);
    if (glossary) {
      key("glossary");
      line += "true";
    }
    if (r.ok && r.charged_usd) number("charged_usd", *r.charged_usd);
    line += "}\n";
    return line;
  }

  // The try in the run's spending, and in what the provider's health shows.
  void record_locked(const ChatResult& r, double cost) {
    auto& u = f.spent.usage[ep.model_id];
    u.prompt += r.prompt_tokens;
    u.completion += r.completion_tokens;
    u.reasoning += r.reasoning_tokens;
    u.requests += 1;
    u.cost += cost;
    if (glossary) f.spent.glossary += cost;
    if (r.ok) {
      ++f.spent.answered_calls;
      if (r.charged_usd) f.spent.charged += *r.charged_usd;
      else f.spent.all_charged = false;
    }
    f.write_usage_locked();

    std::string health = r.ok ? "ok"
                         : r.http_status == 429 ? "rate_limited"
                         : (r.http_status == 503 || r.http_status == 529) ? "overloaded"
                         : "error";
    f.provider_health = Json{{"state", health}, {"code", r.http_status ? Json(r.http_status) : Json()}, {"checked_at", now()}};
  }

  // The rate-limit readouts: an answer ends a run of failures; a failure is counted by its kind,
  // and an answer that broke off after its headers counts as no answer at all.
  void readouts_locked(const ChatResult& r) {
    if (r.ok) {
      if (f.rl.consecutive_failures != 0) {
        f.rl.consecutive_failures = 0;
        f.write_rate_limit_locked();
      }
      return;
    }
    const long status = r.broken_off ? 0 : r.http_status;
    f.rl.last_status = status ? std::optional<long>(status) : std::nullopt;
    f.rl.last_error = call_error_code(status, r.error);
    f.rl.last_event_at = now();
    ++f.rl.consecutive_failures;
    if (r.http_status == 429) ++f.rl.hits_429;
    else if (r.http_status >= 500) ++f.rl.server_errors;
    else if (status == 0) ++f.rl.network_errors;
  }

  // The wait before the next try, shown on the row until the last waiting call wakes (the row
  // shows the wait that ends last). A cancel or shutdown cuts it short with Stopped.
  bool wait(const ChatResult& r, const RetryStep& step) {
    const bool rate = r.http_status == 429;
    {
      std::lock_guard lk(f.mu);
      ++f.rl.retries;
      ++(rate ? f.rl.rate_limit_waits : f.rl.provider_retry_waits);
      f.rl.retry_after_s = r.retry_after_s;
      if (!f.rl.waiting_until || now() + step.wait_s >= *f.rl.waiting_until) {
        f.rl.waiting_until = now() + step.wait_s;
        f.rl.waiting_seconds = step.wait_s;
        f.rl.waiting_is_rate_limit = rate;
      }
      ++f.rl.calls_waiting;
      f.write_rate_limit_locked();
    }
    f.rec.flush();
    elog(fmt::format("[run {}] {} call failed ({}), retry {} in {:.1f}s", f.job_id, caller, r.error, r.tries, step.wait_s));
    RetryWait waking(f);
    f.sleep_for(step.wait_s);
    return true;
  }

  // The call was given up: counted, and the row written.
  void given_up() {
    {
      std::lock_guard lk(f.mu);
      ++f.rl.calls_failed;
      f.write_rate_limit_locked();
    }
    f.rec.flush_if_dirty();
  }
};

}  // namespace

ChatResult call_model(RunFrame& f, const Endpoint& ep, const ChatRequest& req, const std::string& caller, bool glossary) {
  FramedCall call{f, ep, req, caller, glossary};
  TryHooks hooks;
  hooks.before = [&](int attempt) { call.send(attempt); };
  hooks.after = [&](const ChatResult& r) { call.answered(r); };
  hooks.wait = [&](const ChatResult& r, const RetryStep& step) { return call.wait(r, step); };
  ChatResult r = chat_with_retries(ep, req, &f.ctl.cancel, hooks);
  if (!r.ok) call.given_up();
  return r;
}

Json ask_json(RunFrame& f, const Endpoint& ep, const std::string& task, const std::string& instructions,
              const std::string& text, const std::string& caller, bool glossary) {
  ChatRequest req;
  req.messages = {{"system", "TASK: " + task + "\n" + instructions + "\nAnswer with one JSON object and nothing else."},
                  {"user", text}};
  req.json_answer = true;
  ChatResult r = call_model(f, ep, req, caller, glossary);
  if (!r.ok)
    throw RunFailure{r.tries > 1 ? fmt::format("The {} model call failed after {} tries: {}", task, r.tries, r.error)
                                 : fmt::format("The {} model call failed: {}", task, r.error),
                     r.http_status == 429 ? "error.rateLimit" : "", false, r.pause};
  // The JSON object in the answer, also when it is wrapped in a code fence or a sentence.
  auto a = r.content.find('{');
  auto b = r.content.rfind('}');
  if (a == std::string::npos || b == std::string::npos || b < a) return Json::object();
  auto j = parse_lenient(r.content.substr(a, b - a + 1));
  return j && j->is_object() ? *j : Json::object();
}

}  // namespace orvik::engine::runs
