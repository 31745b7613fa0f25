#pragma once
// What a start command would write to the engine for given arguments (tests only): the request
// line with job id "J", or "error: " and the answer the page would get.
#include <functional>
#include <string>

#include "app/dispatcher.hpp"
#include "protocol/requests.hpp"

namespace orvik::test {

using RequestBuilder = std::function<std::string(const app::Args&)>;

template <class F>
RequestBuilder request_builder(F f) {
  return [f](const app::Args& a) -> std::string {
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
    app::Args a(args, command);
    return b(a);
  } catch (const app::ArgError& e) {
    return std::string("error: ") + e.what();
  }
}

}  // namespace orvik::test
