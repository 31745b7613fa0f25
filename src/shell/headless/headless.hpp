#pragma once
// The headless back end: the same page, commands and channels over loopback HTTP and WebSocket.
//
//   GET  /...                 the page and its files, served as the window's private scheme does
//   POST /ipc/<name>          body = JSON arguments; "Authorization: Bearer TOKEN"
//                             200 {"ok":true,"value":V} | 200 {"ok":false,"error":"..."}
//                             401 without the token, 403 for a foreign Origin or Host
//   GET  /channel/<id>?token= WebSocket; each message is one value sent into channel <id>, in order
//   with test hooks only: POST /test/dialogs, POST /test/event, GET /test/log
#include <cstdint>
#include <memory>
#include <string>

#include "shell/context.hpp"
#include "shell/shell.hpp"

namespace orvik::shell {

struct HeadlessOptions {
  std::uint16_t port = 0;  // 0: a free port
  bool test_hooks = false;
};

std::unique_ptr<Shell> make_headless_shell(const AppContext& ctx, HeadlessOptions options);

}  // namespace orvik::shell
