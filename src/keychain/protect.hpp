#pragma once
// Protection of the key values in api_keys.json: each value is sealed (libsodium secretbox) under a
// per-user master key and written as the marker followed by the Base64 text of nonce + box. The
// master key lives in the Secret Service when one answers, else in a 0600 file in the app data
// folder.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace orvik::keychain {

// Written in front of a protected value.
inline constexpr std::string_view kProtectedMarker = "orvik-sealed:v1:";

bool is_protected(std::string_view value);

// The protected form of a key text, or a message when no master key can be had.
Result<std::string> protect_value(std::string_view plain);
// The key text of a protected value; nullopt when it cannot be opened (another user's store, a lost
// master key, a damaged value).
std::optional<std::string> unprotect_value(std::string_view protected_value);

// Whether a master key can be had without making one (the key file, or the Secret Service).
bool have_master_key();
// The same, with why not: kNoMasterKey when there is none anywhere, else what is wrong with the
// key file (damaged, unreadable, a link).
inline constexpr std::string_view kNoMasterKey = "no master key";
Status master_key_state();

// Creates a folder (0700) with its missing ancestors; the app data folder is made private.
Status ensure_private_dir(const std::filesystem::path& dir);

// The master key file used when no Secret Service answers.
std::filesystem::path master_key_file();

// Forgets the master key held for this process (tests switch homes).
void forget_master_key_for_tests();

}  // namespace orvik::keychain
