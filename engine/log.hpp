#pragma once
// The engine's own log, sidecar.log in the library root, rotated to .1, .2 and .3.
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>

namespace orvik::engine {

class EngineLog {
 public:
  static EngineLog& get();
  // Where the log lives; until set, lines go to standard error only.
  void open(const std::filesystem::path& file, std::uintmax_t rotate_bytes = 4u << 20);
  void line(const std::string& text);

 private:
  void rotate_locked();
  std::mutex mu_;
  std::filesystem::path file_;
  std::uintmax_t rotate_bytes_ = 4u << 20;
  int fd_ = -1;
};

inline void elog(const std::string& text) { EngineLog::get().line(text); }

}  // namespace orvik::engine
