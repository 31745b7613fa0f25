#include "oneshot/model_call.hpp"

#include <chrono>
#include <thread>

namespace orvik::engine {

namespace {

// The JSON object in an answer, also when it is wrapped in a code fence or a sentence.
std::optional<Json> answer_object(const std::string& text) {
  auto open = text.find('{');
  auto close = text.rfind('}');
  if (open == std::string::npos || close == std::string::npos || close < open) return std::nullopt;
  auto j = parse_strict(std::string_view(text).substr(open, close - open + 1));
  if (!j || !j->is_object()) return std::nullopt;
  return *j;
}

}  // namespace

OneShotCall call_for_json(const Endpoint& ep, const std::string& system, const std::string& user) {
  ChatRequest req;
  req.messages = {{"system", system}, {"user", user}};
  req.temperature = 0;
  req.json_answer = true;
  OneShotCall out;
  for (int attempt = 1;; ++attempt) {
    ChatResult r = chat_once(ep, req, nullptr);
    out.cost_usd += cost_of(ep.model_id, r.prompt_tokens, r.completion_tokens, false);
    if (r.ok) {
      out.answer = answer_object(r.content);
      if (!out.answer) out.error = "the model's answer was not the JSON asked for";
      return out;
    }
    bool transient = r.http_status == 0 || r.http_status == 429 || r.http_status >= 500;
    if (!transient || attempt >= 3) {
      out.error = r.error.empty() ? "the model did not answer" : r.error;
      return out;
    }
    double wait = r.retry_after_s.value_or(static_cast<double>(attempt * 2));
    std::this_thread::sleep_for(std::chrono::duration<double>(std::min(wait, 30.0)));
  }
}

}  // namespace orvik::engine
