#pragma once
// Internal faults ("panics"): an exception escaping a thread or task, std::terminate, or a fatal
// signal. Each is written to panic.log (one whole entry per fault, one write) before the fault
// proceeds: a task answers an error, the main thread exits with 101.
#include <exception>
#include <filesystem>
#include <functional>
#include <optional>
#include <source_location>
#include <stdexcept>
#include <string>
#include <string_view>

namespace orvik {

// Thrown by panic(); carries where it was raised.
class Panic : public std::runtime_error {
 public:
  Panic(std::string message, std::source_location where);
  const std::source_location& where() const { return where_; }

 private:
  std::source_location where_;
};

[[noreturn]] void panic(std::string message, std::source_location where = std::source_location::current());

// Names the calling thread for panic entries ("<unnamed>" otherwise) and gives it an alternate
// signal stack, so that a stack overflow still writes its entry. The first thing every thread we
// start does. Threads we start also get the name in the system (ps, top); the main thread never
// does, so the process keeps its own name there (`pgrep -x orvik`).
void set_thread_name(std::string_view name);
std::optional<std::string> current_thread_name();

// What the calling thread is working on ("chapter OEBPS/ch3.xhtml of run …"), written into any
// panic entry raised while the scope lives, fatal signals included. Scopes nest; the innermost
// is written.
class PanicScope {
 public:
  explicit PanicScope(std::string what);
  ~PanicScope();
  PanicScope(const PanicScope&) = delete;
  PanicScope& operator=(const PanicScope&) = delete;

 private:
  std::string previous_;
};
std::string current_panic_scope();

struct PanicInfo {
  std::string file;
  unsigned line = 0;
  unsigned column = 0;
  std::optional<std::string> message;
};

// Where panic.log goes: the app data folder, or the temporary folder when the user's folders
// cannot be resolved.
std::filesystem::path panic_log_path();
// Formats and appends one entry. Never fails outwardly; "[panic-log] ..." on stderr when the file
// cannot be opened.
void write_panic_log(const PanicInfo& info);
std::string format_panic_entry(const PanicInfo& info, std::uint64_t secs, std::string_view thread,
                               std::string_view backtrace, std::string_view scope = {});
std::string capture_backtrace();

// Logs the exception currently being handled as a panic and returns its message.
std::string log_current_exception(std::source_location where = std::source_location::current());

// Gives the calling thread an alternate signal stack (once; freed when the thread ends).
void ensure_signal_stack();

// Installs the terminate handler and the fatal-signal handlers (run on the alternate stack), and
// the main thread's alternate stack. The first thing the program does.
void install_panic_hook();

// Runs fn; an escaping exception is logged as a panic and turned into its message.
template <class F>
auto catch_panic(F&& fn, std::source_location where = std::source_location::current())
    -> std::optional<std::string> {
  try {
    std::forward<F>(fn)();
    return std::nullopt;
  } catch (...) {
    return log_current_exception(where);
  }
}

}  // namespace orvik
