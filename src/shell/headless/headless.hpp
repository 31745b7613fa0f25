#pragma once
// The headless back end: the same page, commands and channels over loopback HTTP and WebSocket.
//
//   GET  /...                 the page and its files, served as the window's private scheme does
//   POST /ipc/<name>          body = JSON arguments; "Authorization: Bearer TOKEN"
//                             200 {"ok":true,"value":V} | 200 {"ok":false,"error":"..."}
//                             401 without the token, 403 for a foreign Origin or Host
//   GET  /channel/<id>?token= WebSocket; each message is one value sent into channel <id>, in order
//   with test hooks only: POST /test/dialogs, POST /test/event, GET /test/log
//                             (a save answer {"kind":"save","default":true} takes the offered path)
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "shell/context.hpp"
#include "shell/shell.hpp"

namespace orvik::shell {

struct HeadlessOptions {
  std::uint16_t port = 0;  // 0: a free port
  bool test_hooks = false;
  // With `port` 0: the port to try first (the last start's, so that the page's address, and the
  // browser's storage for it, stay the same); when it is taken, any free port.
  std::uint16_t preferred_port = 0;
  // Told the port once the server listens, on the main thread, before the address is printed.
  std::function<void(std::uint16_t)> listening;
};

std::unique_ptr<Shell> make_headless_shell(const AppContext& ctx, HeadlessOptions options);

}  // namespace orvik::shell
