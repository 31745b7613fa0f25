#pragma once
// The user's folders on Linux: home, configuration, local data (XDG), the user directories and the
// temporary folder.
#include <filesystem>
#include <optional>

#include "common/result.hpp"

namespace orvik::platform {

struct BaseDirs {
  std::filesystem::path home;        // $HOME, else the password database
  std::filesystem::path config;      // $XDG_CONFIG_HOME when absolute, else ~/.config
  std::filesystem::path data_local;  // $XDG_DATA_HOME when absolute, else ~/.local/share
};

// All three resolve together, or none does.
std::optional<BaseDirs> base_dirs();

// `Orvik` in the local data folder.
std::optional<std::filesystem::path> app_data_dir();
// A store in the app data folder; the bare file name when the user's folders cannot be resolved.
std::filesystem::path app_data_file(std::string_view name);

// Makes the app data folder private: the folder and every folder in it 0700, every file in it
// without group or other bits (0600), for what we own. Links are not followed. Returns how many
// entries were tightened. New files are private through the process's umask (077).
std::size_t tighten_app_data();
// The same for any tree (tests, and the app data folder itself).
std::size_t tighten_private_tree(const std::filesystem::path& root);
// The process's file-creation mask for private data: 077.
void use_private_umask();

// The user directories (xdg-user-dirs), falling back to the home-based defaults.
std::optional<std::filesystem::path> downloads_dir();
std::optional<std::filesystem::path> documents_dir();
std::optional<std::filesystem::path> desktop_dir();

// $TMPDIR when set and absolute, else /tmp.
std::filesystem::path temp_dir();
// Orvik's private per-user temporary root (0700, owned by us): created on demand.
Result<std::filesystem::path> private_temp_root();
// The path of that root whether or not it exists yet.
std::filesystem::path private_temp_root_path();

}  // namespace orvik::platform
