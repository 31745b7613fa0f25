#pragma once
// Checks of paths named by the page: conversion folders the application may read and edit, and
// output files the user chose.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"

namespace orvik::db {

// True for a folder that holds a regular `source.epub` and lies either under Orvik's private
// per-user temporary folder or directly inside the library root's `clippings` or `bound` folder.
// Never fails.
bool is_conversion_folder(std::string_view root);

// The path to write a user-chosen output file to (the folder's canonical form joined with the
// file name), or the message the command returns.
Result<std::filesystem::path> validate_output_path(std::string_view raw);

// Where a save dialog first offers `file_name`: in the folder of the first of `near_files` (the
// book's own output, say) where validate_output_path accepts it, else in Downloads, else in the
// home folder; the bare name when none is accepted. A book's files inside the library never
// qualify while the library lies in the app data folder, which the check refuses.
std::filesystem::path default_save_path(const std::vector<std::string>& near_files, const std::string& file_name);

// How many bytes longer than a finished book's file name its temporary names are: the engine
// writes the book as ".<name>.XXXXXX" beside it, and the archive writer writes that one through
// ".<name>.XXXXXX.XXXXXX" in turn.
inline constexpr std::size_t kOutputTempNameExtra = 15;

// Refuses a file name for an output file in `dir` whose temporary names would be longer than the
// folder's file system lets a name be (asked of the folder; 255 bytes when it cannot say). The
// application checks it before a run starts, and the engine again before its first request.
Status check_output_file_name(const std::filesystem::path& dir, const std::filesystem::path& name);

// nullopt for nullopt (nothing is checked); otherwise validate_output_path as text.
Result<std::optional<std::string>> validate_optional_output_path(const std::optional<std::string>& raw);

// Component-wise path relations: `p` lies under `base` (a path lies under itself), and equality.
bool path_lies_under(const std::filesystem::path& p, const std::filesystem::path& base);
bool path_equals(const std::filesystem::path& a, const std::filesystem::path& b);

}  // namespace orvik::db
