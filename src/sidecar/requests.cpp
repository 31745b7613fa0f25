/*
 * Writes a request as one compact JSON object, with "cmd" first and then the fields that the
 * request's own fields() hands to FieldWriter. The object is assembled in a local string and
 * appended to the caller's buffer only when complete, so a failure leaves that buffer as it was.
 */
#include "sidecar/requests.hpp"

#include <type_traits>

namespace orvik::sidecar {

namespace {

struct FieldWriter {
  std::string& out;

  template <class T>
  void value(const T& v) {
    if constexpr (std::is_same_v<T, Json>) {
      // strict error handling: a text that is not UTF-8 fails the whole request
      out += sorted_json(v).dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
    } else if constexpr (std::is_same_v<T, std::map<std::string, bool>>) {
      nlohmann::json m = nlohmann::json::object();
      for (const auto& [k, b] : v) m[k] = b;
      out += m.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
    } else {
      out += nlohmann::json(v).dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
    }
  }

  template <class T>
  void operator()(const char* name, const T& v) {
    // Matches optional-like types: an empty one leaves its key out altogether instead of writing
    // null.
    if constexpr (requires { v.has_value(); typename T::value_type; }) {
      if (!v) return;
      field(name, *v);
    } else {
      field(name, v);
    }
  }

  template <class T>
  void field(const char* name, const T& v) {
    // The leading comma relies on "cmd" being written already. The name goes out unescaped, so it
    // must need no JSON escaping.
    out += ',';
    out += '"';
    out += name;
    out += "\":";
    value(v);
  }
};

}  // namespace

const char* request_tag(const SidecarRequest& request) {
  return std::visit([](const auto& r) { return std::decay_t<decltype(r)>::kTag; }, request);
}

Status serialize_sidecar_request(const SidecarRequest& request, std::string& out) {
  std::string line = "{\"cmd\":\"";
  line += request_tag(request);
  line += '"';
  try {
    std::visit([&](const auto& r) { r.fields(FieldWriter{line}); }, request);
  } catch (const std::exception& e) {
    return fail(e.what());
  }
  line += '}';
  out += line;
  return {};
}

}  // namespace orvik::sidecar
