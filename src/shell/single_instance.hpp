#pragma once
// The single-instance guard: a Unix socket in $XDG_RUNTIME_DIR named after the application
// identifier. The first start holds it; a later start hands its arguments and working folder over
// to the first and ends.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/result.hpp"

namespace orvik::shell {

class SingleInstance {
 public:
  using OnSecond = std::function<void(std::vector<std::string> args, std::string cwd)>;

  // The guard when this is the first instance; nullopt when a running instance took the hand-over
  // (the caller then exits 0); an error when neither worked.
  static Result<std::optional<SingleInstance>> acquire(std::string_view identifier,
                                                       const std::vector<std::string>& args,
                                                       const std::string& cwd);
  // Where the guard's socket lives.
  static std::filesystem::path socket_path(std::string_view identifier);

  SingleInstance(SingleInstance&&) noexcept;
  SingleInstance& operator=(SingleInstance&&) noexcept;
  ~SingleInstance();

  // Starts answering later starts; on_second runs on an I/O thread.
  void listen(OnSecond on_second);
  // Closes and removes the socket (before a restart, and at exit).
  void release();

  struct Impl;

 private:
  explicit SingleInstance(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

}  // namespace orvik::shell
