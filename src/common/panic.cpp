/*
 * Turns an exception, a std::terminate or a fatal signal into one entry appended to the panic log.
 * Each route fills a PanicInfo for write_panic_log, which adds the time, a backtrace and two
 * thread-local values, the thread's name and its current scope, so an entry describes the thread
 * that does the logging. install_panic_hook sets the process-wide handlers, while the alternate
 * signal stack belongs to a single thread and is set up by ensure_signal_stack, called directly or
 * through set_thread_name.
 */
#include "common/panic.hpp"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cxxabi.h>
#include <execinfo.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <fmt/format.h>

#include "common/base_dirs.hpp"
#include "common/time.hpp"

namespace orvik {

namespace {
thread_local std::optional<std::string> t_thread_name;
thread_local std::string t_scope;

// The signal handler formats, demangles and writes from here: far more than MINSIGSTKSZ.
constexpr std::size_t kSignalStackSize = 256 * 1024;

// One thread's alternate signal stack, mapped on first use and unmapped when the thread ends.
struct SignalStack {
  void* base = nullptr;
  // The kernel has to let go of the stack before the memory is unmapped, or a later signal on this
  // thread would run on unmapped pages.
  ~SignalStack() {
    if (!base) return;
    stack_t off{};
    off.ss_flags = SS_DISABLE;
    sigaltstack(&off, nullptr);
    ::munmap(base, kSignalStackSize);
  }
};
thread_local SignalStack t_signal_stack;

// On Linux the main thread's id equals the process id.
bool is_main_thread() { return static_cast<pid_t>(::syscall(SYS_gettid)) == ::getpid(); }
}  // namespace

void ensure_signal_stack() {
  if (t_signal_stack.base) return;
  void* p = ::mmap(nullptr, kSignalStackSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  // The thread goes on without an alternate stack; base stays null, so a later call tries again.
  if (p == MAP_FAILED) return;
  stack_t ss{};
  ss.ss_sp = p;
  ss.ss_size = kSignalStackSize;
  if (sigaltstack(&ss, nullptr) != 0) {
    ::munmap(p, kSignalStackSize);
    return;
  }
  // Set only after the kernel accepted the stack, so a non-null base means there is one to disable
  // and unmap.
  t_signal_stack.base = p;
}

Panic::Panic(std::string message, std::source_location where)
    : std::runtime_error(std::move(message)), where_(where) {}

void panic(std::string message, std::source_location where) { throw Panic(std::move(message), where); }

void set_thread_name(std::string_view name) {
  t_thread_name = std::string(name);
  ensure_signal_stack();
  // The main thread's system name is the process's name: left alone.
  if (is_main_thread()) return;
  // Linux allows 16 bytes with the terminating null and refuses a longer name; panic entries still
  // get the full one.
  std::string shortname(name.substr(0, 15));
  pthread_setname_np(pthread_self(), shortname.c_str());
}

std::optional<std::string> current_thread_name() { return t_thread_name; }

// The scope holds the text it replaced and its destructor puts it back, so scopes must end in
// reverse order, on the thread that made them.
PanicScope::PanicScope(std::string what) : previous_(std::move(t_scope)) { t_scope = std::move(what); }
PanicScope::~PanicScope() { t_scope = std::move(previous_); }
std::string current_panic_scope() { return t_scope; }

std::filesystem::path panic_log_path() {
  if (auto dirs = base_dirs()) return dirs->data_local / "Orvik" / "panic.log";
  return temp_dir() / "panic.log";
}

std::string capture_backtrace() {
  void* frames[128];
  int n = ::backtrace(frames, 128);
  std::string out = "stack backtrace:\n";
  char** syms = ::backtrace_symbols(frames, n);
  for (int i = 0; i < n; ++i) {
    std::string line = syms ? syms[i] : "?";
    // "binary(mangled+0x12) [0xaddr]": demangle the function name where there is one.
    auto open = line.find('(');
    auto plus = line.find('+', open == std::string::npos ? 0 : open);
    // The last test passes over an empty name, as in "app(+0x12)"; from "app(_Z3foov+0x12)" the
    // part taken is "_Z3foov".
    if (open != std::string::npos && plus != std::string::npos && plus > open + 1) {
      std::string mangled = line.substr(open + 1, plus - open - 1);
      int status = 0;
      char* dem = abi::__cxa_demangle(mangled.c_str(), nullptr, nullptr, &status);
      if (status == 0 && dem) {
        line = std::string(dem) + " at " + line.substr(0, open) + line.substr(plus);
      }
      std::free(dem);
    }
    out += fmt::format("{:>4}: {}\n", i, line);
  }
  // backtrace_symbols returns one allocated block that holds the strings too, so a single free
  // releases them all.
  std::free(syms);
  return out;
}

std::string format_panic_entry(const PanicInfo& info, std::uint64_t secs, std::string_view thread,
                               std::string_view backtrace, std::string_view scope) {
  std::string e = fmt::format("=== panic @ {} ===\nthread: {}\n", secs, thread);
  if (!scope.empty()) e += fmt::format("while: {}\n", scope);
  e += fmt::format("panicked at {}:{}:{}", info.file, info.line, info.column);
  if (info.message) e += ":\n" + *info.message;
  e += "\n";
  e += backtrace;
  if (e.empty() || e.back() != '\n') e += "\n";
  e += "\n";
  return e;
}

void write_panic_log(const PanicInfo& info) {
  std::filesystem::path path = panic_log_path();
  std::string entry = format_panic_entry(info, unix_seconds(), t_thread_name.value_or("<unnamed>"),
                                         capture_backtrace(), t_scope);
  // The error is not looked at: if the folder is still missing, the open below fails and reports
  // it.
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  // O_APPEND puts each write at the current end of the file, so entries from several threads do
  // not overwrite one another.
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    std::string line = fmt::format("[panic-log] {}\n", std::strerror(errno));
    (void)!::write(STDERR_FILENO, line.data(), line.size());
    return;
  }
  (void)!::write(fd, entry.data(), entry.size());
  ::close(fd);
}

std::string log_current_exception(std::source_location where) {
  std::string message = "unknown exception";
  PanicInfo info{where.file_name(), static_cast<unsigned>(where.line()), static_cast<unsigned>(where.column()), {}};
  try {
    // Rethrowing sorts the exception by type, so one must be in flight: a bare throw without it
    // calls std::terminate. Panic is caught before its base std::exception, because its own
    // position replaces the caller's.
    throw;
  } catch (const Panic& p) {
    message = p.what();
    info.file = p.where().file_name();
    info.line = p.where().line();
    info.column = p.where().column();
  } catch (const std::exception& e) {
    message = e.what();
  } catch (...) {
  }
  info.message = message;
  write_panic_log(info);
  // The default report of a panic, as the runtime would give it.
  std::string report = fmt::format("thread '{}' panicked at {}:{}:{}:\n{}\n", t_thread_name.value_or("<unnamed>"),
                                   info.file, info.line, info.column, message);
  (void)!::write(STDERR_FILENO, report.data(), report.size());
  return message;
}

namespace {

void on_terminate() {
  if (std::current_exception()) {
    log_current_exception();
  } else {
    write_panic_log(PanicInfo{"<terminate>", 0, 0, std::string("std::terminate called")});
  }
  // Ends the process without SIGABRT, so on_fatal_signal does not log the same fault again.
  std::_Exit(101);
}

void on_fatal_signal(int sig) {
  write_panic_log(PanicInfo{"<signal>", 0, 0, fmt::format("fatal signal {} ({})", sig, strsignal(sig))});
  // With the default action back, the raised signal, blocked until this handler returns, ends the
  // process, and the parent sees that signal as the cause.
  std::signal(sig, SIG_DFL);
  std::raise(sig);
}

}  // namespace

void install_panic_hook() {
  std::set_terminate(on_terminate);
  ensure_signal_stack();
  for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT}) {
    struct sigaction sa {};
    sa.sa_handler = on_fatal_signal;
    sigemptyset(&sa.sa_mask);
    // On the alternate stack: a stack overflow leaves no room on the thread's own.
    sa.sa_flags = SA_RESETHAND | SA_ONSTACK;
    sigaction(sig, &sa, nullptr);
  }
  // A write to a dead child's pipe must fail with EPIPE, never end the program.
  std::signal(SIGPIPE, SIG_IGN);
}

}  // namespace orvik
