#pragma once
// The user's folders on Linux, built on where the base folders are (common/base_dirs.hpp): the app
// data folder, the user directories, and the private folders and files that this user alone may use.
#include <filesystem>
#include <optional>
#include <string_view>

#include "common/result.hpp"

namespace orvik::platform {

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

// Orvik's private per-user temporary root (0700, owned by us): created on demand.
Result<std::filesystem::path> private_temp_root();
// The path of that root whether or not it exists yet.
std::filesystem::path private_temp_root_path();

// ---- Private folders and files ------------------------------------------------------------------
// Files that only this user may see, in folders that only this user may use: the window's icon
// files for the tray host, and whatever else the application hands to other programs of the same
// user by path. Nothing here ever follows a link: a folder is opened without following one and
// checked on its open handle (a folder, owned by this user, closed to group and others), and a
// file is written under a fresh name (O_CREAT | O_EXCL) and renamed over the old one, which
// replaces a link instead of writing through it. (They live here, with the folders, because the
// window back end is a module that takes them from the executable: they must be linked into it.)

// `orvik` in the user's runtime folder ($XDG_RUNTIME_DIR) when that folder is the user's own and
// closed to others; else the private temporary root. Made 0700 on demand; refused (with why) when
// it is a link, another user owns it, or others may enter it.
Result<std::filesystem::path> private_runtime_dir();

// The folder `name` inside `parent` (a folder only this user may use), made 0700 when missing;
// refused like private_runtime_dir.
Result<std::filesystem::path> private_subdir(const std::filesystem::path& parent, std::string_view name);

// Writes `bytes` as the file `name` (a bare file name) in `dir` (0600), replacing what was there:
// a file, or a link, which is replaced and never written through. `dir` must be a folder only
// this user may use. On failure nothing is left beside it.
Status write_private_file(const std::filesystem::path& dir, std::string_view name, std::string_view bytes);

}  // namespace orvik::platform
