/*
 * Sets two environment variables that steer the window libraries away from GL when no GPU can
 * serve it.
 */
#include "shell/window_env.hpp"

#include <cstdlib>
#include <cstring>
#include <filesystem>

namespace orvik::shell {

bool gpu_rendering_available() {
  if (const char* sw = std::getenv("LIBGL_ALWAYS_SOFTWARE"); sw && *sw && std::strcmp(sw, "0") != 0) return false;
  std::error_code ec;
  // With the error code, a missing /dev/dri gives an empty range instead of an exception, and the
  // answer is false.
  for (const auto& e : std::filesystem::directory_iterator("/dev/dri", ec))
    if (e.path().filename().string().starts_with("renderD")) return true;
  return false;
}

std::vector<std::string> prepare_software_window_env() {
  std::vector<std::string> set;
  if (gpu_rendering_available()) return set;
  for (auto [name, value] : {std::pair{"GDK_GL", "disable"}, std::pair{"WEBKIT_DISABLE_DMABUF_RENDERER", "1"}}) {
    if (std::getenv(name)) continue;
    if (::setenv(name, value, 0) == 0) set.emplace_back(name);
  }
  return set;
}

}  // namespace orvik::shell
