#pragma once
// The one redaction of the application: user names, home folders and keys are taken out of a text
// before it leaves the machine (the bug report) or is shown for copying (model-log messages).
#include <string>
#include <string_view>
#include <vector>

#include "keychain/key_store.hpp"

namespace orvik::diagnostics {

inline constexpr std::string_view kUserPlaceholder = "<USER>";
inline constexpr std::string_view kKeyPlaceholder = "<API-KEY>";
inline constexpr std::string_view kHomePlaceholder = "<HOME>";

// Who the user is on this machine: the home folders ($HOME and the account's home) and the login
// names (the account's name, $USER, $LOGNAME), without duplicates, longest first.
struct Identity {
  std::vector<std::string> homes;
  std::vector<std::string> logins;
};
Identity current_identity();

// The stored key texts to replace, in provider order; blank values are skipped.
std::vector<std::string> stored_key_values(const keychain::KeyStrings& store);

// The passes, in their order:
// 1. home folders in the usual places (/Users/, /home/, drive:\Users\, drive:/Users/): the name
//    becomes "<USER>";
// 2. the literal home folders of `who`, wherever they lie, become "<HOME>";
// 3. every stored key of 8 bytes or more becomes "<API-KEY>";
// 4. the general key and token forms become "<API-KEY>" (header and field names remain);
// 5. the login names of `who`, standing on their own (no letter or digit either side), become
//    "<USER>".
std::string redact_with(std::string_view text, const std::vector<std::string>& stored_keys, const Identity& who);

// Book names out of a text: first the last component of any path that names a book file (".epub",
// ".pdf" and the other book forms) becomes "<REDACTED>", its extension kept; then each of `names`
// (titles and file names, longest first; blank ones and ones under four bytes are skipped)
// becomes "<REDACTED>" wherever it stands.
std::string redact_book_names(std::string_view text, const std::vector<std::string>& names);

// redact_with over the key store as it is now (read on every call) and the current identity.
// Never fails; an unreadable store only leaves the stored-key pass empty.
std::string redact_sensitive_text(std::string_view text);

}  // namespace orvik::diagnostics
