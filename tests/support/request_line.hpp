#pragma once
// What a start command would write to the engine for given arguments (tests only): the request
// line with job id "J", or "error: " and the answer the page would get.
#include <functional>
#include <string>

#include "dispatch/dispatcher.hpp"
#include "protocol/requests.hpp"

namespace orvik::test {

using RequestBuilder = std::function<std::string(const dispatch::Args&)>;

template <class F>
RequestBuilder request_builder(F f) {
  return [f](const dispatch::Args& a) -> std::string {
    auto r = f(a);
    if (!r) return "error: " + r.error();
    r->job_id = "J";
    std::string out;
    auto st = protocol::serialize_sidecar_request(*r, out);
    return st ? out : "serialize: " + st.error();
  };
}

inline std::string request_line(const RequestBuilder& b, const char* command, const Json& args) {
  try {
    dispatch::Args a(args, command);
    return b(a);
  } catch (const dispatch::ArgError& e) {
    return std::string("error: ") + e.what();
  }
}

}  // namespace orvik::test
