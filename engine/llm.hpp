#pragma once
// One client for the chat-completions dialect, which every provider offers.
#include <atomic>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "common/result.hpp"

namespace orvik::engine {

// Where a model is reached and how hard it may be pushed.
struct Endpoint {
  std::string provider;     // the family of the catalogue's provider that serves it ("google" for Gemini)
  std::string base_url;     // ends without "/"; "/chat/completions" is appended
  std::string api_key;      // never logged or shown
  std::string model_name;   // the name the service knows
  std::string model_id;     // the id the page uses (with its prefix)
  bool local = false;       // a model on this machine or network
  int timeout_s = 600;
  int parallel = 6;
  int max_blocks = 32;
  int retries = 3;
  int min_wait_s = 10;
  bool stream = false;
  int max_tokens = 12000;
  std::optional<std::string> reasoning;
  // Tests only (ORVIK_TEST_TIME_SCALE, honoured for a loopback address): a factor below 1 that
  // shortens the answer timeout and every wait before a retry alike.
  double time_scale = 1.0;
};

// The endpoint of a model id, by the catalogue's provider that reads the id (its looser reading:
// "o1", "anthropic/…" and "google/…" reach their providers too), built from the environment. Fails
// for an id no provider reads and when the provider's key is missing (except for the own endpoint
// and a loopback test address).
Result<Endpoint> resolve_endpoint(const std::string& model_id);
// The provider a run is recorded under (db::provider_of_model).
std::string provider_of(const std::string& model_id);

// The test-only base address (ORVIK_TEST_MODEL_BASE_URL), accepted only when it points at a
// loopback address over plain http.
std::optional<std::string> test_base_override();
bool is_loopback_http_url(const std::string& url);

struct ChatMessage {
  std::string role;
  std::string content;
};

struct ChatRequest {
  std::vector<ChatMessage> messages;
  std::optional<double> temperature;
  std::optional<int> max_tokens;
  bool json_answer = false;
};

struct ChatResult {
  bool ok = false;
  long http_status = 0;       // 0 when no answer came
  std::string content;
  std::string finish_reason;
  std::int64_t prompt_tokens = 0;       // every input token, those read from or written to a cache included
  std::int64_t completion_tokens = 0;
  std::int64_t reasoning_tokens = 0;
  std::int64_t cache_read_tokens = 0;   // of prompt_tokens: read from the provider's prompt cache
  std::int64_t cache_write_tokens = 0;  // of prompt_tokens: written to it
  // When the call was sent (seconds since 1970): the moment its price is taken at.
  double started_at = 0;
  // What the provider says the call cost, when its usage reports it ("cost", in US dollars).
  std::optional<double> charged_usd;
  double seconds = 0;
  std::optional<double> retry_after_s;
  std::string error;          // short description of a failure, key-free
  bool aborted = false;
  // The exchange broke off: no answer, or one cut short (refused, dropped or reset connection,
  // a body shorter than announced, the timeout).
  bool broken_off = false;
  int tries = 1;              // calls made for this request, the retries included
  // Given up on a temporary error that the settings allow no retry for (retries 0): the run
  // pauses there instead of failing.
  bool pause = false;
};

// Failures worth sending again: the exchange broke off, or the service answered 408, 429 or 5xx.
bool temporary_failure(const ChatResult& r);

// After a failed call: whether to send the request again and how long to wait first. `tries` is
// the calls made so far for this request, `rate_limited` those answered 429, `other_failures` the
// rest that failed. 429s may be retried 12 times, other temporary failures `retries` times; with
// `retries` 0 nothing is. The wait is `min_wait_s` × try when set, else 10, 30, 60 s; a longer
// Retry-After wins (and replaces the schedule for 429s); at most 10 minutes.
struct RetryStep {
  bool again = false;
  double wait_s = 0;
};
RetryStep next_retry(const Endpoint& ep, const ChatResult& r, int tries, int rate_limited, int other_failures);

// Loads the HTTP library and sets it up, once per process (the first call does it otherwise, and
// every call waits until it is done). Loading it takes some 20 ms: the long-running engine does it
// on a thread of its own as it starts, so that its first run does not wait for it.
void prepare_http();

// One call. `abort` is polled while waiting so cancel and shutdown stop a call at once.
ChatResult chat_once(const Endpoint& ep, const ChatRequest& req, const std::atomic<bool>* abort);

// What the caller of `chat_with_retries` does around each try; an empty hook does nothing.
struct TryHooks {
  // Before each try (a run: its stop, its request slot). May throw to end the call.
  std::function<void(int attempt)> before;
  // After each try, whatever came of it (a run: its model log, spending and readouts). May throw.
  std::function<void(const ChatResult& r)> after;
  // The wait before the next try; false when it was cut short, which ends the call as aborted.
  std::function<bool(const ChatResult& r, const RetryStep& step)> wait;
};

// One request, sent and sent again after temporary failures as `next_retry` says: the one retry
// loop of the runs and the one-shot sub-commands alike. The result carries its tries; `pause` is
// set when it gave up on a temporary failure that the settings allow no retry for.
ChatResult chat_with_retries(const Endpoint& ep, const ChatRequest& req, const std::atomic<bool>* abort,
                             const TryHooks& hooks);
// The one-shot sub-commands' form: sleeps between tries (a set `abort` ends the wait and the
// call); `cost_usd`, when given, grows by every try's cost. A run's calls go through its frame
// (call_model), which records every try.
ChatResult chat_with_retries(const Endpoint& ep, const ChatRequest& req, const std::atomic<bool>* abort,
                             double* cost_usd = nullptr);

// The tokens a call is billed for: input outside the cache, output, cache writes and cache reads.
struct BilledTokens {
  double input = 0;
  double output = 0;
  double cache_write = 0;
  double cache_read = 0;
};
BilledTokens billed_tokens(const ChatResult& r);

// What a call costs in US dollars at `at_unix`, by the catalogue's price rule (catalogue::cost_usd).
double cost_of(const std::string& model_id, const BilledTokens& tokens, bool batch, double at_unix);
// The same for one call's result, at the moment it was sent.
double cost_of(const std::string& model_id, const ChatResult& r, bool batch);

}  // namespace orvik::engine
