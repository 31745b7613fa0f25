/*
 * Resolves a model id to an endpoint from the catalogue and the environment, then sends chat
 * requests to it over libcurl and reads the replies. chat_with_retries drives chat_once, and
 * next_retry decides from each failed result whether another try follows and after what wait.
 * During a call the libcurl callbacks fill one CallState, from which chat_once builds the
 * ChatResult, whether the answer was streamed or whole. The token counts in that result feed
 * billed_tokens and cost_of. The global HTTP setup must come before the first handle, which
 * chat_once ensures itself.
 */
#include "llm.hpp"

#include "chat_json.hpp"
#include "common/catalogue.hpp"
#include "common/curl_api.hpp"
#include "db/details.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <fmt/format.h>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

namespace orvik::engine {

namespace {

// An unset variable and an empty one look the same to callers.
std::string env_or(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string trim(const std::string& s) {
  auto a = s.find_first_not_of(" \t\r\n");
  if (a == std::string::npos) return {};
  auto b = s.find_last_not_of(" \t\r\n");
  return s.substr(a, b - a + 1);
}

// Text that is not all digits counts as unset, so a sign or a decimal point gives nullopt and the
// caller's default applies. A number outside the range is moved to the nearer bound instead: "5"
// with the range 30 to 7200 gives 30.
std::optional<long> env_number(const char* name, long lo, long hi) {
  std::string t = trim(env_or(name));
  if (t.empty() || t.size() > 10) return std::nullopt;
  for (char c : t)
    if (c < '0' || c > '9') return std::nullopt;
  long v = std::stol(t);
  return std::clamp(v, lo, hi);
}

// ORVIK_TEST_TIME_SCALE: a factor in (0, 1], honoured only for an endpoint on this machine over
// plain http, so that tests see timeouts and retry schedules in a fraction of their real time.
double test_time_scale(const std::string& base_url) {
  std::string t = trim(env_or("ORVIK_TEST_TIME_SCALE"));
  if (t.empty() || !is_loopback_http_url(base_url)) return 1.0;
  char* end = nullptr;
  double v = std::strtod(t.c_str(), &end);
  // Trailing text after the number voids it, and the negated comparison also turns away NaN, which
  // a plain v <= 0.0 would let through.
  if (end == t.c_str() || *end != '\0' || !(v > 0.0) || v > 1.0) return 1.0;
  return v;
}

}  // namespace

void prepare_http() {
  static std::once_flag once;
  std::call_once(once, [] { curl_api().global_init(CURL_GLOBAL_DEFAULT); });
}

bool is_loopback_http_url(const std::string& url) {
  std::string u = lower(url);
  if (!u.starts_with("http://")) return false;
  std::string rest = u.substr(7);
  std::string host;
  if (rest.starts_with("[")) {
    auto close = rest.find(']');
    if (close == std::string::npos) return false;
    host = rest.substr(0, close + 1);
    rest = rest.substr(close + 1);
  } else {
    auto end = rest.find_first_of(":/?#");
    host = rest.substr(0, end);
    rest = end == std::string::npos ? "" : rest.substr(end);
  }
  if (!(rest.empty() || rest[0] == ':' || rest[0] == '/')) return false;
  if (host.find('@') != std::string::npos) return false;
  if (host == "localhost" || host == "[::1]") return true;
  // 127.0.0.0/8 written as a dotted quad.
  int parts = 0;
  std::size_t pos = 0;
  std::string first;
  // The bound is inclusive so that a trailing dot yields one more, empty part and is refused.
  // "127.1" ends with two parts and fails the count of four below.
  while (pos <= host.size()) {
    auto dot = host.find('.', pos);
    std::string p = host.substr(pos, dot == std::string::npos ? std::string::npos : dot - pos);
    // The order matters: std::stoi throws on text without digits, so the length and digit checks
    // must come before it.
    if (p.empty() || p.size() > 3 || !std::all_of(p.begin(), p.end(), ::isdigit) || std::stoi(p) > 255) return false;
    if (parts == 0) first = p;
    ++parts;
    if (dot == std::string::npos) break;
    pos = dot + 1;
  }
  return parts == 4 && first == "127";
}

std::optional<std::string> test_base_override() {
  std::string v = trim(env_or("ORVIK_TEST_MODEL_BASE_URL"));
  if (v.empty() || !is_loopback_http_url(v)) return std::nullopt;
  while (v.ends_with('/')) v.pop_back();
  return v;
}

std::string provider_of(const std::string& model_id) { return db::provider_of_model(model_id); }

Result<Endpoint> resolve_endpoint(const std::string& model_id) {
  Endpoint ep;
  ep.model_id = model_id;
  const catalogue::Provider* provider = catalogue::route(model_id);
  ep.provider = provider ? provider->family : provider_of(model_id);
  std::string id = trim(model_id);
  // The application tells why no key reached us when its key store could not be read.
  std::string store_problem = trim(env_or("ORVIK_KEY_STORE_PROBLEM"));
  // A store problem is reported only where a needed value turns out to be missing; with the value
  // present the run goes ahead.
  auto unreadable_store = [&] {
    return fail(fmt::format("Your saved keys and endpoint settings could not be read, so this run has none: {}",
                            store_problem));
  };
  if (provider && provider->own_endpoint) {
    std::string base = trim(env_or("ORVIK_CUSTOM_BASE_URL"));
    if (base.empty() && !store_problem.empty()) return unreadable_store();
    if (base.empty()) return fail("The custom endpoint is not set up: add its address in Settings.");
    while (base.ends_with('/')) base.pop_back();
    // Drops the 17 characters of "/chat/completions" from a full address, because chat_once
    // appends that path itself.
    if (base.ends_with("/chat/completions")) base.resize(base.size() - 17);
    ep.base_url = base;
    ep.api_key = trim(env_or(provider->key_env.c_str()));
    // "custom/a/b" gives "a/b": only the first segment goes. Without a slash, npos + 1 wraps to 0
    // and the whole id is kept.
    ep.model_name = id.substr(id.find('/') + 1);
    // Any mode but "cloud" counts as local, an unset one included. The choice sets the defaults
    // below: a local model gets a longer timeout, one call at a time, smaller batches of blocks
    // and a lower answer limit.
    ep.local = trim(env_or("ORVIK_CUSTOM_MODE")) != "cloud";
    ep.timeout_s = static_cast<int>(env_number("ORVIK_CUSTOM_TIMEOUT_S", 30, 7200).value_or(ep.local ? 1800 : 600));
    ep.parallel = static_cast<int>(env_number("ORVIK_CUSTOM_PARALLEL", 1, 8).value_or(ep.local ? 1 : 6));
    ep.max_blocks = static_cast<int>(env_number("ORVIK_CUSTOM_MAX_BLOCKS", 4, 32).value_or(ep.local ? 16 : 32));
    ep.retries = static_cast<int>(env_number("ORVIK_CUSTOM_RETRIES", 0, 3).value_or(3));
    // The -1 for an unset value tells next_retry to use its built-in schedule; an explicit 0 is a
    // setting of its own and means no minimum wait.
    ep.min_wait_s = static_cast<int>(env_number("ORVIK_CUSTOM_MIN_WAIT_S", 0, 300).value_or(-1));
    ep.stream = trim(env_or("ORVIK_CUSTOM_STREAM")) == "on";
    ep.max_tokens = static_cast<int>(env_number("ORVIK_CUSTOM_MAX_TOKENS", 4000, 128000).value_or(ep.local ? 8000 : 12000));
    std::string r = trim(env_or("ORVIK_CUSTOM_REASONING"));
    // Any other word leaves the field empty. "none" is stored, yet request_body sends no
    // reasoning_effort for it either.
    if (r == "none" || r == "low" || r == "medium" || r == "high") ep.reasoning = r;
    ep.time_scale = test_time_scale(ep.base_url);
    return ep;
  }
  if (!provider) return fail(fmt::format("Unknown model: {}", model_id));
  ep.base_url = provider->api_base + provider->chat_path;
  ep.api_key = trim(env_or(provider->key_env.c_str()));
  ep.model_name = provider->strip_prefix && id.find('/') != std::string::npos ? id.substr(id.find('/') + 1) : id;
  ep.min_wait_s = -1;
  // The test address is looked at before the key, so a run against it needs no key. Without it, an
  // empty key ends the resolution here instead of in a refused call.
  if (auto o = test_base_override()) {
    ep.base_url = *o;
    ep.time_scale = test_time_scale(ep.base_url);
  } else if (ep.api_key.empty()) {
    if (!store_problem.empty()) return unreadable_store();
    return fail(fmt::format("No API key for {} is set. Add it in Settings.", ep.provider));
  }
  return ep;
}

namespace {

// Lives on chat_once's stack for a single transfer; the callbacks reach it through their user-data
// pointer. The raw body is kept for streams too, since the message of an HTTP error is read from
// it.
struct CallState {
  std::string body;
  std::string headers_retry_after;
  const std::atomic<bool>* abort = nullptr;
  bool stream = false;
  std::string sse_buf;
  std::string content;
  std::string finish_reason;
  Json usage;
};

// Handles one line of an event stream. Lines without "data:", the closing "[DONE]" and data that
// does not parse to an object are passed over, so one odd line does not end the answer.
void take_sse_line(CallState& st, const std::string& line) {
  if (!line.starts_with("data:")) return;
  std::string data = trim(line.substr(5));
  if (data.empty() || data == "[DONE]") return;
  auto j = parse_lenient(data);
  if (!j || !j->is_object()) return;
  // Usage is read before the choices are checked, because the chunk that reports it under
  // include_usage carries an empty choices array.
  if (j->contains("usage") && (*j)["usage"].is_object()) st.usage = (*j)["usage"];
  if (!j->contains("choices") || !(*j)["choices"].is_array() || (*j)["choices"].empty()) return;
  const Json& c = (*j)["choices"][0];
  if (c.contains("delta") && c["delta"].is_object() && c["delta"].contains("content") && c["delta"]["content"].is_string())
    st.content += c["delta"]["content"].get<std::string>();
  if (c.contains("finish_reason") && c["finish_reason"].is_string()) st.finish_reason = c["finish_reason"].get<std::string>();
}

size_t on_body(char* ptr, size_t size, size_t nmemb, void* ud) {
  auto* st = static_cast<CallState*>(ud);
  size_t n = size * nmemb;
  // Bodies are capped at 64 MiB. Returning a count other than n makes libcurl stop with a write
  // error, which chat_once reports as a broken-off exchange.
  if (st->body.size() + n > (64u << 20)) return 0;
  st->body.append(ptr, n);
  if (st->stream) {
    st->sse_buf.append(ptr, n);
    std::size_t nl;
    // A network chunk may end in the middle of a line, so only finished lines are taken and the
    // remainder waits in sse_buf for the next chunk.
    while ((nl = st->sse_buf.find('\n')) != std::string::npos) {
      std::string line = st->sse_buf.substr(0, nl);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      st->sse_buf.erase(0, nl + 1);
      take_sse_line(*st, line);
    }
  }
  return n;
}

size_t on_header(char* ptr, size_t size, size_t nmemb, void* ud) {
  auto* st = static_cast<CallState*>(ud);
  std::string h(ptr, size * nmemb);
  // Header names are case-insensitive, hence the lowered copy for the comparison; the value is cut
  // from the original after the 12 characters of the name and colon.
  if (lower(h).starts_with("retry-after:")) st->headers_retry_after = trim(h.substr(12));
  return size * nmemb;
}

// A nonzero return makes libcurl end the transfer with CURLE_ABORTED_BY_CALLBACK, which chat_once
// tells apart from a network failure.
int on_progress(void* ud, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* st = static_cast<CallState*>(ud);
  return st->abort && st->abort->load() ? 1 : 0;
}

// The request's JSON text, members in this order: model, messages, temperature, the answer limit,
// reasoning_effort, stream and stream_options.
std::string request_body(const Endpoint& ep, const ChatRequest& req) {
  // An estimate to spare reallocations, not a limit: escaping may make the text longer and the
  // string then grows as usual.
  std::size_t size = 256 + ep.model_name.size();
  for (const auto& m : req.messages) size += m.role.size() + m.content.size() + 32;
  std::string out;
  out.reserve(size);
  out += "{\"model\":";
  append_json_string(out, ep.model_name);
  out += ",\"messages\":[";
  for (std::size_t i = 0; i < req.messages.size(); ++i) {
    if (i) out.push_back(',');
    out += "{\"role\":";
    append_json_string(out, req.messages[i].role);
    out += ",\"content\":";
    append_json_string(out, req.messages[i].content);
    out.push_back('}');
  }
  out.push_back(']');
  if (req.temperature) {
    out += ",\"temperature\":";
    append_json_number(out, *req.temperature);
  }
  // OpenAI's newer models take the answer limit only under its newer name.
  out += ep.provider == "openai" ? ",\"max_completion_tokens\":" : ",\"max_tokens\":";
  // A limit in the request wins over the endpoint's.
  append_json_number(out, static_cast<std::int64_t>(req.max_tokens.value_or(ep.max_tokens)));
  if (ep.reasoning && *ep.reasoning != "none") {
    out += ",\"reasoning_effort\":";
    append_json_string(out, *ep.reasoning);
  }
  if (ep.stream) out += ",\"stream\":true,\"stream_options\":{\"include_usage\":true}";
  out.push_back('}');
  return out;
}

// The key is replaced before the text is cut to 300 bytes; the other way round, a key lying across
// the cut would leave its first part unrecognised in the message.
std::string scrub(std::string text, const std::string& key) {
  if (!key.empty())
    for (std::size_t p; (p = text.find(key)) != std::string::npos;) text.replace(p, key.size(), "[redacted]");
  if (text.size() > 300) text = text.substr(0, 300) + "…";
  return text;
}

}  // namespace

ChatResult chat_once(const Endpoint& ep, const ChatRequest& req, const std::atomic<bool>* abort) {
  prepare_http();
  ChatResult r;
  r.started_at = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  const std::string payload = request_body(ep, req);

  // One handle per thread, so connections to the service are kept and reused.
  thread_local std::unique_ptr<CURL, void (*)(CURL*)> handle(nullptr, curl_api().easy_cleanup);
  if (!handle) handle.reset(curl_api().easy_init());
  CURL* h = handle.get();
  if (!h) {
    r.error = "cannot start an HTTP call";
    return r;
  }
  // Clears the options of the previous call, among them the pointers to its finished CallState,
  // while the handle keeps its open connections.
  curl_api().easy_reset(h);
  CallState st;
  st.abort = abort;
  st.stream = ep.stream;
  std::string url = ep.base_url + "/chat/completions";
  curl_slist* hdrs = nullptr;
  hdrs = curl_api().slist_append(hdrs, "Content-Type: application/json");
  std::string auth;
  if (!ep.api_key.empty()) {
    auth = "Authorization: Bearer " + ep.api_key;
    hdrs = curl_api().slist_append(hdrs, auth.c_str());
  }
  curl_api().easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_api().easy_setopt(h, CURLOPT_HTTPHEADER, hdrs);
  // libcurl does not copy these bytes, so payload has to stay alive and unchanged until
  // easy_perform returns.
  curl_api().easy_setopt(h, CURLOPT_POSTFIELDS, payload.c_str());
  curl_api().easy_setopt(h, CURLOPT_POSTFIELDSIZE, static_cast<long>(payload.size()));
  curl_api().easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
  curl_api().easy_setopt(h, CURLOPT_WRITEDATA, &st);
  curl_api().easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
  curl_api().easy_setopt(h, CURLOPT_HEADERDATA, &st);
  // Progress reporting is off by default, and with it off on_progress would not be called and an
  // abort would go unnoticed.
  curl_api().easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_api().easy_setopt(h, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_api().easy_setopt(h, CURLOPT_XFERINFODATA, &st);
  // Covers the whole transfer, a stream included. A timeout of 600 s at scale 0.01 gives 6000 ms;
  // the floor of 1 matters because libcurl reads 0 as no timeout.
  curl_api().easy_setopt(h, CURLOPT_TIMEOUT_MS,
                        std::max(1L, static_cast<long>(std::lround(ep.timeout_s * 1000.0 * ep.time_scale))));
  curl_api().easy_setopt(h, CURLOPT_CONNECTTIMEOUT, 20L);
  // Keeps libcurl from using signals for its timeouts, which is required when several threads make
  // calls.
  curl_api().easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_api().easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  // A redirect is not followed: a 3xx answer comes back as an HTTP error below, and
  // temporary_failure does not count it as worth a retry.
  curl_api().easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_api().easy_setopt(h, CURLOPT_USERAGENT, "orvik-sidecar");
  auto t0 = std::chrono::steady_clock::now();
  CURLcode rc = curl_api().easy_perform(h);
  r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  curl_api().easy_getinfo(h, CURLINFO_RESPONSE_CODE, &r.http_status);
  // The header list must outlive easy_perform, so it is freed only here, before the first of the
  // returns that follow.
  curl_api().slist_free_all(hdrs);

  if (!st.headers_retry_after.empty()) {
    // Retry-After may also be an HTTP date. std::stod throws on one, and retry_after_s then stays
    // empty, so the normal schedule applies.
    try {
      r.retry_after_s = std::stod(st.headers_retry_after);
    } catch (...) {
    }
  }
  if (rc != CURLE_OK) {
    r.aborted = rc == CURLE_ABORTED_BY_CALLBACK;
    r.broken_off = !r.aborted;
    r.error = r.aborted ? "aborted" : std::string(curl_api().easy_strerror(rc));
    if (rc == CURLE_PARTIAL_FILE && ep.stream && !st.content.empty()) {
      // A stream that broke off: whatever came is handed on as a cut-off answer.
      r.ok = true;
      r.content = st.content;
      r.finish_reason = "length";
    }
    return r;
  }
  if (r.http_status < 200 || r.http_status >= 300) {
    std::string msg;
    if (auto j = parse_lenient(st.body); j && j->is_object() && j->contains("error")) {
      const Json& e = (*j)["error"];
      if (e.is_object() && e.contains("message") && e["message"].is_string()) msg = e["message"].get<std::string>();
      else if (e.is_string()) msg = e.get<std::string>();
    }
    r.error = fmt::format("HTTP {}{}", r.http_status, msg.empty() ? "" : ": " + scrub(msg, ep.api_key));
    return r;
  }
  Json usage;
  if (ep.stream) {
    // The last line may arrive without a newline and would still sit in the buffer, so it is taken
    // here.
    if (!st.sse_buf.empty()) take_sse_line(st, st.sse_buf);
    r.content = st.content;
    r.finish_reason = st.finish_reason;
    usage = st.usage;
  } else {
    auto reply = read_chat_reply(st.body);
    if (!reply) {
      // With status 200 and broken_off unset this is no temporary failure, so an unreadable reply
      // is not requested again.
      r.error = "the answer is not a chat-completions reply";
      return r;
    }
    r.content = std::move(reply->content);
    r.finish_reason = std::move(reply->finish_reason);
    usage = std::move(reply->usage);
  }
  if (usage.is_object()) {
    r.prompt_tokens = json_i64(usage.value("prompt_tokens", Json())).value_or(0);
    r.completion_tokens = json_i64(usage.value("completion_tokens", Json())).value_or(0);
    if (usage.contains("completion_tokens_details") && usage["completion_tokens_details"].is_object())
      r.reasoning_tokens = json_i64(usage["completion_tokens_details"].value("reasoning_tokens", Json())).value_or(0);
    // Cached input, as the dialect reports it (prompt_tokens_details.cached_tokens), or as
    // DeepSeek does (prompt_cache_hit_tokens); input written to a cache as Anthropic reports it.
    if (usage.contains("prompt_tokens_details") && usage["prompt_tokens_details"].is_object())
      r.cache_read_tokens = json_i64(usage["prompt_tokens_details"].value("cached_tokens", Json())).value_or(0);
    if (r.cache_read_tokens == 0) r.cache_read_tokens = json_i64(usage.value("prompt_cache_hit_tokens", Json())).value_or(0);
    r.cache_write_tokens = json_i64(usage.value("cache_creation_input_tokens", Json())).value_or(0);
    if (usage.contains("cost") && usage["cost"].is_number() && usage["cost"].get<double>() >= 0)
      r.charged_usd = usage["cost"].get<double>();
  }
  r.ok = true;
  return r;
}

// Status 0 covers a call that got no answer as well as one that could not start for want of a
// handle.
bool temporary_failure(const ChatResult& r) {
  if (r.ok || r.aborted) return false;
  return r.broken_off || r.http_status == 0 || r.http_status == 408 || r.http_status == 429 || r.http_status >= 500;
}

RetryStep next_retry(const Endpoint& ep, const ChatResult& r, int tries, int rate_limited, int other_failures) {
  constexpr int kMaxRateLimitedTries = 12;
  if (!temporary_failure(r) || ep.retries <= 0) return {};
  const bool rate = r.http_status == 429;
  // The two counters include the failure just seen. With retries 3, the first three other failures
  // lead to a new try and the fourth gives up.
  if (rate ? rate_limited >= kMaxRateLimitedTries : other_failures > ep.retries) return {};
  static const double schedule[] = {10, 30, 60};
  const int step = std::clamp(tries, 1, 3);
  // The step stops growing at the third try: a min_wait_s of 20 gives 20, 40, 60 and then 60 s
  // again.
  double base = ep.min_wait_s >= 0 ? static_cast<double>(ep.min_wait_s) * step : schedule[step - 1];
  if (rate && ep.min_wait_s < 0 && r.retry_after_s) base = 0;  // the service says how long
  // The longer of the two waits wins, capped at 600 s before scaling. A first try answered 503
  // with Retry-After 90 waits 90 s instead of 10; a 429 with Retry-After 5 waits 5 s on the
  // built-in schedule's endpoint.
  double wait = std::min(std::max(base, r.retry_after_s.value_or(0.0)), 600.0) * ep.time_scale;
  // The small floor keeps a zero wait from turning into a tight loop of requests.
  return {true, wait > 0 ? wait : 0.05};
}

// The after hook sees each try's result, failed ones included, before the loop decides on it.
// Without a wait hook the next try follows at once.
ChatResult chat_with_retries(const Endpoint& ep, const ChatRequest& req, const std::atomic<bool>* abort,
                             const TryHooks& hooks) {
  int rate_limited = 0, other_failures = 0;
  for (int tries = 1;; ++tries) {
    if (hooks.before) hooks.before(tries);
    ChatResult r = chat_once(ep, req, abort);
    r.tries = tries;
    if (hooks.after) hooks.after(r);
    if (r.ok || r.aborted) return r;
    ++(r.http_status == 429 ? rate_limited : other_failures);
    RetryStep step = next_retry(ep, r, tries, rate_limited, other_failures);
    if (!step.again) {
      // Set only when the failure was temporary and retries are switched off; running out of
      // allowed retries leaves it false.
      r.pause = temporary_failure(r) && ep.retries <= 0;
      return r;
    }
    if (hooks.wait && !hooks.wait(r, step)) {
      r.aborted = true;
      r.error = "aborted";
      return r;
    }
  }
}

ChatResult chat_with_retries(const Endpoint& ep, const ChatRequest& req, const std::atomic<bool>* abort, double* cost_usd) {
  TryHooks hooks;
  // Every try is added, the failed ones too, at the price of the moment it was sent. The hooks
  // capture by reference, which holds because they are used only within this call.
  if (cost_usd)
    hooks.after = [&](const ChatResult& r) { *cost_usd += cost_of(ep.model_id, r, false); };
  hooks.wait = [&](const ChatResult&, const RetryStep& step) {
    using Clock = std::chrono::steady_clock;
    const Clock::time_point until =
        Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(step.wait_s));
    // Sleeps in slices of at most 100 ms so that a set abort is noticed quickly even in a long
    // wait.
    for (Clock::time_point t = Clock::now(); t < until; t = Clock::now()) {
      if (abort && abort->load()) return false;
      std::this_thread::sleep_for(std::min<Clock::duration>(until - t, std::chrono::milliseconds(100)));
    }
    return true;
  };
  return chat_with_retries(ep, req, abort, hooks);
}

BilledTokens billed_tokens(const ChatResult& r) {
  BilledTokens t;
  t.cache_read = static_cast<double>(std::max<std::int64_t>(0, r.cache_read_tokens));
  t.cache_write = static_cast<double>(std::max<std::int64_t>(0, r.cache_write_tokens));
  // prompt_tokens includes the cached ones, so they are taken out to avoid billing them twice:
  // 1000 prompt tokens with 600 read and 100 written leave 300. The floor holds the result at 0 if
  // the reported cache counts exceed the prompt count.
  t.input = std::max(0.0, static_cast<double>(r.prompt_tokens) - t.cache_read - t.cache_write);
  t.output = static_cast<double>(std::max<std::int64_t>(0, r.completion_tokens));
  return t;
}

double cost_of(const std::string& model_id, const BilledTokens& t, bool batch, double at) {
  // The braces fill the catalogue's token record by position, with cache writes before cache
  // reads; swapping them would misprice both.
  return catalogue::cost_usd(model_id, {t.input, t.output, t.cache_write, t.cache_read}, batch, at);
}

double cost_of(const std::string& model_id, const ChatResult& r, bool batch) {
  return cost_of(model_id, billed_tokens(r), batch, r.started_at);
}

}  // namespace orvik::engine
