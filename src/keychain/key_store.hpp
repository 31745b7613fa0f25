#pragma once
// api_keys.json: the user's provider keys, the custom endpoint's settings and the Gemini tier, in
// one small JSON object. Every operation reads the file afresh; a change writes the whole file
// again through api_keys.json.tmp. A store that cannot be read or parsed, or that is not an
// object, is never overwritten; so is one holding sealed keys that the master key at hand cannot
// open (a lost api_keys.key, a changed keyring), until the user moves it away and starts over. Key
// values are protected on disk (keychain/protect.hpp).
#include <array>
#include <filesystem>
#include <map>
#include <mutex>
#include <utility>
#include <vector>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.hpp"
#include "common/result.hpp"

namespace orvik::keychain {

// The strict view: every member, in byte order of the names, key members unprotected.
using KeyStore = std::map<std::string, Json>;
// The lenient view: the members whose value is a string.
using KeyStrings = std::map<std::string, std::string>;

// The provider ids (the catalogue's, in its order) name the key members of the store.
bool is_key_member(std::string_view name);

std::filesystem::path api_keys_path();

Result<KeyStore> load_key_store();
KeyStrings load_key_store_lenient();
// The same, handing back the load's message when the store could not be read.
KeyStrings load_key_store_lenient(std::optional<std::string>& problem);
KeyStrings collect_string_entries(KeyStore store);
Status save_key_store(const KeyStore& store);

// The written form: two-space indentation, members in byte order, "{}" when empty. Key members
// are protected (unless `protect` is false, for tests of the layout).
Result<std::string> serialize_key_store(const KeyStore& store, bool protect = true);

Result<std::string> validate_provider(std::string_view provider);
Status store_key(std::string_view provider, std::string_view key);
Status remove_key(std::string_view provider);
std::optional<std::string> get_stored_key(std::string_view provider);

struct KeyStatuses {
  // In provider order; empty when the store is unreadable.
  std::vector<std::pair<std::string, bool>> statuses;
  std::optional<std::string> unreadable;
  Json to_json() const;
};
KeyStatuses key_statuses();

std::optional<std::string> get_gemini_tier_value();
Status set_gemini_tier_value(std::optional<std::string> tier);

// Seals key values stored in plain text (a store written by hand or by an older version): the
// store is written again, under the change lock. True when it was; false when nothing was plain
// or the store is not one this program would write.
Result<bool> seal_plain_keys();
// The same at start: a store that cannot be sealed now (no master key to be had) is left for the
// next write, with a line on stderr.
void seal_plain_keys_at_start();

// The one lock held by every change of the store, from its strict load to the end of its save.
std::unique_lock<std::mutex> lock_key_store_for_change();

}  // namespace orvik::keychain
