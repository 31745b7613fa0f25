#pragma once
// The command dispatcher, the floor every command module stands on: a module registers its
// commands into a CommandTable, each matched by its exact name; its arguments are read under their
// camelCase keys, and it runs either in place on the main thread (the few quick synchronous
// commands) or as a task coroutine (common/async.hpp), which answers through its responder when it
// ends and holds no thread while it waits. Each request gets exactly one answer. The application's
// own table, filled with every module's commands, is made by the composition root (src/app/).
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/async.hpp"
#include "common/json.hpp"
#include "common/result.hpp"

namespace orvik::shell {
class Shell;
}

namespace orvik::dispatch {

// What the dispatcher injects into a command: the shell (window, dialogs, channels) and the name of
// the window that called.
struct CallContext {
  shell::Shell* shell = nullptr;
  std::string window = "main";
};

// A missing or ill-typed argument; the dispatcher turns it into the answer.
class ArgError : public std::exception {
 public:
  explicit ArgError(std::string m) : message_(std::move(m)) {}
  const char* what() const noexcept override { return message_.c_str(); }

 private:
  std::string message_;
};

// Reads a command's arguments, which it owns (a task takes it by value into its coroutine). Each
// getter throws ArgError with the dispatcher's texts:
// "invalid args `{key}` for command `{cmd}`: {description}".
class Args {
 public:
  Args(Json args, std::string_view command);

  const std::string& command() const { return command_; }

  // Required values: absent is "missing required key"; null is a wrong kind.
  std::string str(std::string_view key) const;
  bool boolean(std::string_view key) const;
  double number(std::string_view key) const;
  std::int64_t integer(std::string_view key) const;
  std::uint64_t unsigned_integer(std::string_view key, std::uint64_t max = UINT64_MAX) const;
  std::vector<std::string> str_list(std::string_view key) const;
  std::vector<std::int64_t> int_list(std::string_view key) const;
  Json object(std::string_view key) const;
  // Any JSON value at all, null included (present is all that is asked).
  Json value(std::string_view key) const;

  // Optional values: absent or null gives nullopt.
  std::optional<std::string> opt_str(std::string_view key) const;
  std::optional<bool> opt_boolean(std::string_view key) const;
  std::optional<double> opt_number(std::string_view key) const;
  std::optional<std::int64_t> opt_integer(std::string_view key) const;
  std::optional<std::uint64_t> opt_unsigned_integer(std::string_view key, std::uint64_t max = UINT64_MAX) const;
  std::optional<std::vector<std::string>> opt_str_list(std::string_view key) const;
  std::optional<std::vector<std::int64_t>> opt_int_list(std::string_view key) const;
  std::optional<Json> opt_object(std::string_view key) const;
  std::optional<Json> opt_value(std::string_view key) const;

  [[noreturn]] void wrong(std::string_view key, std::string_view description) const;

 private:
  const Json* find(std::string_view key) const;
  const Json& need(std::string_view key) const;
  const Json* maybe(std::string_view key) const;

  Json args_;
  std::string command_;
};

using orvik::Task;

enum class RunMode { Sync, Task };

// A synchronous command: runs on the main thread and answers before the dispatcher returns.
using Handler = std::function<Result<Json>(const Args&, CallContext&)>;
// A task command: a coroutine started on the task executor. It takes its arguments and context
// by value; its captures live as long as the call.
using AsyncHandler = std::function<Task<Result<Json>>(Args, CallContext)>;
using Responder = std::function<void(Result<Json>)>;

struct Command {
  std::string name;
  RunMode mode;
  Handler sync;       // RunMode::Sync
  AsyncHandler task;  // RunMode::Task
};

class CommandTable {
 public:
  void add_sync(std::string name, Handler handler);
  void add_task(std::string name, AsyncHandler handler);
  const Command* find(std::string_view name) const;
  std::vector<std::string> names() const;

 private:
  std::unordered_map<std::string, Command> commands_;
};

// False (and nothing answered) when the name is not a command: the shell then answers
// "Command {} not found". True when the command took the request; it answers once.
bool invoke_handler(const CommandTable& table, const std::string& name, Json args, Responder respond,
                    CallContext ctx);

// Runs one found command: a synchronous one in place (answered before this returns), a task one
// as a new coroutine (answered when it ends). Arguments that are not an object are refused
// ("invalid args for command `{cmd}`: invalid type: ..."); argument errors, a busy blocking pool and internal
// faults (logged as panics) become the answer.
void invoke_command(const Command& cmd, Json args, Responder respond, CallContext ctx);

std::string command_not_found(std::string_view name);

}  // namespace orvik::dispatch
