#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "shell/window_env.hpp"

using namespace orvik::shell;

// Software rendering forced stands for a machine without a GPU. A variable the user set is
// theirs: it is neither changed nor named as the application's own.
TEST(WindowEnv, WithoutGpuGlIsLeftAloneButTheUsersOwnSettingsStand) {
  ::setenv("LIBGL_ALWAYS_SOFTWARE", "1", 1);
  ::unsetenv("GDK_GL");
  ::setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "0", 1);
  EXPECT_FALSE(gpu_rendering_available());
  auto set = prepare_software_window_env();
  EXPECT_EQ(set, std::vector<std::string>{"GDK_GL"});
  EXPECT_STREQ(std::getenv("GDK_GL"), "disable");
  EXPECT_STREQ(std::getenv("WEBKIT_DISABLE_DMABUF_RENDERER"), "0");
  // Asked again, nothing more is the application's.
  EXPECT_TRUE(prepare_software_window_env().empty());
  ::unsetenv("GDK_GL");
  ::unsetenv("WEBKIT_DISABLE_DMABUF_RENDERER");
  ::unsetenv("LIBGL_ALWAYS_SOFTWARE");
}
