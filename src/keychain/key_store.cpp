/*
 * Moves the key file between its sealed form on disk and a map in memory that holds the opened
 * keys. The strict load opens sealed values and reports whatever stops it; the save seals them
 * again and replaces the file as a whole. A change takes the lock, loads strictly, edits the map
 * and saves, and a failed load ends it before anything is written. Load and save do not take the
 * lock themselves, so a caller that changes the store must hold it across both. Plain lookups take
 * no lock and mostly use the lenient view, which turns a failed load into an empty result and a
 * line on stderr.
 */
#include "keychain/key_store.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <unistd.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "common/atomic_store.hpp"
#include "common/catalogue.hpp"
#include "keychain/protect.hpp"
#include "platform/folders.hpp"

namespace orvik::keychain {
namespace fs = std::filesystem;

namespace {

// Orders changes within this process only. It is not recursive: code that holds it must not call
// store_key, remove_key or another function that takes it.
std::mutex g_change_lock;

// The line is built first and written with one call, so messages from several threads do not mix.
void keychain_line(const std::string& message) {
  std::string line = "[keychain] " + message + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
}

std::string errno_text(int err) { return std::strerror(err); }

}  // namespace

// A sealed value whose name is not in the catalogue counts as an ordinary member: the load leaves
// it sealed and the save writes it back unchanged.
bool is_key_member(std::string_view name) { return catalogue::provider(name) != nullptr; }

fs::path api_keys_path() { return platform::app_data_file("api_keys.json"); }

// The caller must keep the returned lock in a named variable; a discarded result unlocks at once.
std::unique_lock<std::mutex> lock_key_store_for_change() { return std::unique_lock(g_change_lock); }

namespace {

// The store's text; nullopt when there is no store.
Result<std::optional<std::string>> read_store_text(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // Only a missing file counts as no store. Taking a permission error for that too would let the
    // next save replace keys that are still there.
    if (errno == ENOENT) return std::optional<std::string>();
    return fail(fmt::format("{} could not be read ({}).", path.string(), errno_text(errno)));
  }
  std::string text;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Kept before the close, which may change errno.
      int err = errno;
      ::close(fd);
      return fail(fmt::format("{} could not be read ({}).", path.string(), errno_text(err)));
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return std::optional<std::string>(std::move(text));
}

}  // namespace

Result<KeyStore> load_key_store() {
  fs::path path = api_keys_path();
  auto read = read_store_text(path);
  if (!read) return fail(read.error());
  // No file is an empty store, not an error, so the first save can create it.
  if (!*read) return KeyStore{};
  const std::string& text = **read;
  // The reader's description names line and column and never quotes the text (it may be a key).
  auto parsed = parse_strict(text);
  if (!parsed) {
    return fail(fmt::format("{} could not be parsed ({}). Your keys are still in the file — Orvik will not "
                            "overwrite it.",
                            path.string(), parsed.error()));
  }
  if (!parsed->is_object()) {
    return fail(fmt::format("{} is valid JSON but not an object, so it is not a key store.", path.string()));
  }
  KeyStore store;
  std::vector<std::string> sealed_shut;
  for (auto& [name, value] : parsed->items()) {
    // A key in plain text, or a key member that is not a string, falls through and is kept as it
    // stands.
    if (is_key_member(name) && value.is_string()) {
      const std::string& raw = value.get_ref<const std::string&>();
      if (is_protected(raw)) {
        if (auto plain = unprotect_value(raw)) {
          store[name] = std::move(*plain);
        } else {
          // Collected rather than failing at the first, so the message can name every key that
          // does not open.
          sealed_shut.push_back(name);
        }
        continue;
      }
    }
    store[name] = value;
  }
  // Sealed keys that cannot be opened make the whole store unreadable: read as "no keys", the next
  // save would seal under a new master key beside entries that could then never be opened.
  if (!sealed_shut.empty()) {
    // Asked only to choose the message: a usable master key means it does not fit these entries,
    // kNoMasterKey means there is none, and any other error means the key could not be obtained
    // and is quoted below.
    auto key = master_key_state();
    if (key || key.error() == kNoMasterKey) {
      std::string why = key ? "the master key here does not open them (the keyring or api_keys.key changed, the "
                              "file comes from another account, or the entries are damaged)"
                            : "their master key is missing (api_keys.key is gone and the keyring does not hold it)";
      return fail(fmt::format("{} holds saved keys ({}) that cannot be opened: {}. Your keys are still in the file — "
                              "Orvik will not overwrite it. Put the master key back and reopen Settings; or, to start "
                              "over, move the file away, reopen Settings and enter your keys again.",
                              path.string(), fmt::join(sealed_shut, ", "), why));
    }
    // The key file is there but cannot be used: starting over means moving it away as well.
    return fail(fmt::format("{} holds saved keys ({}) that cannot be opened: {}. Your keys are still in the file — "
                            "Orvik will not overwrite it or the master key file. Put back a good copy of {} and "
                            "reopen Settings; or, to start over, move both files away, reopen Settings and enter "
                            "your keys again.",
                            path.string(), fmt::join(sealed_shut, ", "), key.error(),
                            master_key_file().filename().string()));
  }
  return store;
}

// Drops numbers, objects and other non-string members, so the result serves lookups; a save needs
// the full KeyStore or those members would be lost.
KeyStrings collect_string_entries(KeyStore store) {
  KeyStrings out;
  for (auto& [name, value] : store) {
    if (value.is_string()) out.emplace(name, value.get<std::string>());
  }
  return out;
}

KeyStrings load_key_store_lenient(std::optional<std::string>& problem) {
  auto store = load_key_store();
  if (!store) {
    keychain_line(store.error());
    problem = store.error();
    return {};
  }
  // Clears a message left in the caller's variable by an earlier load.
  problem.reset();
  return collect_string_entries(std::move(*store));
}

KeyStrings load_key_store_lenient() {
  std::optional<std::string> problem;
  return load_key_store_lenient(problem);
}

// Expects opened key values: one that is still sealed would be sealed a second time. Each sealing
// draws a new nonce, so saving the same keys again gives a different text.
Result<std::string> serialize_key_store(const KeyStore& store, bool protect) {
  Json out = Json::object();
  for (const auto& [name, value] : store) {
    if (is_key_member(name)) {
      if (value.is_string() && protect) {
        auto sealed = protect_value(value.get_ref<const std::string&>());
        // A key that cannot be sealed fails the whole save instead of going to disk in plain text.
        if (!sealed) return fail(sealed.error());
        out[name] = std::move(*sealed);
        continue;
      }
    }
    out[name] = value;
  }
  return to_indented(out);
}

Status save_key_store(const KeyStore& store) {
  fs::path path = api_keys_path();
  if (auto parent = path.parent_path(); !parent.empty()) {
    if (auto st = ensure_private_dir(parent); !st) return st;
  }
  // Done before the temporary file is made, so a sealing failure leaves the disk store as it was.
  auto text = serialize_key_store(store);
  if (!text) return fail(text.error());
  fs::path tmp = store_temp_path(path);
  ::unlink(tmp.c_str());  // left by an interrupted save; any failure shows at the creation below
  // The mode 0600 applies only to a file created here; O_EXCL refuses an existing one, which would
  // keep its own mode.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return fail(errno_text(errno));
  // A save that fails part-way (a full disk) leaves no temporary file behind.
  auto failed = [&](int err, bool close_fd) -> Status {
    if (close_fd) ::close(fd);
    ::unlink(tmp.c_str());
    return fail(errno_text(err));
  };
  std::string_view rest = *text;
  while (!rest.empty()) {
    ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return failed(errno, true);
    }
    // A write may take less than it was offered: if 4096 of 10000 bytes go out, the next round
    // starts at the remaining 5904.
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  // Flushed before the rename, so a power cut leaves the old store or the new one.
  if (::fsync(fd) != 0) return failed(errno, true);
  // Passes false because the descriptor must not be closed again after a failed close: its number
  // may already belong to another thread's file.
  if (::close(fd) != 0) return failed(errno, false);
  // The rename swaps the file in one step, so a reader without the lock sees the old store or the
  // new one, never a half-written one.
  if (::rename(tmp.c_str(), path.c_str()) != 0) return failed(errno, false);
  return {};
}

Result<std::string> validate_provider(std::string_view provider) {
  if (const auto* p = catalogue::provider(provider)) return p->id;
  return fail(fmt::format("Unknown provider: {}", provider));
}

// An empty key is stored as given, but get_stored_key and key_statuses then treat it as not set.
Status store_key(std::string_view provider, std::string_view key) {
  auto id = validate_provider(provider);
  if (!id) return fail(id.error());
  auto lock = lock_key_store_for_change();
  auto store = load_key_store();
  if (!store) return fail(store.error());
  (*store)[*id] = std::string(key);
  return save_key_store(*store);
}

// Removing a key that is not stored succeeds and still rewrites the file.
Status remove_key(std::string_view provider) {
  auto id = validate_provider(provider);
  if (!id) return fail(id.error());
  auto lock = lock_key_store_for_change();
  auto store = load_key_store();
  if (!store) return fail(store.error());
  store->erase(*id);
  return save_key_store(*store);
}

// An unknown provider, an unreadable store and an empty key all give nullopt; key_statuses is the
// call that tells an unreadable store apart.
std::optional<std::string> get_stored_key(std::string_view provider) {
  auto id = validate_provider(provider);
  if (!id) return std::nullopt;
  auto view = load_key_store_lenient();
  auto it = view.find(*id);
  if (it == view.end() || it->second.empty()) return std::nullopt;
  return it->second;
}

Json KeyStatuses::to_json() const {
  Json s = Json::object();
  for (const auto& [id, set] : statuses) s[id] = set;
  return Json{{"statuses", s}, {"unreadable", opt_json(unreadable)}};
}

KeyStatuses key_statuses() {
  KeyStatuses out;
  // Strict, so that a failed load reaches the caller as unreadable instead of as a list of keys
  // that are not set.
  auto store = load_key_store();
  if (!store) {
    keychain_line(store.error());
    out.unreadable = store.error();
    return out;
  }
  for (const auto& id : catalogue::provider_ids()) {
    auto it = store->find(id);
    // The type is tested first because get_ref throws on a value that is not a string.
    bool set = it != store->end() && it->second.is_string() && !it->second.get_ref<const std::string&>().empty();
    out.statuses.emplace_back(id, set);
  }
  return out;
}

std::optional<std::string> get_gemini_tier_value() {
  auto view = load_key_store_lenient();
  auto it = view.find("gemini_tier");
  if (it == view.end() || it->second.empty()) return std::nullopt;
  return it->second;
}

Status set_gemini_tier_value(std::optional<std::string> tier) {
  auto lock = lock_key_store_for_change();
  auto store = load_key_store();
  if (!store) return fail(store.error());
  if (tier) {
    (*store)["gemini_tier"] = *tier;
  } else {
    store->erase("gemini_tier");
  }
  return save_key_store(*store);
}

Result<bool> seal_plain_keys() {
  auto lock = lock_key_store_for_change();
  // Looks at the raw text because load_key_store opens sealed values, after which sealed and plain
  // keys look alike.
  auto read = read_store_text(api_keys_path());
  if (!read) return fail(read.error());
  if (!*read) return false;
  auto parsed = parse_strict(**read);
  if (!parsed || !parsed->is_object()) return false;  // never written; its loader says why
  bool plain = false;
  for (const auto& [name, value] : parsed->items())
    if (is_key_member(name) && value.is_string() && !is_protected(value.get_ref<const std::string&>())) plain = true;
  // Without this, each start would rewrite a store that is already sealed.
  if (!plain) return false;
  // The strict load also refuses a file where some sealed keys do not open, so a mix of those and
  // plain keys is left alone.
  auto store = load_key_store();
  if (!store) return fail(store.error());
  if (auto st = save_key_store(*store); !st) return fail(st.error());
  return true;
}

void seal_plain_keys_at_start() {
  auto r = seal_plain_keys();
  if (!r) keychain_line(fmt::format("stored keys left as they are for now: {}", r.error()));
}

}  // namespace orvik::keychain
