/*
 * Sends one system and one user message at temperature 0 and returns either the JSON object found
 * in the reply or the reason there is none; the cost is written straight into the result that both
 * outcomes return.
 */
#include "oneshot/model_call.hpp"

#include <fmt/format.h>

namespace orvik::engine {

namespace {

// The JSON object in an answer, also when it is wrapped in a code fence or a sentence.
std::optional<Json> answer_object(const std::string& text) {
  // Cuts from the first "{" to the last "}", so words around the object are ignored, but two
  // separate objects are taken as one piece.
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
  ChatResult r = chat_with_retries(ep, req, nullptr, &out.cost_usd);
  if (r.ok) {
    out.answer = answer_object(r.content);
    if (!out.answer) out.error = "the model's answer was not the JSON asked for";
    return out;
  }
  std::string why = r.error.empty() ? "the model did not answer" : r.error;
  out.error = r.tries > 1 ? fmt::format("{} (after {} tries)", why, r.tries) : why;
  return out;
}

}  // namespace orvik::engine
