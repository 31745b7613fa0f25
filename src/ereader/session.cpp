/*
 * Runs a send of one book to an e-reader from start to stop, with at most one session kept in the
 * slot of EreaderSendState. start_ereader_send finds the LAN address, loads and checks the book,
 * ends the previous send, opens the listener and stores the new session under a fresh token. The
 * status and stop calls can be given that token, so a caller holding an old one does not touch the
 * send that replaced its own. The slot is read and changed under state.lock(), which is let go
 * before anything is awaited.
 */
#include "ereader/session.hpp"

// g++ 12 reports the coroutine frame's own sized delete as mismatched with its allocation (a
// false positive of that compiler for Asio awaitables).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/udp.hpp>
#include <fmt/format.h>

#include "common/ids.hpp"
#include "common/runtime.hpp"
#include "common/utf8.hpp"
#include "db/locations.hpp"
#include "db/paths.hpp"

namespace orvik::ereader {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

constexpr const char* kPoisoned = "poisoned lock: another task failed inside";

// Keeps the same five keys as the active answer, so a reader of the status need not test for
// missing ones.
Json idle_status(bool fetched = false, std::uint32_t count = 0) {
  return Json{{"active", false}, {"fetched", fetched}, {"fetch_count", count}, {"url", nullptr}, {"filename", nullptr}};
}

// Lowers ASCII letters only: "Book.EPUB" gives ".EPUB", then ".epub", and passes. A file named
// just ".epub" has no extension for std::filesystem and fails.
bool names_lower_epub(const fs::path& p) {
  std::string ext = p.extension().string();
  for (auto& c : ext)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return ext == ".epub";
}

// Returns silently once `most` has passed, so its return does not prove that the task finished.
Task<void> wait_finished(std::shared_ptr<ServerTask> task, std::chrono::milliseconds most) {
  auto until = std::chrono::steady_clock::now() + most;
  while (!task->finished() && std::chrono::steady_clock::now() < until) co_await sleep_for(std::chrono::milliseconds(20));
}

}  // namespace

EreaderSendState& app_ereader_state() {
  static EreaderSendState state;
  return state;
}

std::optional<asio::ip::address_v4> lan_ipv4_address() {
  if (const char* fake = std::getenv("ORVIK_TEST_LAN_ADDRESS"); fake && *fake) {
    boost::system::error_code ec;
    auto a = asio::ip::make_address_v4(fake, ec);
    // A malformed or non-loopback value gives no address at all; it does not fall back to the real
    // lookup.
    if (ec || !a.is_loopback()) return std::nullopt;
    return a;
  }
  // This io_context is never run: the socket needs one to exist, and open, bind and connect are
  // synchronous here.
  asio::io_context io;
  asio::ip::udp::socket s(io);
  boost::system::error_code ec;
  s.open(asio::ip::udp::v4(), ec);
  if (ec) return std::nullopt;
  s.bind(asio::ip::udp::endpoint(asio::ip::address_v4::any(), 0), ec);
  if (ec) return std::nullopt;
  // Connecting a UDP socket only chooses the route and the local address: nothing is sent.
  s.connect(asio::ip::udp::endpoint(asio::ip::make_address_v4("10.255.255.255"), 1), ec);
  if (ec) return std::nullopt;
  auto local = s.local_endpoint(ec);
  if (ec || !local.address().is_v4()) return std::nullopt;
  auto a = local.address().to_v4();
  if (a.is_unspecified() || a.to_bytes()[0] == 127) return std::nullopt;
  return a;
}

std::optional<fs::path> ereader_cover_path(const std::string& epub_id) {
  // The id becomes a folder name below, so it is checked before it joins a path.
  if (!is_epub_id(epub_id)) return std::nullopt;
  auto root = db::library_root(db::kNoParent);
  if (!root) return std::nullopt;
  const fs::path folder = *root / epub_id;
  std::string text;
  {
    std::FILE* f = std::fopen((folder / "meta.json").c_str(), "rb");
    if (!f) return std::nullopt;
    // Reading stops once text holds 1 MiB, that is 256 full buffers, which bounds the memory a
    // huge meta.json can take.
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0 && text.size() < (1u << 20)) text.append(buf, n);
    std::fclose(f);
  }
  auto meta = parse_lenient(text);
  if (!meta || !meta->is_object()) return std::nullopt;
  auto it = meta->find("cover");
  if (it == meta->end() || !it->is_string() || it->get<std::string>().empty()) return std::nullopt;
  const fs::path rel(it->get<std::string>());
  if (rel.is_absolute()) return std::nullopt;
  for (const auto& part : rel)
    if (part == "..") return std::nullopt;
  std::error_code ec;
  // Resolving both sides follows symbolic links, so a link inside the folder that leads out of it
  // fails the test below; looking for ".." alone would miss it.
  const fs::path resolved = fs::canonical(folder / rel, ec);
  // This call overwrites ec, so a failure of the first one shows only in its empty result, hence
  // the resolved.empty() test.
  const fs::path base = fs::canonical(folder, ec);
  if (ec || resolved.empty() || !db::path_lies_under(resolved, base)) return std::nullopt;
  return resolved;
}

Status check_sendable_path(const fs::path& path) {
  std::error_code ec;
  const fs::path real = fs::canonical(path, ec);
  if (ec) return {};  // load_ereader_book reports the system's text
  // Tests the resolved name: a link called a.epub that points to notes.txt is refused.
  if (!names_lower_epub(real)) return fail(fmt::format("{} is not an EPUB book", path.string()));
  if (auto root = db::library_root(db::kNoParent); root) {
    const fs::path base = fs::weakly_canonical(*root, ec);
    if (!ec && db::path_lies_under(real, base)) return {};
  }
  if (db::validate_output_path(real.string())) return {};
  return fail(fmt::format("{} is outside the library and the folders Orvik may offer", path.string()));
}

Result<EreaderBook> load_ereader_book(const fs::path& path, std::string title, std::optional<std::string> author,
                                      std::optional<fs::path> cover, PageStrings page) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return fail(fmt::format("{}: {}", path.string(), std::strerror(errno)));
  if (!S_ISREG(st.st_mode)) return fail(fmt::format("{} is not a file", path.string()));
  std::string filename = path.filename().string();
  if (filename.empty() || !utf8_valid(filename)) return fail("book has no filename");
  EreaderBook b;
  b.path = path;
  b.filename = std::move(filename);
  b.title = std::move(title);
  b.author = author.value_or("");
  b.page = std::move(page);
  b.size_bytes = static_cast<std::uint64_t>(st.st_size);
  // A cover that is missing or not a regular file is dropped without an error, and the book still
  // loads.
  if (cover) {
    struct stat cs {};
    if (::stat(cover->c_str(), &cs) == 0 && S_ISREG(cs.st_mode)) b.cover = *cover;
  }
  return b;
}

namespace {

// Ends the send `token` once its page has gone; ends by itself when that send ends otherwise.
Task<void> watch_page(EreaderSendState& state, std::string token, std::function<bool()> page_gone) {
  for (;;) {
    co_await sleep_for(kPageWatchInterval);
    {
      // The guard's block ends before page_gone runs, because stop_ereader_session takes the same
      // lock.
      auto guard = state.lock();
      if (!guard) co_return;
      const auto& s = **guard;
      if (!s || s->token != token || !s->task || s->task->finished()) co_return;
    }
    if (page_gone()) {
      stop_ereader_session(state, token);
      co_return;
    }
  }
}

}  // namespace

// Address and book are settled before the old send is touched, so a request that fails there
// leaves it running. A later failure, such as a listener that cannot open, comes when the old send
// has already been ended.
Task<Result<Json>> start_ereader_send(EreaderSendState& state, StartSend args, ServerLimits limits) {
  auto address = lan_ipv4_address();
  if (!address) co_return fail("no-network");
  std::optional<fs::path> cover;
  if (args.epub_id) {
    if (!is_epub_id(*args.epub_id)) co_return fail(fmt::format("invalid epub_id: {}", *args.epub_id));
    // Named before it is awaited: g++ 12 destroys a capturing lambda written inside co_await twice.
    auto find_cover = [id = *args.epub_id] { return ereader_cover_path(id); };
    cover = co_await on_blocking(std::move(find_cover));
  }
  // Capturing args by reference holds because it lives in this coroutine's frame until the await
  // is over. Loading comes first so that a missing file is reported with the system's text, since
  // check_sendable_path lets such a path through.
  auto load = [&args, cover]() -> Result<EreaderBook> {
    auto loaded = load_ereader_book(args.path, args.title, args.author, cover, args.page);
    if (!loaded) return loaded;
    if (auto st = check_sendable_path(args.path); !st) return fail(st.error());
    return loaded;
  };
  auto book = co_await on_blocking(std::move(load));
  if (!book) co_return fail(book.error());

  std::optional<EreaderSession> old;
  {
    auto guard = state.lock();
    if (!guard) co_return fail(kPoisoned);
    auto& slot = **guard;
    old = std::move(slot);
    // Moving from an optional leaves it engaged, so this reset is what makes the slot empty for
    // other callers.
    slot.reset();
  }
  if (old && old->task) {
    // abort only posts the close; the wait gives the old accept loop time to end and free the
    // usual port. After two seconds the start goes on anyway.
    old->task->abort();
    co_await wait_finished(old->task, std::chrono::seconds(2));
  }
  old.reset();

  auto open = open_ereader_listener(*address);
  auto acceptor = co_await std::move(open);
  if (!acceptor) co_return fail(acceptor.error());
  boost::system::error_code ec;
  // The port is read back from the socket because the listener may have fallen back to one chosen
  // by the system.
  auto local = acceptor->local_endpoint(ec);
  if (ec) co_return fail(ec.message());
  const std::uint16_t port = local.port();

  auto token = uuid_v4();
  if (!token) co_return fail(token.error());
  EreaderSession session;
  session.token = *token;
  session.url = fmt::format("http://{}:{}", address->to_string(), port);
  session.filename = book->filename;
  session.counters = std::make_shared<SendCounters>();
  // Built here because the book and then the session are moved from below.
  Json info{{"url", session.url},
            {"port", port},
            {"filename", book->filename},
            {"size_bytes", book->size_bytes},
            {"token", session.token}};
  session.task = start_ereader_server(std::move(*acceptor), std::make_shared<const EreaderBook>(std::move(*book)),
                                      session.counters, limits);
  {
    auto guard = state.lock();
    if (!guard) {
      // The accept loop holds its own reference to the server, so dropping the session would not
      // end it.
      session.task->abort();
      co_return fail(kPoisoned);
    }
    auto& slot = **guard;
    // The lock was free during the awaits, so another start may have filled the slot meanwhile;
    // the last one to get here wins and the other's server is aborted.
    if (slot && slot->task) slot->task->abort();
    slot = std::move(session);
  }
  // The detached watcher keeps a reference to state, which must therefore outlive it.
  if (args.page_gone) asio::co_spawn(Runtime::get().io(), watch_page(state, *token, std::move(args.page_gone)), asio::detached);
  co_return info;
}

Json ereader_status_snapshot(EreaderSendState& state, const std::optional<std::string>& token) {
  auto guard = state.lock();
  if (!guard) return idle_status();
  const auto& s = **guard;
  if (!s || (token && *token != s->token)) return idle_status();
  const bool fetched = s->counters->fetched.load();
  const std::uint32_t count = s->counters->fetch_count.load();
  // A server that ended by its idle limit still reports its counts while its session stays in the
  // slot; after a stop the slot is empty and they read as false and 0.
  if (!s->task || s->task->finished()) return idle_status(fetched, count);
  return Json{{"active", true}, {"fetched", fetched}, {"fetch_count", count}, {"url", s->url}, {"filename", s->filename}};
}

// Without a token it stops whichever send is current. It does not wait: downloads already accepted
// go on, and a second call finds an empty slot and does nothing.
void stop_ereader_session(EreaderSendState& state, const std::optional<std::string>& token) {
  auto guard = state.lock();
  if (!guard) return;
  auto& s = **guard;
  if (!s || (token && *token != s->token)) return;
  if (s->task) s->task->abort();
  s.reset();
}

}  // namespace orvik::ereader
