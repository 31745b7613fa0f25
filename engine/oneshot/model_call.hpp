#pragma once
// Model calls of the one-shot sub-commands: temporary failures retried as the endpoint's settings
// say (the policy of `next_retry`, shared with the runs), the JSON object of an answer, and what
// the calls cost.
#include <optional>
#include <string>

#include "common/json.hpp"
#include "llm.hpp"

namespace orvik::engine {

struct OneShotCall {
  std::optional<Json> answer;  // the answer's JSON object; nullopt on failure
  std::string error;           // why it failed
  double cost_usd = 0;
};

OneShotCall call_for_json(const Endpoint& ep, const std::string& system, const std::string& user);

}  // namespace orvik::engine
