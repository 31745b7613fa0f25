/*
 * Turns request structs into compact JSON lines and parses such lines back, using the field table
 * of each kind for both directions. For writing, the variant is visited, the tag goes out first as
 * `cmd`, and each table row then appends one member. For reading, the line is parsed, `cmd` is
 * matched against the tags of the variant's alternatives, and the matching kind's rows pull their
 * members out of the object. The overloads of `read_value` decide which JSON kinds a member type
 * accepts. Errors travel back as values, with the JSON writer's exceptions caught at the
 * serializer.
 */
#include "protocol/requests.hpp"

#include <fmt/format.h>

#include <type_traits>

namespace orvik::protocol {

namespace {

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

// ---- Writing ------------------------------------------------------------------------------------

// Strict error handling: a text that is not UTF-8 fails the whole request.
std::string dump(const nlohmann::json& v) { return v.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict); }

template <class T>
void write_value(std::string& out, const T& v) {
  if constexpr (std::is_same_v<T, Json>) {
    out += dump(sorted_json(v));
  } else if constexpr (std::is_same_v<T, SwitchMap>) {
    nlohmann::json m = nlohmann::json::object();
    for (const auto& [k, b] : v) m[k] = b;
    out += dump(m);
  } else {
    out += dump(nlohmann::json(v));
  }
}

// An empty optional writes nothing, and a filled one calls this again with the value inside. The
// comma comes first because `cmd` is already in the line: `{"cmd":"cancel"` grows by
// `,"job_id":"a"`. The name goes out unescaped, so table names must not need JSON escaping.
template <class T>
void write_field(std::string& out, const char* name, const T& v) {
  if constexpr (is_optional<T>::value) {
    if (!v) return;
    write_field(out, name, *v);
  } else {
    out += ",\"";
    out += name;
    out += "\":";
    write_value(out, v);
  }
}

template <class R>
void write_fields(std::string& out, const R& r) {
  // A comma fold runs left to right, which is what keeps the members in table order.
  std::apply([&](const auto&... f) { (write_field(out, f.name, r.*(f.member)), ...); }, R::fields());
}

// ---- Reading ------------------------------------------------------------------------------------

// Reads `v` into `out`, or answers what kind was expected.
std::optional<std::string> read_value(const Json& v, std::string& out) {
  if (!v.is_string()) return "a string";
  out = v.get<std::string>();
  return std::nullopt;
}
std::optional<std::string> read_value(const Json& v, bool& out) {
  if (!v.is_boolean()) return "a boolean";
  out = v.get<bool>();
  return std::nullopt;
}
std::optional<std::string> read_value(const Json& v, double& out) {
  auto n = json_f64(v);
  if (!n) return "a number";
  out = *n;
  return std::nullopt;
}
std::optional<std::string> read_value(const Json& v, std::uint32_t& out) {
  auto n = json_u64(v);
  // The range is tested before the cast, which would otherwise turn 4294967296 into 0.
  if (!n || *n > UINT32_MAX) return "a whole number from 0 to 4294967295";
  out = static_cast<std::uint32_t>(*n);
  return std::nullopt;
}
std::optional<std::string> read_value(const Json& v, std::vector<std::string>& out) {
  if (!v.is_array()) return "a sequence of strings";
  out.clear();
  for (const auto& e : v) {
    // On this refusal `out` keeps the elements read so far, so callers must discard it.
    if (!e.is_string()) return "a sequence of strings";
    out.push_back(e.get<std::string>());
  }
  return std::nullopt;
}
std::optional<std::string> read_value(const Json& v, Json& out) {
  // Only the outer array is checked here; its elements may be of any kind.
  if (!v.is_array()) return "a sequence";
  out = v;
  return std::nullopt;
}
std::optional<std::string> read_value(const Json& v, SwitchMap& out) {
  if (!v.is_object()) return "a map of booleans";
  out.clear();
  for (const auto& [k, b] : v.items()) {
    if (!b.is_boolean()) return "a map of booleans";
    out[k] = b.get<bool>();
  }
  return std::nullopt;
}

// One field: absent and null leave it as it is (absent, or the empty value); any other value must
// be of the field's kind. A message for the first field that is not.
template <class T>
bool read_field(const Json& object, const char* tag, const char* name, T& member, std::string& error) {
  auto it = object.find(name);
  if (it == object.end() || it->is_null()) return true;
  std::optional<std::string> expected;
  // An optional is read into a fresh value and assigned only on success, so a refused list or map
  // never leaves a half-filled member.
  if constexpr (is_optional<T>::value) {
    typename T::value_type v{};
    expected = read_value(*it, v);
    if (!expected) member = std::move(v);
  } else {
    expected = read_value(*it, member);
  }
  if (!expected) return true;
  error = fmt::format("invalid field `{}` of a {} request: {}", name, tag, json_type_error(*it, *expected));
  return false;
}

template <class R>
std::expected<R, std::string> read_fields(const Json& object) {
  R r{};
  std::string error;
  // The fold stops at the first row that fails, so `error` describes that field. With an empty
  // table it yields true.
  bool ok = std::apply(
      [&](const auto&... f) { return (read_field(object, R::kTag, f.name, r.*(f.member), error) && ...); },
      R::fields());
  if (!ok) return std::unexpected(std::move(error));
  return r;
}

template <class R>
bool has_field(std::string_view name) {
  // `name` is a string_view, so this compares text and not pointers. An empty table yields false.
  return std::apply([&](const auto&... f) { return ((name == f.name) || ...); }, R::fields());
}

// The kind whose tag is `cmd`, read from `object`; nullopt when no kind has that tag.
template <std::size_t I = 0>
std::optional<std::expected<ReadRequest, std::string>> read_kind(std::string_view cmd, const Json& object) {
  // The recursion tries the alternatives in variant order at compile time and ends here, one past
  // the last. The result has two layers: an empty optional means no tag matched, an error inside
  // it means a field was refused.
  if constexpr (I == std::variant_size_v<SidecarRequest>) {
    return std::nullopt;
  } else {
    using R = std::variant_alternative_t<I, SidecarRequest>;
    if (cmd != R::kTag) return read_kind<I + 1>(cmd, object);
    auto r = read_fields<R>(object);
    if (!r) return std::unexpected(std::move(r.error()));
    ReadRequest out{SidecarRequest(std::in_place_index<I>, std::move(*r)), {}};
    // `cmd` is in no table, so it is exempted by name. For `{"cmd":"cancel","job_id":"a","x":1}`
    // the list becomes just `x`.
    for (const auto& [name, value] : object.items())
      if (name != "cmd" && !has_field<R>(name)) out.passed_over.push_back(name);
    return out;
  }
}

}  // namespace

const char* request_tag(const SidecarRequest& request) {
  return std::visit([](const auto& r) { return std::decay_t<decltype(r)>::kTag; }, request);
}

// The reference points into `request` and lasts no longer than it does. Kinds without a `job_id`
// member share one static empty string, since a local one would dangle.
const std::string& request_job_id(const SidecarRequest& request) {
  static const std::string none;
  return std::visit(
      [](const auto& r) -> const std::string& {
        if constexpr (requires { r.job_id; }) return r.job_id;
        else return none;
      },
      request);
}

Status serialize_sidecar_request(const SidecarRequest& request, std::string& out) {
  // Built in a local string, so an exception halfway through the fields leaves `out` untouched.
  std::string line = "{\"cmd\":\"";
  line += request_tag(request);
  line += '"';
  try {
    std::visit([&](const auto& r) { write_fields(line, r); }, request);
  } catch (const std::exception& e) {
    return fail(e.what());
  }
  line += '}';
  out += line;
  return {};
}

std::expected<ReadRequest, RefusedRequest> read_request_object(const Json& object) {
  RefusedRequest refused;
  if (!object.is_object()) {
    refused.message = "a request is a JSON object";
    return std::unexpected(std::move(refused));
  }
  // Picked up before `cmd` is examined, so that every later refusal can still name the run.
  if (auto id = object.find("job_id"); id != object.end() && id->is_string()) refused.job_id = id->get<std::string>();
  auto cmd = object.find("cmd");
  if (cmd == object.end() || !cmd->is_string()) {
    refused.message = "a request has a text `cmd`";
    return std::unexpected(std::move(refused));
  }
  refused.cmd = cmd->get<std::string>();
  auto read = read_kind(refused.cmd, object);
  if (!read) {
    refused.unknown_kind = true;
    refused.message = fmt::format("`{}` is not a request kind", refused.cmd);
    return std::unexpected(std::move(refused));
  }
  if (!*read) {
    refused.message = std::move(read->error());
    return std::unexpected(std::move(refused));
  }
  // Two dereferences, one for the optional and one for the expected, both checked above.
  return std::move(**read);
}

std::expected<ReadRequest, RefusedRequest> read_sidecar_request(std::string_view line) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  auto parsed = parse_strict(line);
  // Nothing could be parsed, so the refusal carries only the message, with `cmd` and `job_id`
  // empty.
  if (!parsed) return std::unexpected(RefusedRequest{parsed.error(), {}, {}, false});
  return read_request_object(*parsed);
}

std::expected<StartBatchRequest, std::string> read_batch_settings(const Json& object) {
  // Needed because a lookup in a non-object finds nothing, so an array would read as settings with
  // every field empty. Going straight to `read_fields` skips the tag comparison, though error
  // messages still say start_batch.
  if (!object.is_object()) return std::unexpected(std::string("a request is a JSON object"));
  return read_fields<StartBatchRequest>(object);
}

}  // namespace orvik::protocol
