/*
 * Gives tests a throwaway directory and environment values that revert when their object leaves
 * scope. FakeHome joins the two: its directory is made first, the variables then point into it,
 * and destruction in reverse order restores them before the directory goes. The environment
 * belongs to the whole process, so overlapping scopes for one variable must nest.
 */
#pragma once
// Test helpers: a temporary folder removed at the end, and environment variables restored.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <unistd.h>

namespace orvik::test {

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "orvik-test-XXXXXX").string();
    // mkdtemp overwrites the X's in place, so it needs a writable buffer.
    char* p = ::mkdtemp(tmpl.data());
    if (!p) throw std::runtime_error("mkdtemp failed");
    path_ = p;
  }
  ~TempDir() {
    std::error_code ec;
    // A test may have taken away rights on the top folder, which would stop remove_all from
    // emptying it.
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all, ec);
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& s) const { return path_ / s; }

 private:
  std::filesystem::path path_;
};

class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    // Copied before setenv, which may invalidate the pointer; a variable that was unset leaves
    // old_ empty and is unset again later.
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_.c_str(), old_->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// A fresh HOME with XDG folders inside it, and no state database override.
struct FakeHome {
  TempDir dir;
  ScopedEnv home{"HOME", dir.path().string()};
  ScopedEnv data{"XDG_DATA_HOME", (dir.path() / ".local/share").string()};
  ScopedEnv config{"XDG_CONFIG_HOME", (dir.path() / ".config").string()};
  ScopedEnv tmp{"TMPDIR", (dir.path() / "tmp").string()};
  ScopedEnv db{"ORVIK_STATE_DB", std::nullopt};
  ScopedEnv vurn{"VURN_STATE_DB", std::nullopt};
  // TMPDIR now names this folder, and temp_directory_path fails if it does not exist.
  FakeHome() { std::filesystem::create_directories(dir.path() / "tmp"); }
  std::filesystem::path app_data() const { return dir.path() / ".local/share/Orvik"; }
};

// A file that cannot be opened gives an empty string.
inline std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void spit(const std::filesystem::path& p, const std::string& text) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

}  // namespace orvik::test
