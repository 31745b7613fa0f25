#pragma once
// Whether the updater may replace the installed program files. Not when the system's package
// manager installed them (its package leaves the file `system-package`, holding the package's name,
// beside the program files), nor when this user cannot change the folder or one of the program
// files in it. The answer is the reason the page shows.
#include <filesystem>

#include "common/result.hpp"

namespace orvik::updates {

// The name of the mark that the system package leaves beside the program files.
inline constexpr const char* kSystemPackageMark = "system-package";

Status check_install_location(const std::filesystem::path& dir);

}  // namespace orvik::updates
