/*
 * Keeps one port number in a small JSON store, with 0 standing for no port: a failed or unusable
 * read gives 0, and 0 is not written.
 */
#include "app/headless_port.hpp"

#include "common/atomic_store.hpp"
#include "common/json.hpp"
#include "platform/folders.hpp"

namespace orvik::app {

namespace fs = std::filesystem;

fs::path headless_port_path() { return platform::app_data_file("headless_port.json"); }

std::uint16_t remembered_headless_port() {
  if (!platform::app_data_dir()) return 0;
  auto text = read_file(headless_port_path());
  if (!text) return 0;
  auto j = parse_lenient(*text);
  if (!j || !j->is_object()) return 0;
  auto it = j->find("port");
  if (it == j->end() || !it->is_number_integer()) return 0;
  auto port = it->get<std::int64_t>();
  // The range is checked on 64 bits before narrowing: 70000 cast straight to 16 bits would pass as
  // port 4464.
  return port > 0 && port <= 65535 ? static_cast<std::uint16_t>(port) : 0;
}

Status remember_headless_port(std::uint16_t port) {
  // Without the user's folders there is nowhere to keep it (never the working folder).
  if (port == 0 || !platform::app_data_dir() || port == remembered_headless_port()) return {};
  return write_json_store(headless_port_path(), Json{{"port", port}});
}

}  // namespace orvik::app
