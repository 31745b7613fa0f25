/*
 * Decides which folders count as conversion folders and where a finished book may be written. Both
 * checks resolve symbolic links and `..` first and then compare paths component by component, so
 * that the real location counts and not its spelling. The default for a save dialog is found by
 * running candidate folders through the same output check.
 */
#include "db/paths.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <vector>

#include "common/base_dirs.hpp"
#include "common/utf8.hpp"
#include "db/locations.hpp"
#include "platform/folders.hpp"

namespace orvik::db {
namespace fs = std::filesystem;

namespace {

// Empty components are dropped, so `/a/b/` and `/a/b` compare equal. Comparing whole components
// also keeps `/data/books` from counting as lying under `/data/book`.
std::vector<std::string> components(const fs::path& p) {
  std::vector<std::string> out;
  for (const auto& c : p)
    if (!c.empty()) out.push_back(c.native());
  return out;
}

std::optional<fs::path> try_canonical(const fs::path& p) {
  std::error_code ec;
  fs::path c = fs::canonical(p, ec);
  if (ec) return std::nullopt;
  return c;
}

fs::path canonical_or_same(const fs::path& p) { return try_canonical(p).value_or(p); }

// Orvik's private temporary root, canonical, when it exists and only this user can use it.
std::optional<fs::path> private_temp_root_if_ours() {
  fs::path root = platform::private_temp_root_path();
  struct stat st {};
  // `lstat` does not follow a link, so a link standing in for the folder is refused by the
  // directory test.
  if (::lstat(root.c_str(), &st) != 0) return std::nullopt;
  // Any group or other permission bit disqualifies the folder: 0700 & 0077 is 0, while 0750 & 0077
  // is 0050.
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::getuid() || (st.st_mode & 0077) != 0) return std::nullopt;
  return try_canonical(root);
}

std::string lossy(const fs::path& p) { return utf8_lossy(p.native()); }

}  // namespace

bool path_lies_under(const fs::path& p, const fs::path& base) {
  auto pc = components(p), bc = components(base);
  if (bc.size() > pc.size()) return false;
  for (std::size_t i = 0; i < bc.size(); ++i)
    if (pc[i] != bc[i]) return false;
  return true;
}

bool path_equals(const fs::path& a, const fs::path& b) { return components(a) == components(b); }

bool is_conversion_folder(std::string_view root_text) {
  // The system would read a path with a NUL byte only up to it: never the folder that was named.
  if (root_text.find('\0') != std::string_view::npos) return false;
  fs::path root(root_text);
  std::error_code ec;
  if (!fs::is_regular_file(root / "source.epub", ec)) return false;
  auto library = parent_of(state_db_path());
  if (!library) return false;
  fs::path croot = canonical_or_same(root);
  // Only Orvik's own 0700 temporary folder counts, never any folder under a temporary folder
  // that every user of the machine can write to.
  if (auto temp = private_temp_root_if_ours(); temp && path_lies_under(croot, *temp)) return true;
  auto parent = parent_of(croot);
  if (!parent) return false;
  // Equality, not `path_lies_under`: the folder must sit directly in `clippings`, so
  // `clippings/a/b` does not count.
  if (path_equals(*parent, canonical_or_same(*library / "clippings"))) return true;
  return path_equals(*parent, canonical_or_same(*library / "bound"));
}

Status check_output_file_name(const fs::path& dir, const fs::path& name) {
  long limit = ::pathconf(dir.empty() ? "." : dir.c_str(), _PC_NAME_MAX);
  // `pathconf` gives -1 when there is no limit or it cannot say. With 255, a name may have 240
  // bytes: 241 + 15 = 256 is one too many.
  std::size_t max = limit > 0 ? static_cast<std::size_t>(limit) : 255;
  std::size_t len = name.native().size();
  if (len + kOutputTempNameExtra <= max) return {};
  std::size_t allowed = max > kOutputTempNameExtra ? max - kOutputTempNameExtra : 0;
  return fail(fmt::format("output_path file name is too long: {} bytes, and a name in this folder may have at most {} "
                          "(the book is first written under a temporary name {} bytes longer). Choose a shorter name: {}",
                          len, allowed, kOutputTempNameExtra, lossy(name)));
}

Result<fs::path> validate_output_path(std::string_view raw) {
  fs::path p(raw);
  if (!p.is_absolute()) return fail(fmt::format("output_path must be absolute: {}", raw));
  auto parent = parent_of(p);
  if (!parent) return fail(fmt::format("output_path has no parent dir: {}", raw));
  std::error_code ec;
  // A NUL byte would cut the path short wherever it is used: no such folder can be opened.
  if (raw.find('\0') != std::string_view::npos) ec = std::make_error_code(std::errc::invalid_argument);
  // Only the parent is resolved, since the output file need not exist yet; the parent must. The
  // folder tests below all use this resolved form.
  fs::path cparent = ec ? fs::path() : fs::canonical(*parent, ec);
  if (ec)
    return fail(fmt::format("output_path parent dir not accessible ({}): {} (os error {})", lossy(*parent),
                            ec.message(), ec.value()));
  fs::path name = p.filename();
  if (name.empty() || name == "." || name == "..") return fail(fmt::format("output_path has no filename: {}", raw));
  auto home = base_dirs();
  if (!home) return fail("Could not resolve user directories");
  auto base = base_dirs();
  if (!base) return fail("Could not resolve base directories");
  // The whole local data folder is internal state: the key store, the state database and every
  // other application's data live there.
  if (auto data = try_canonical(base->data_local); data && path_lies_under(cparent, *data))
    return fail(fmt::format(
        "output_path must not be inside the app data directory (that's internal state, not user output): {}", raw));
  // The data folder is refused before this list is consulted because it can lie under the home
  // directory, which the list would accept. A root that is unknown or cannot be resolved is passed
  // over, and one match is enough.
  std::vector<std::optional<fs::path>> roots = {platform::downloads_dir(), platform::documents_dir(),
                                                platform::desktop_dir(), home->home};
  bool allowed = false;
  for (const auto& r : roots) {
    if (!r) continue;
    auto c = try_canonical(*r);
    if (c && path_lies_under(cparent, *c)) {
      allowed = true;
      break;
    }
  }
  if (!allowed)
    return fail(fmt::format("output_path must live under Downloads, Documents, Desktop, or the home directory: {}", raw));
  if (auto st = check_output_file_name(cparent, name); !st) return fail(st.error());
  fs::path target = cparent / name;
  // The engine would write through a link, wherever it points (the key store, for one).
  struct stat st {};
  // A target that does not exist makes `lstat` fail and passes; an existing regular file passes as
  // well.
  if (::lstat(target.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
    return fail(fmt::format("output_path must not be a symbolic link: {}", raw));
  return target;
}

// Tries folders in order of preference: those of the given files, Downloads, home. For a bare
// `book.epub` in `near_files` the parent is empty and is skipped, so the search would start at
// Downloads.
fs::path default_save_path(const std::vector<std::string>& near_files, const std::string& file_name) {
  std::vector<fs::path> folders;
  for (const auto& f : near_files)
    if (auto d = fs::path(f).parent_path(); !f.empty() && !d.empty()) folders.push_back(d);
  if (auto d = platform::downloads_dir()) folders.push_back(*d);
  if (auto b = base_dirs()) folders.push_back(b->home);
  for (const auto& d : folders) {
    std::error_code ec;
    // The check takes text, hence the lossy form, while the path returned keeps its native bytes.
    // The check's message is dropped: a refusal only moves on to the next folder.
    if (fs::is_directory(d, ec) && validate_output_path(lossy(d / file_name))) return d / file_name;
  }
  return fs::path(file_name);
}

Result<std::optional<std::string>> validate_optional_output_path(const std::optional<std::string>& raw) {
  if (!raw) return std::optional<std::string>{};
  auto p = validate_output_path(*raw);
  if (!p) return fail(p.error());
  return std::optional<std::string>(lossy(*p));
}

}  // namespace orvik::db
