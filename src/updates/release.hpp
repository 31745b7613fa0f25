#pragma once
// The update feed and its release: reading the feed document, the semantic-version comparison that
// decides whether it is newer, and the update record handed to the page.
#include <compare>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "common/result.hpp"

namespace orvik::updates {

struct SemVer {
  unsigned long long major = 0, minor = 0, patch = 0;
  std::vector<std::string> pre;  // pre-release identifiers; build metadata is dropped
};

// "1.2.3", "1.2.3-beta.2", "1.2.3+build.5"; a leading "v" is not a version.
std::optional<SemVer> parse_semver(std::string_view text);
// Precedence by the semantic-versioning rules (build metadata ignored).
std::strong_ordering compare_semver(const SemVer& a, const SemVer& b);

// This machine's key in the feed's "platforms": "linux-x86_64", "linux-aarch64", ...
std::string platform_key();

struct Release {
  std::string version;
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;
  std::string url;        // the package
  std::string signature;  // Base64 of the package's signature file
  Json raw;               // the feed's release object as it came
};

// Reads the feed document for `platform`. Fails with the text the page shows.
Result<Release> parse_feed(std::string_view body, std::string_view platform);

// The release when it is newer than `current`, nullopt when it is not.
Result<std::optional<Release>> newer_release(Release release, std::string_view current);

// The update record for the page: rid, currentVersion, version, date, body, rawJson, and
// installBlocked: why this copy cannot install it itself (the package manager keeps it, or another
// user), or null. The page then says so from the start and offers no install.
Json update_record(std::uint64_t rid, std::string_view current, const Release& r,
                   const std::optional<std::string>& install_blocked = std::nullopt);

}  // namespace orvik::updates
