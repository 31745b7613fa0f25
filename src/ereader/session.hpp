#pragma once
// The one running send: start, status and stop, and what a send needs before its server runs
// (the computer's local-network address, the book file, its cover); the server opens the
// listening socket (server.hpp).
#include <chrono>
#include <cstdint>
#include <functional>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/ip/address_v4.hpp>

#include "common/async.hpp"
#include "common/json.hpp"
#include "common/poison_mutex.hpp"
#include "common/result.hpp"
#include "ereader/book.hpp"
#include "ereader/server.hpp"

namespace orvik::ereader {

struct EreaderSession {
  std::string token;  // handed to the page; stop and status name the send by it
  std::string url;
  std::string filename;
  std::shared_ptr<SendCounters> counters;
  std::shared_ptr<ServerTask> task;
};

using EreaderSendState = PoisonMutex<std::optional<EreaderSession>>;
EreaderSendState& app_ereader_state();

// The IPv4 address an e-reader on the same network can reach (a connected UDP socket: nothing is
// sent). ORVIK_TEST_LAN_ADDRESS, a loopback address only, stands in for it in tests.
std::optional<boost::asio::ip::address_v4> lan_ipv4_address();

// The cover named by the book folder's meta.json: a relative path without "..", that stays inside
// the book folder.
std::optional<std::filesystem::path> ereader_cover_path(const std::string& epub_id);

// The file a page may offer: a regular ".epub" file under the library root or in a folder the
// user may save to.
Status check_sendable_path(const std::filesystem::path& path);

Result<EreaderBook> load_ereader_book(const std::filesystem::path& path, std::string title,
                                      std::optional<std::string> author,
                                      std::optional<std::filesystem::path> cover, PageStrings page);

struct StartSend {
  std::string path;
  std::string title;
  std::optional<std::string> author;
  std::optional<std::string> epub_id;
  PageStrings page;
  // True once the page that asked for the send has gone (closed, reloaded, navigated away): the
  // send then ends as if its dialog had been closed. Unset: the send lasts until it is stopped.
  std::function<bool()> page_gone;
};

// How often a running send looks whether its page is still there.
inline constexpr std::chrono::milliseconds kPageWatchInterval{500};

// {url, port, filename, size_bytes, token}, or the message.
Task<Result<Json>> start_ereader_send(EreaderSendState& state, StartSend args, ServerLimits limits = {});
// {active, fetched, fetch_count, url, filename}; with a token, only that send counts.
Json ereader_status_snapshot(EreaderSendState& state, const std::optional<std::string>& token);
// Stops the stored send (only the named one when a token is given).
void stop_ereader_session(EreaderSendState& state, const std::optional<std::string>& token);

}  // namespace orvik::ereader
