/*
 * Runs HTTP requests for coroutines on one background thread. http_request checks the headers,
 * make_transfer configures a libcurl handle, and the coroutine's completion handler is stored in
 * the Transfer before Client::add queues it. The serve loop takes queued transfers into live_,
 * drives them, and ends each through finish, which posts the result back to the coroutine's
 * executor. Callers share only the two queues under mu_ and the atomic count with that thread.
 * Cancellation travels by id, so it may arrive after its transfer has gone.
 */
#include "accounts/http.hpp"

#include <atomic>
#include <map>
#include <mutex>
#include <thread>

#include <boost/beast/http/status.hpp>
#include "common/curl_api.hpp"
#include <fmt/format.h>

#include "common/panic.hpp"

namespace orvik::accounts {

namespace asio = boost::asio;

namespace {

struct CurlDeleter {
  void operator()(CURL* c) const { curl_api().easy_cleanup(c); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_api().slist_free_all(l); }
};

using Done = std::function<void(Result<HttpReply>)>;

// One request on the HTTP thread. Everything libcurl points at (address, body, headers, error
// text) lives here until the request has ended.
struct Transfer {
  // The key in live_ and the only thing a cancellation holds, so a late one looks up an id instead
  // of following a dead pointer.
  std::uint64_t id = 0;
  HttpRequest request;
  HttpOptions options;
  std::unique_ptr<CURL, CurlDeleter> easy;
  std::unique_ptr<curl_slist, SlistDeleter> headers;
  char errbuf[CURL_ERROR_SIZE] = {0};
  std::string body;
  // Both cases make libcurl report the same write error; these flags let outcome_of tell them
  // apart.
  bool too_big = false, refused = false;
  Done done;
};

// libcurl's write callback, run on the HTTP thread. Returning len means the chunk was consumed;
// returning 0 for a non-empty chunk makes libcurl abort the transfer.
std::size_t on_data(char* ptr, std::size_t size, std::size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::size_t len = size * n;
  if (t->options.on_body) {
    // Stays negative when the answer announced no length, which on_body then sees as nullopt
    // rather than as zero.
    curl_off_t announced = -1;
    curl_api().easy_getinfo(t->easy.get(), CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced);
    std::optional<std::uint64_t> length;
    if (announced >= 0) length = static_cast<std::uint64_t>(announced);
    bool go_on = false;
    // An exception must not unwind through libcurl's C frames. go_on is still false after a throw,
    // so the transfer ends as refused.
    try {
      go_on = t->options.on_body(std::string_view(ptr, len), length);
    } catch (...) {
      log_current_exception();
    }
    if (!go_on) {
      t->refused = true;
      return 0;
    }
    return len;
  }
  // The bytes are dropped but reported as consumed, so the transfer still completes normally and
  // max_body does not apply.
  if (!t->options.read_body) return len;
  // Checked before appending, so the kept body never exceeds the cap: with max_body 100 and 90
  // bytes held, a chunk of 10 fits and one of 11 ends the transfer.
  if (t->body.size() + len > t->options.max_body) {
    t->too_big = true;
    return 0;
  }
  t->body.append(ptr, len);
  return len;
}

void global_init_once() {
  // A function-local static runs its initialiser once, even when several threads make their first
  // request together.
  static const bool done = [] { return curl_api().global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK; }();
  (void)done;
}

Result<std::shared_ptr<Transfer>> make_transfer(HttpRequest request, HttpOptions options) {
  static std::atomic<std::uint64_t> next_id{1};
  global_init_once();
  auto t = std::make_shared<Transfer>();
  t->id = next_id++;
  // Moved into the Transfer before any option is set, because libcurl keeps pointers into this
  // data, such as the POST body, rather than copies.
  t->request = std::move(request);
  t->options = std::move(options);
  t->easy.reset(curl_api().easy_init());
  if (!t->easy) return fail("the HTTP client could not be created");
  CURL* c = t->easy.get();
  const HttpRequest& r = t->request;
  auto add_header = [&](const std::string& line) {
    // A null result leaves the old list intact and still owned by t->headers. On success the
    // returned head may be the same pointer, so ownership is released first; a plain reset would
    // free the list just extended.
    curl_slist* next = curl_api().slist_append(t->headers.get(), line.c_str());
    if (next) {
      (void)t->headers.release();
      t->headers.reset(next);
    }
    return next != nullptr;
  };
  for (const auto& [name, value] : r.headers) {
    if (!add_header(name + ": " + value)) return fail("the HTTP client could not be created");
  }
  if (r.method == "POST") {
    // A header name with nothing after the colon removes that header, so libcurl does not pause a
    // larger POST to wait for "100 Continue".
    if (!add_header("Expect:")) return fail("the HTTP client could not be created");
    curl_api().easy_setopt(c, CURLOPT_POST, 1L);
    curl_api().easy_setopt(c, CURLOPT_POSTFIELDS, r.body.c_str());
    // The explicit size lets the body contain zero bytes, which would otherwise end it early.
    curl_api().easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(r.body.size()));
  } else {
    curl_api().easy_setopt(c, CURLOPT_HTTPGET, 1L);
  }
  curl_api().easy_setopt(c, CURLOPT_URL, r.url.c_str());
  curl_api().easy_setopt(c, CURLOPT_HTTPHEADER, t->headers.get());
  curl_api().easy_setopt(c, CURLOPT_ERRORBUFFER, t->errbuf);
  // Keeps libcurl from using signals for timeouts, which do not suit a process with several
  // threads.
  curl_api().easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_api().easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(t->options.time_limit.count()));
  if (r.connect_timeout) curl_api().easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(r.connect_timeout->count()));
  curl_api().easy_setopt(c, CURLOPT_PROTOCOLS_STR, r.protocols.c_str());
  // A request that carries a key never follows a redirect: the key would go where the answer says.
  curl_api().easy_setopt(c, CURLOPT_FOLLOWLOCATION, r.max_redirects > 0 ? 1L : 0L);
  if (r.max_redirects > 0) {
    curl_api().easy_setopt(c, CURLOPT_MAXREDIRS, static_cast<long>(r.max_redirects));
    bool https_only = r.url.starts_with("https://") || r.protocols == "https";
    curl_api().easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, https_only ? "https" : "http,https");
  }
  curl_api().easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_api().easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  if (r.ca_file) curl_api().easy_setopt(c, CURLOPT_CAINFO, r.ca_file->c_str());
  curl_api().easy_setopt(c, CURLOPT_WRITEFUNCTION, on_data);
  // Raw pointers to the Transfer: it must outlive its time on the multi handle, which the
  // shared_ptr in incoming_ and then live_ ensures.
  curl_api().easy_setopt(c, CURLOPT_WRITEDATA, t.get());
  curl_api().easy_setopt(c, CURLOPT_PRIVATE, t.get());
  return t;
}

// Reads the handle and moves the body out, so it is called once per transfer, while the easy
// handle still exists. The flags come before libcurl's own text, which would only speak of a
// failed write.
Result<HttpReply> outcome_of(Transfer& t, CURLcode rc) {
  if (rc != CURLE_OK) {
    if (t.too_big) return fail(fmt::format("the answer is larger than {} bytes", t.options.max_body));
    if (t.refused) return fail(kHttpRefused);
    // The error buffer holds the more specific message but may be empty; the generic text for the
    // code then stands in.
    std::string text = t.errbuf[0] ? std::string(t.errbuf) : std::string(curl_api().easy_strerror(rc));
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return fail(text);
  }
  long code = 0;
  curl_api().easy_getinfo(t.easy.get(), CURLINFO_RESPONSE_CODE, &code);
  return HttpReply{static_cast<int>(code), std::move(t.body)};
}

// The one multi handle and the thread that drives it. New requests and cancellations are handed
// over through a queue and a wake-up; only the HTTP thread touches the multi handle. Never
// destroyed (like the task runtime): requests may still be in flight while the process exits.
class Client {
 public:
  static Client& get() {
    static Client* c = new Client();
    return *c;
  }

  void add(std::shared_ptr<Transfer> t) {
    {
      std::lock_guard lock(mu_);
      incoming_.push_back(std::move(t));
    }
    // A wake-up sent while the thread is not polling makes its next poll return at once, so a
    // request queued mid-loop does not wait out the timeout.
    curl_api().multi_wakeup(multi_);
  }
  void cancel(std::uint64_t id) {
    {
      std::lock_guard lock(mu_);
      cancels_.push_back(id);
    }
    curl_api().multi_wakeup(multi_);
  }
  std::size_t in_flight() const { return in_flight_.load(); }
  void counted() { ++in_flight_; }

 private:
  Client() : multi_(curl_api().multi_init()) {
    // Started in the constructor body, after every member is initialised, because the thread uses
    // the queues and the multi handle right away.
    std::thread([this] { serve(); }).detach();
  }

  // Ends a transfer already out of live_, or never in it. The callback is moved out so it cannot
  // run twice, and the count drops first, so the resumed task no longer sees its own request in
  // flight.
  void finish(const std::shared_ptr<Transfer>& t, Result<HttpReply> r) {
    auto done = std::move(t->done);
    --in_flight_;
    if (done) done(std::move(r));
  }

  void serve() {
    set_thread_name("orvik-http");
    for (;;) {
      std::vector<std::shared_ptr<Transfer>> incoming;
      std::vector<std::uint64_t> cancels;
      {
        std::lock_guard lock(mu_);
        // Swapping empties the queues under a short lock; libcurl calls and callbacks then run
        // without it, so callers are not held up.
        incoming.swap(incoming_);
        cancels.swap(cancels_);
      }
      for (auto& t : incoming) {
        if (curl_api().multi_add_handle(multi_, t->easy.get()) != CURLM_OK) {
          finish(t, fail("the HTTP client could not be created"));
          continue;
        }
        live_.emplace(t->id, std::move(t));
      }
      // Handled after the additions: a request is queued before its cancellation is registered, so
      // one cancelled at once is already in live_ here.
      for (auto id : cancels) {
        auto it = live_.find(id);
        if (it == live_.end()) continue;  // already ended
        // Detached from the multi handle before the Transfer can be destroyed, since its
        // destruction cleans up the easy handle.
        curl_api().multi_remove_handle(multi_, it->second->easy.get());
        auto t = std::move(it->second);
        live_.erase(it);
        finish(t, fail(kHttpCancelled));
      }
      int running = 0;
      curl_api().multi_perform(multi_, &running);
      int left = 0;
      while (CURLMsg* msg = curl_api().multi_info_read(multi_, &left)) {
        if (msg->msg != CURLMSG_DONE) continue;
        Transfer* raw = nullptr;
        curl_api().easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, &raw);
        // Copied now, because msg is no longer valid once its handle is removed.
        CURLcode rc = msg->data.result;
        curl_api().multi_remove_handle(multi_, msg->easy_handle);
        if (!raw) continue;
        auto it = live_.find(raw->id);
        if (it == live_.end()) continue;
        auto t = std::move(it->second);
        live_.erase(it);
        finish(t, outcome_of(*t, rc));
      }
      // Sleeps until there is socket activity, a libcurl timer or a wake-up, for at most one
      // second.
      curl_api().multi_poll(multi_, nullptr, 0, 1000, nullptr);
    }
  }

  CURLM* multi_;
  std::mutex mu_;
  std::vector<std::shared_ptr<Transfer>> incoming_;
  std::vector<std::uint64_t> cancels_;
  std::map<std::uint64_t, std::shared_ptr<Transfer>> live_;  // the HTTP thread's own
  std::atomic<std::size_t> in_flight_{0};
};

}  // namespace

// An empty value passes. A tab fails, and so does "é", whose UTF-8 bytes lie above 0x7e.
bool header_value_safe(std::string_view value) {
  for (unsigned char c : value) {
    if (c < 0x20 || c > 0x7e) return false;
  }
  return true;
}

std::string status_text(int status) {
  namespace http = boost::beast::http;
  // Codes Beast does not know map to its unknown status: 404 gives "404 Not Found", 299 gives "299
  // <unknown status code>".
  std::string_view phrase = http::obsolete_reason(http::int_to_status(static_cast<unsigned>(status)));
  if (phrase.empty() || phrase == "<unknown-status>") phrase = "<unknown status code>";
  return fmt::format("{} {}", status, phrase);
}

std::size_t http_requests_in_flight() { return Client::get().in_flight(); }

Task<Result<HttpReply>> http_request(HttpRequest request, HttpOptions options) {
  for (const auto& [name, value] : request.headers) {
    if (!header_value_safe(name) || !header_value_safe(value)) co_return fail(std::string(kUnsafeKeyText));
  }
  // A request cancelled beforehand ends here, without being queued or counted.
  if (options.cancel && options.cancel->cancelled()) co_return fail(kHttpCancelled);
  auto made = make_transfer(std::move(request), std::move(options));
  if (!made) co_return fail(made.error());
  auto ex = co_await asio::this_coro::executor;
  // Named before it is awaited (see common/async.hpp).
  auto initiate = [ex](auto handler, std::shared_ptr<Transfer> t) {
    // std::function needs a copyable callable, while the coroutine's handler can only be moved;
    // sharing it bridges the two.
    auto shared = std::make_shared<decltype(handler)>(std::move(handler));
    t->done = [ex, shared](Result<HttpReply> r) {
      // Posted instead of called, so the coroutine resumes on its own executor and does not occupy
      // the HTTP thread.
      asio::post(ex, [shared, r = std::move(r)]() mutable { (*shared)(std::move(r)); });
    };
    Client& client = Client::get();
    // Counted before queuing, so the decrement in finish cannot come first and wrap the unsigned
    // count.
    client.counted();
    // Token and id are taken out now because t is moved away by add, and the HTTP thread may
    // finish it at any moment after that.
    auto cancel = t->options.cancel;
    std::uint64_t id = t->id;
    client.add(std::move(t));
    if (cancel) cancel->on_cancel([id] { Client::get().cancel(id); });
  };
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(Result<HttpReply>)>(
      std::move(initiate), asio::use_awaitable, std::move(*made));
}

}  // namespace orvik::accounts
