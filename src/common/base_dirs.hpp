#pragma once
// Where the user's folders are: home, configuration and local data (XDG), and the temporary
// folder. Read from the environment at each call; the user directories, the app data folder and
// the private folders built on them are the platform's (platform/folders.hpp).
#include <filesystem>
#include <optional>

namespace orvik {

struct BaseDirs {
  std::filesystem::path home;        // $HOME, else the password database
  std::filesystem::path config;      // $XDG_CONFIG_HOME when absolute, else ~/.config
  std::filesystem::path data_local;  // $XDG_DATA_HOME when absolute, else ~/.local/share
};

// All three resolve together, or none does.
std::optional<BaseDirs> base_dirs();

// $TMPDIR when set and absolute, else /tmp.
std::filesystem::path temp_dir();

}  // namespace orvik
