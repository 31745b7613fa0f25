#include "keychain/protect.hpp"

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <future>
#include <map>
#include <mutex>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <fmt/format.h>
#include <libsecret/secret.h>
#include <sodium.h>

#include "common/panic.hpp"
#include "platform/folders.hpp"

namespace orvik::keychain {
namespace fs = std::filesystem;

namespace {

using MasterKey = std::array<unsigned char, crypto_secretbox_KEYBYTES>;

// How long a Secret Service call may take before we give up on it for this process.
constexpr auto kSecretServiceTimeout = std::chrono::milliseconds(1500);

const SecretSchema* master_schema() {
  static const SecretSchema schema = {
      "com.orvik.desktop.MasterKey",
      SECRET_SCHEMA_NONE,
      {{"purpose", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &schema;
}

std::string to_base64(const unsigned char* data, std::size_t len) {
  std::string out(sodium_base64_ENCODED_LEN(len, sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), data, len, sodium_base64_VARIANT_ORIGINAL);
  out.resize(std::strlen(out.c_str()));
  return out;
}

std::optional<std::vector<unsigned char>> from_base64(std::string_view text) {
  std::vector<unsigned char> out(text.size());
  std::size_t len = 0;
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &len, nullptr,
                        sodium_base64_VARIANT_ORIGINAL) != 0) {
    return std::nullopt;
  }
  out.resize(len);
  return out;
}

// A session bus is there to ask; without one every libsecret call would only wait and fail.
bool session_bus_present() {
  if (const char* a = std::getenv("DBUS_SESSION_BUS_ADDRESS"); a && *a) {
    return std::string_view(a).find("disabled:") != 0;  // the standard way to say "no bus"
  }
  if (const char* r = std::getenv("XDG_RUNTIME_DIR"); r && *r) {
    struct stat st{};
    std::string bus = std::string(r) + "/bus";
    if (::stat(bus.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) return true;
  }
  return false;
}

// libsecret, and the GLib beneath it, are opened on first use: a process that never asks the
// keyring maps none of them (they are most of what an idle headless application would hold).
struct SecretApi {
  decltype(&secret_password_lookup_sync) lookup = nullptr;
  decltype(&secret_password_store_sync) store = nullptr;
  decltype(&secret_password_free) free_password = nullptr;
  decltype(&g_error_free) free_error = nullptr;
};

const SecretApi* secret_api() {
  static const SecretApi* api = []() -> const SecretApi* {
    void* h = ::dlopen("libsecret-1.so.0", RTLD_NOW | RTLD_LOCAL);
    if (!h) {
      std::fprintf(stderr, "[keychain] the Secret Service library could not be loaded: %s\n", ::dlerror());
      return nullptr;
    }
    static SecretApi a;
    a.lookup = reinterpret_cast<decltype(a.lookup)>(::dlsym(h, "secret_password_lookup_sync"));
    a.store = reinterpret_cast<decltype(a.store)>(::dlsym(h, "secret_password_store_sync"));
    a.free_password = reinterpret_cast<decltype(a.free_password)>(::dlsym(h, "secret_password_free"));
    a.free_error = reinterpret_cast<decltype(a.free_error)>(::dlsym(h, "g_error_free"));
    if (!a.lookup || !a.store || !a.free_password || !a.free_error) {
      std::fprintf(stderr, "[keychain] the Secret Service library lacks an entry\n");
      return nullptr;
    }
    return &a;  // the library stays loaded for the life of the process
  }();
  return api;
}

// Runs a Secret Service call on its own thread and waits a short while for it. A call that does
// not answer in time is abandoned (its thread finishes on its own) and counts as no service.
template <class T, class F>
std::optional<T> with_timeout(F fn) {
  auto task = std::make_shared<std::packaged_task<std::optional<T>()>>(std::move(fn));
  auto fut = task->get_future();
  std::thread([task] {
    set_thread_name("secret-service");
    (*task)();
  }).detach();
  if (fut.wait_for(kSecretServiceTimeout) != std::future_status::ready) return std::nullopt;
  return fut.get();
}

std::optional<MasterKey> decode_key(std::string_view text) {
  auto bytes = from_base64(text);
  if (!bytes || bytes->size() != crypto_secretbox_KEYBYTES) return std::nullopt;
  MasterKey key;
  std::memcpy(key.data(), bytes->data(), key.size());
  return key;
}

// nullopt: no answer; Some(nullopt): the service answered and holds no key.
std::optional<std::optional<MasterKey>> secret_service_lookup() {
  if (!session_bus_present()) return std::nullopt;
  const SecretApi* api = secret_api();
  if (!api) return std::nullopt;
  return with_timeout<std::optional<MasterKey>>([api]() -> std::optional<std::optional<MasterKey>> {
    GError* err = nullptr;
    gchar* pw = api->lookup(master_schema(), nullptr, &err, "purpose", "api-keys", nullptr);
    if (err) {
      api->free_error(err);
      return std::nullopt;
    }
    if (!pw) return std::optional<MasterKey>{};
    auto key = decode_key(pw);
    api->free_password(pw);
    if (!key) return std::nullopt;  // unusable entry: do not trust the service for this process
    return std::optional<MasterKey>(*key);
  }).value_or(std::nullopt);
}

bool secret_service_store(const MasterKey& key) {
  if (!session_bus_present()) return false;
  const SecretApi* api = secret_api();
  if (!api) return false;
  std::string text = to_base64(key.data(), key.size());
  auto ok = with_timeout<bool>([api, text]() -> std::optional<bool> {
    GError* err = nullptr;
    gboolean done = api->store(master_schema(), SECRET_COLLECTION_DEFAULT, "Orvik API key store", text.c_str(), nullptr,
                               &err, "purpose", "api-keys", nullptr);
    if (err) {
      api->free_error(err);
      return false;
    }
    return done == TRUE;
  });
  return ok.value_or(false);
}

// The key of the key file; nullopt when there is none, or the reason it cannot be used.
Result<std::optional<MasterKey>> read_key_file(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    if (errno == ENOENT) return std::optional<MasterKey>();
    if (errno == ELOOP) return fail(fmt::format("{} is a link, not a master key file", path.string()));
    return fail(fmt::format("{} cannot be read ({})", path.string(), std::strerror(errno)));
  }
  char buf[256];
  ssize_t n = ::read(fd, buf, sizeof buf);
  int err = errno;
  ::close(fd);
  if (n < 0) return fail(fmt::format("{} cannot be read ({})", path.string(), std::strerror(err)));
  std::string_view text(buf, static_cast<std::size_t>(n));
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
  auto key = decode_key(text);
  if (!key) return fail(fmt::format("{} is damaged: it does not hold a master key", path.string()));
  return std::optional<MasterKey>(*key);
}

Status write_key_file(const fs::path& path, const MasterKey& key) {
  if (auto st = ensure_private_dir(path.parent_path()); !st) return st;
  // O_EXCL: two processes racing here must not end up with two different keys.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return fail(std::strerror(errno));
  std::string text = to_base64(key.data(), key.size()) + "\n";
  bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ok = ::fsync(fd) == 0 && ok;
  ::close(fd);
  if (!ok) {
    ::unlink(path.c_str());
    return fail("cannot write the master key file");
  }
  return {};
}

std::mutex g_key_lock;
std::map<fs::path, MasterKey> g_keys;  // by key file, so a new HOME gets its own key

Result<MasterKey> master_key(bool create) {
  if (sodium_init() < 0) return fail("libsodium could not be initialised");
  std::lock_guard lock(g_key_lock);
  fs::path file = master_key_file();
  if (auto it = g_keys.find(file); it != g_keys.end()) return it->second;
  // A key file, once made, is the key of this user: it wins over the service. One that is there
  // but cannot be used is never replaced: the keys sealed with it would be lost for good.
  auto from_file = read_key_file(file);
  if (!from_file) return fail(from_file.error());
  if (*from_file) return g_keys[file] = **from_file;
  if (auto found = secret_service_lookup(); found && *found) return g_keys[file] = **found;
  if (!create) return fail(std::string(kNoMasterKey));
  MasterKey key;
  randombytes_buf(key.data(), key.size());
  if (!secret_service_store(key)) {
    if (auto st = write_key_file(file, key); !st) {
      // Another process may just have made it.
      if (auto k = read_key_file(file); k && *k) return g_keys[file] = **k;
      return fail("cannot keep the master key: " + st.error());
    }
  }
  return g_keys[file] = key;
}

}  // namespace

Status ensure_private_dir(const fs::path& dir) {
  if (dir.empty()) return {};
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) {
    if (auto parent = dir.parent_path(); !parent.empty() && parent != dir && !fs::is_directory(parent, ec)) {
      fs::create_directories(parent, ec);
      if (ec) return fail(ec.message());
    }
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return fail(std::strerror(errno));
  }
  // Our own app data folder is kept private even when another store made it first.
  if (auto app = platform::app_data_dir(); app && *app == dir) {
    struct stat st{};
    if (::stat(dir.c_str(), &st) == 0 && st.st_uid == ::getuid() && (st.st_mode & 077) != 0) {
      ::chmod(dir.c_str(), 0700);
    }
  }
  return {};
}

bool have_master_key() { return master_key(false).has_value(); }

Status master_key_state() {
  auto key = master_key(false);
  if (!key) return fail(key.error());
  return {};
}

bool is_protected(std::string_view value) { return value.starts_with(kProtectedMarker); }

fs::path master_key_file() { return platform::app_data_file("api_keys.key"); }

void forget_master_key_for_tests() {
  std::lock_guard lock(g_key_lock);
  g_keys.clear();
}

Result<std::string> protect_value(std::string_view plain) {
  auto key = master_key(true);
  if (!key) {
    std::error_code ec;
    // A key file that is there but cannot be used seals no key in the store (the store read before
    // this save would have failed), yet it is never replaced without the user.
    if (fs::exists(fs::symlink_status(master_key_file(), ec)))
      return fail(fmt::format("The key cannot be sealed: {}. Orvik does not replace that file; move it away and save "
                              "the key again.",
                              key.error()));
    return fail(key.error());
  }
  std::vector<unsigned char> buf(crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES + plain.size());
  unsigned char* nonce = buf.data();
  randombytes_buf(nonce, crypto_secretbox_NONCEBYTES);
  crypto_secretbox_easy(nonce + crypto_secretbox_NONCEBYTES, reinterpret_cast<const unsigned char*>(plain.data()),
                        plain.size(), nonce, key->data());
  return std::string(kProtectedMarker) + to_base64(buf.data(), buf.size());
}

std::optional<std::string> unprotect_value(std::string_view value) {
  if (!is_protected(value)) return std::nullopt;
  auto bytes = from_base64(value.substr(kProtectedMarker.size()));
  if (!bytes || bytes->size() < crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES) return std::nullopt;
  auto key = master_key(false);
  if (!key) return std::nullopt;
  std::size_t len = bytes->size() - crypto_secretbox_NONCEBYTES - crypto_secretbox_MACBYTES;
  std::string plain(len, '\0');
  if (crypto_secretbox_open_easy(reinterpret_cast<unsigned char*>(plain.data()),
                                 bytes->data() + crypto_secretbox_NONCEBYTES,
                                 bytes->size() - crypto_secretbox_NONCEBYTES, bytes->data(), key->data()) != 0) {
    sodium_memzero(plain.data(), plain.size());
    return std::nullopt;
  }
  return plain;
}

}  // namespace orvik::keychain
