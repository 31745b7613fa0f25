/*
 * Finds a command by name, hands it its JSON arguments and sends the result to a responder. A
 * request goes from invoke_handler to invoke_command, which refuses arguments that are not an
 * object and then runs the handler in place or spawns it as a coroutine. Inside the handler, an
 * Args getter fetches a value with need or maybe, an as_ helper checks its kind, and wrong throws
 * ArgError on a mismatch. run_sync and run_task catch that and turn it into a failed result, so
 * handlers need no error handling of their own for arguments.
 */
#include "dispatch/dispatcher.hpp"

#include <limits>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <fmt/format.h>

#include "common/panic.hpp"
#include "common/runtime.hpp"

namespace orvik::dispatch {

// Keeps its own copy of the command name, since a task may still read arguments after the caller's
// string is gone.
Args::Args(Json args, std::string_view command) : args_(std::move(args)), command_(command) {}

// Does not return. The as_ helpers depend on this: after a failed check they read the value with
// no else branch.
void Args::wrong(std::string_view key, std::string_view description) const {
  throw ArgError(fmt::format("invalid args `{}` for command `{}`: {}", key, command_, description));
}

// The pointer leads into args_ and is valid only while this Args lives. Arguments that are not an
// object count as having no keys.
const Json* Args::find(std::string_view key) const {
  if (!args_.is_object()) return nullptr;
  auto it = args_.find(std::string(key));
  return it == args_.end() ? nullptr : &*it;
}

// A null value counts as present here; it is the kind check afterwards that refuses it.
const Json& Args::need(std::string_view key) const {
  const Json* v = find(key);
  if (!v) wrong(key, fmt::format("command {} missing required key {}", command_, key));
  return *v;
}

// Folds absent and null into one nullptr, which is what makes null acceptable to the optional
// getters.
const Json* Args::maybe(std::string_view key) const {
  const Json* v = find(key);
  return (v && !v->is_null()) ? v : nullptr;
}

namespace {

std::string as_str(const Args& a, std::string_view key, const Json& v) {
  // The kind is checked before get, whose own exception would otherwise end in the catch-all and
  // be logged as a panic instead of answered as an argument error.
  if (!v.is_string()) a.wrong(key, json_type_error(v, "a string"));
  return v.get<std::string>();
}
bool as_bool(const Args& a, std::string_view key, const Json& v) {
  if (!v.is_boolean()) a.wrong(key, json_type_error(v, "a boolean"));
  return v.get<bool>();
}
double as_num(const Args& a, std::string_view key, const Json& v) {
  // Integers pass too, so 3 is read as 3.0; integers beyond 2^53 may lose precision.
  if (!v.is_number()) a.wrong(key, json_type_error(v, "f64"));
  return v.get<double>();
}
std::int64_t as_int(const Args& a, std::string_view key, const Json& v) {
  auto i = json_i64(v);
  if (!i) {
    // An unsigned number that json_i64 cannot give, such as 9223372036854775808, has the right
    // kind but the wrong range, so the message shows its digits.
    if (v.is_number_unsigned()) a.wrong(key, fmt::format("invalid value: integer `{}`, expected i64", v.dump()));
    a.wrong(key, json_type_error(v, "i64"));
  }
  return *i;
}
std::uint64_t as_uint(const Args& a, std::string_view key, const Json& v, std::uint64_t max) {
  // The bound also picks the type name in the messages: 65535 gives "u16", and a bound not listed
  // gives "usize".
  std::string expected = max == UINT64_MAX ? "u64" : max == UINT32_MAX ? "u32" : max == 65535 ? "u16" : max == 255 ? "u8" : "usize";
  // Negatives are caught before json_u64 so that they are reported as a bad value, not a bad kind:
  // -1 with a bound of 255 gives "integer `-1`, expected u8".
  if (v.is_number_integer() && !v.is_number_unsigned() && v.get<std::int64_t>() < 0)
    a.wrong(key, fmt::format("invalid value: integer `{}`, expected {}", v.dump(), expected));
  auto u = json_u64(v);
  if (!u) a.wrong(key, json_type_error(v, expected));
  // The bound is inclusive: with 255, 255 passes and 300 is refused.
  if (*u > max) a.wrong(key, fmt::format("invalid value: integer `{}`, expected {}", *u, expected));
  return *u;
}
// One element of the wrong kind refuses the whole list, and the message names the list's key, not
// the position. An empty list is valid.
std::vector<std::string> as_str_list(const Args& a, std::string_view key, const Json& v) {
  if (!v.is_array()) a.wrong(key, json_type_error(v, "a sequence"));
  std::vector<std::string> out;
  for (const auto& e : v) {
    if (!e.is_string()) a.wrong(key, json_type_error(e, "a string"));
    out.push_back(e.get<std::string>());
  }
  return out;
}
std::vector<std::int64_t> as_int_list(const Args& a, std::string_view key, const Json& v) {
  if (!v.is_array()) a.wrong(key, json_type_error(v, "a sequence"));
  std::vector<std::int64_t> out;
  // Elements go through as_int, so they get the same range check and messages as a single integer.
  for (const auto& e : v) out.push_back(as_int(a, key, e));
  return out;
}
Json as_obj(const Args& a, std::string_view key, const Json& v) {
  if (!v.is_object()) a.wrong(key, json_type_error(v, "a map"));
  return v;
}

}  // namespace

// need runs before the kind check, so a missing key is reported as missing. The required getters
// below follow the same pattern.
std::string Args::str(std::string_view k) const { return as_str(*this, k, need(k)); }
bool Args::boolean(std::string_view k) const { return as_bool(*this, k, need(k)); }
double Args::number(std::string_view k) const { return as_num(*this, k, need(k)); }
std::int64_t Args::integer(std::string_view k) const { return as_int(*this, k, need(k)); }
std::uint64_t Args::unsigned_integer(std::string_view k, std::uint64_t max) const {
  return as_uint(*this, k, need(k), max);
}
std::vector<std::string> Args::str_list(std::string_view k) const { return as_str_list(*this, k, need(k)); }
std::vector<std::int64_t> Args::int_list(std::string_view k) const { return as_int_list(*this, k, need(k)); }
Json Args::object(std::string_view k) const { return as_obj(*this, k, need(k)); }
Json Args::value(std::string_view k) const { return need(k); }

// Only absence and null are forgiven: a present value of the wrong kind throws just as in the
// required getter. The same holds for the typed optional getters below.
std::optional<std::string> Args::opt_str(std::string_view k) const {
  if (auto* v = maybe(k)) return as_str(*this, k, *v);
  return std::nullopt;
}
std::optional<bool> Args::opt_boolean(std::string_view k) const {
  if (auto* v = maybe(k)) return as_bool(*this, k, *v);
  return std::nullopt;
}
std::optional<double> Args::opt_number(std::string_view k) const {
  if (auto* v = maybe(k)) return as_num(*this, k, *v);
  return std::nullopt;
}
std::optional<std::int64_t> Args::opt_integer(std::string_view k) const {
  if (auto* v = maybe(k)) return as_int(*this, k, *v);
  return std::nullopt;
}
std::optional<std::uint64_t> Args::opt_unsigned_integer(std::string_view k, std::uint64_t max) const {
  if (auto* v = maybe(k)) return as_uint(*this, k, *v, max);
  return std::nullopt;
}
std::optional<std::vector<std::string>> Args::opt_str_list(std::string_view k) const {
  if (auto* v = maybe(k)) return as_str_list(*this, k, *v);
  return std::nullopt;
}
std::optional<std::vector<std::int64_t>> Args::opt_int_list(std::string_view k) const {
  if (auto* v = maybe(k)) return as_int_list(*this, k, *v);
  return std::nullopt;
}
std::optional<Json> Args::opt_object(std::string_view k) const {
  if (auto* v = maybe(k)) return as_obj(*this, k, *v);
  return std::nullopt;
}
// Null and absent look alike here; a command that must tell them apart has to use value.
std::optional<Json> Args::opt_value(std::string_view k) const {
  if (auto* v = maybe(k)) return *v;
  return std::nullopt;
}

void CommandTable::add_sync(std::string name, Handler handler) {
  // The name is needed twice, as the map key and inside the Command, so it is copied before being
  // moved.
  std::string key = name;
  // A second registration under the same name replaces the first, its mode included. The unused
  // handler stays empty, so mode must be checked before either is called.
  commands_.insert_or_assign(std::move(key), Command{std::move(name), RunMode::Sync, std::move(handler), {}});
}

void CommandTable::add_task(std::string name, AsyncHandler handler) {
  std::string key = name;
  commands_.insert_or_assign(std::move(key), Command{std::move(name), RunMode::Task, {}, std::move(handler)});
}

// The pointer stays valid while other commands are added, because unordered_map does not move its
// elements, but not beyond the table's life.
const Command* CommandTable::find(std::string_view name) const {
  auto it = commands_.find(std::string(name));
  return it == commands_.end() ? nullptr : &it->second;
}

// The names come in no particular order; sort them if the order matters.
std::vector<std::string> CommandTable::names() const {
  std::vector<std::string> out;
  for (const auto& [k, _] : commands_) out.push_back(k);
  return out;
}

std::string command_not_found(std::string_view name) { return fmt::format("Command {} not found", name); }

namespace {

Result<Json> run_sync(const Command& cmd, Json args, CallContext& ctx) {
  try {
    Args a(std::move(args), cmd.name);
    return cmd.sync(a, ctx);
  } catch (const ArgError& e) {
    return fail(e.what());
  } catch (...) {
    // An internal fault inside a command: logged as a panic, answered with its message.
    return fail(log_current_exception());
  }
}

// The task of one call. It holds its own copy of the handler, so the coroutine's captures outlive
// it whatever becomes of the table.
Task<void> run_task(std::string name, AsyncHandler handler, Json args, Responder respond, CallContext ctx) {
  // Declared outside the try so that the success path and the handlers fill the same variable for
  // the single respond below.
  Result<Json> answer = Json();
  try {
    Args a(std::move(args), name);
    // The handler gets its arguments and context by value, so they live in its own coroutine
    // across suspensions.
    answer = co_await handler(std::move(a), std::move(ctx));
  } catch (const ArgError& e) {
    answer = fail(e.what());
  } catch (const BlockingPoolBusy& e) {
    // A busy pool is an expected refusal: its message is answered without a panic being logged.
    answer = fail(e.what());
  } catch (...) {
    answer = fail(log_current_exception());
  }
  // Kept outside the try, so an exception from the responder cannot lead to a second answer.
  respond(std::move(answer));
}

}  // namespace

void invoke_command(const Command& cmd, Json args, Responder respond, CallContext ctx) {
  // Arguments are named: a list (or any other value) in place of the object is refused whole.
  if (!args.is_object()) {
    respond(fail(fmt::format("invalid args for command `{}`: {}", cmd.name, json_type_error(args, "a map"))));
    return;
  }
  if (cmd.mode == RunMode::Sync) {
    // The responder runs on the calling thread, before this function returns.
    respond(run_sync(cmd, std::move(args), ctx));
    return;
  }
  // The name and handler are copied because the coroutine may outlast cmd. Its completion is
  // discarded by detached, so the responder is the only way the result gets out.
  boost::asio::co_spawn(Runtime::get().tasks(),
                        run_task(cmd.name, cmd.task, std::move(args), std::move(respond), std::move(ctx)),
                        boost::asio::detached);
}

bool invoke_handler(const CommandTable& table, const std::string& name, Json args, Responder respond,
                    CallContext ctx) {
  const Command* cmd = table.find(name);
  // On false the responder has not been called, and it was taken by value: a caller that still has
  // to answer must keep its own copy.
  if (!cmd) return false;
  invoke_command(*cmd, std::move(args), std::move(respond), std::move(ctx));
  return true;
}

}  // namespace orvik::dispatch
