#pragma once
// Installing a verified package: the package is a ZIP holding the program files by their bare
// names (orvik, orvik-sidecar and, where the window back end is installed, orvik-gtk.so). They are
// first written beside the installed ones under temporary names and flushed; the commit then moves
// each over its installed file, the executable last, keeping a hard link to every file it
// replaces. A failure at any step puts back what was replaced and removes what was written, so the
// installed program stays as it was.
#include <filesystem>
#include <string>
#include <vector>

#include "common/result.hpp"

namespace orvik::updates {

// The program files an update may carry, in the order the commit replaces them.
const std::vector<std::string>& program_files();

// The folder of the running program, as it was found at start (the executable may be replaced
// while it runs).
std::filesystem::path installed_program_dir();

class StagedInstall {
 public:
  StagedInstall() = default;
  StagedInstall(StagedInstall&& o) noexcept;
  StagedInstall& operator=(StagedInstall&& o) noexcept;
  StagedInstall(const StagedInstall&) = delete;
  StagedInstall& operator=(const StagedInstall&) = delete;
  // Removes whatever was staged and not committed.
  ~StagedInstall();

  struct File {
    std::string name;
    std::filesystem::path staged;
  };
  std::filesystem::path dir;
  std::vector<File> files;  // in commit order
};

// The temporary name of a staged file, and of the kept previous file, beside `target`.
std::filesystem::path staged_path(const std::filesystem::path& dir, const std::string& name);
std::filesystem::path previous_path(const std::filesystem::path& dir, const std::string& name);

// Unpacks the package's program files beside the installed ones. Every entry must be a program
// file and a regular file (no link, device or folder); orvik and orvik-sidecar must be there, and
// so must each program file installed now. Every entry is checked before anything is written.
Result<StagedInstall> stage_package(const std::filesystem::path& package, const std::filesystem::path& install_dir);

// Moves the staged files over the installed ones; on a failure, everything is put back.
Status commit_install(StagedInstall& staged);

}  // namespace orvik::updates
