// orvik-mock-model: a chat-completions server on 127.0.0.1 for tests. Its answers are
// deterministic: every <seg id="N">…</seg> of the request comes back with its markup intact and
// its text upper-cased between « and ». Switches (flags, or POST /control) add latency, 429 with
// retry-after, 500, a 500 that quotes the Authorization header, cut-off answers, renumbered segments, slow streams, a
// charge reported with each answer's usage, and broken exchanges: a connection reset or dropped without a word, an
// answer whose body breaks off after its headers, and one that stalls after its headers. The port is printed on stdout when ready.
// GET /control/stats counts requests (and the bytes of the chat requests' bodies);
// GET /control/requests lists the last chat requests answered (`seq`: the number of the request in the
// order they arrived, as /control/stats counts `chat_requests`; model, system and user texts); GET /control/in_flight
// gives the average and the most chat requests open at once, from the first chat request's start to
// the last one's (while work is still being handed out).
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fmt/format.h>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Json = nlohmann::json;

namespace {

struct Settings {
  int latency_ms = 0;
  int fail_429 = 0;        // the next N chat requests answer 429
  double retry_after = 1;  // seconds, sent with each 429
  int fail_500 = 0;        // the next N chat requests answer 500
  int truncate = 0;        // the next N answers are cut off (finish_reason "length")
  int renumber = 0;        // the next N segment answers number their segments from 0
  int stream_delay_ms = 0; // pause between stream pieces
  std::string require_key; // when set, other keys get 401
  int echo_auth = 0;       // the next N chat requests answer 500 quoting their Authorization header
  long usage_scale = 1;     // reported token counts are multiplied by this (runs that cost money)
  double charge_usd = -1;   // when >= 0, each answer's usage reports this charge as "cost"
  std::string slow_text;    // requests whose body holds this text wait slow_ms instead of latency_ms
  int slow_ms = 0;
  std::string hold_text;    // requests whose body holds this text wait until it is set to another
  int reset = 0;            // the next N chat requests: the connection is reset (RST), nothing answered
  int drop = 0;             // the next N chat requests: the connection is closed, nothing answered
  int cut = 0;              // the next N answers: headers and half the announced body, then the connection closes
  int stall = 0;            // the next N answers: headers, then stall_ms of silence before the body
  int stall_ms = 5000;
};

std::mutex g_mu;
Settings g_set;
// The last chat requests' system and user texts, for tests to read what reached the model.
std::vector<Json> g_log;
constexpr std::size_t kLogKeep = 200;
// When each chat request started and ended (seconds on the steady clock; end < 0 while open).
std::vector<std::pair<double, double>> g_spans;
constexpr std::size_t kSpansKeep = 200000;
std::atomic<long> g_requests{0}, g_chat{0}, g_429{0}, g_500{0}, g_truncated{0}, g_streams{0}, g_broken{0};
// Bytes of the chat requests' bodies received (what a client sends over the socket, less headers).
std::atomic<long long> g_chat_body_bytes{0};

bool is_entity_start(const std::string& s, std::size_t i, std::size_t& end) {
  if (s[i] != '&') return false;
  end = s.find(';', i);
  return end != std::string::npos && end - i <= 12;
}

// Upper-cases the text of a fragment, leaving tags and character references alone.
std::string transform_markup(const std::string& in) {
  std::string out;
  bool tag = false;
  for (std::size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    if (tag) {
      out.push_back(c);
      if (c == '>') tag = false;
      continue;
    }
    if (c == '<') {
      tag = true;
      out.push_back(c);
      continue;
    }
    std::size_t end;
    if (is_entity_start(in, i, end)) {
      out.append(in, i, end - i + 1);
      i = end;
      continue;
    }
    out.push_back(c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c);
  }
  return out;
}

std::string translate_segments(const std::string& text, bool& found, bool renumber = false) {
  std::string out;
  std::size_t pos = 0;
  int n = 0;
  found = false;
  for (;;) {
    std::size_t open = text.find("<seg id=\"", pos);
    if (open == std::string::npos) break;
    std::size_t gt = text.find('>', open);
    std::size_t close = text.find("</seg>", gt == std::string::npos ? open : gt);
    if (gt == std::string::npos || close == std::string::npos) break;
    found = true;
    std::string head = renumber ? fmt::format("<seg id=\"{}\">", n++) : text.substr(open, gt - open + 1);
    out += head + "\xC2\xAB" + transform_markup(text.substr(gt + 1, close - gt - 1)) + "\xC2\xBB</seg>\n";
    pos = close + 6;
  }
  return out;
}

// TASK: structure. Every `<p id="N">text</p>` line gets a label by plain rules: "Chapter …" or a
// short line without final punctuation is a heading, a line opening with "• " or "- " a list item,
// a line of fewer than 40 characters ending in "," verse, a line opening lower-case continues the
// one before; the rest is prose.
Json structure_answer(const std::string& user) {
  Json labels = Json::array();
  std::size_t pos = 0;
  while ((pos = user.find("<p id=\"", pos)) != std::string::npos) {
    std::size_t idq = pos + 7, close = user.find('"', idq), gt = user.find('>', close), end = user.find("</p>", gt);
    if (close == std::string::npos || gt == std::string::npos || end == std::string::npos) break;
    long id = std::strtol(user.substr(idq, close - idq).c_str(), nullptr, 10);
    std::string text = user.substr(gt + 1, end - gt - 1);
    pos = end;
    std::string kind = "prose";
    bool joins = !text.empty() && text[0] >= 'a' && text[0] <= 'z';
    char last = text.empty() ? '.' : text.back();
    if (text.rfind("Chapter ", 0) == 0 || (text.size() < 50 && std::string(".,;:!?\"'").find(last) == std::string::npos && !joins))
      kind = "heading";
    else if (text.rfind("\xE2\x80\xA2 ", 0) == 0 || text.rfind("- ", 0) == 0)
      kind = "listitem";
    else if (text.size() < 40 && last == ',')
      kind = "verse";
    labels.push_back({{"id", id}, {"kind", kind}, {"joins_previous", joins}});
  }
  return {{"labels", labels}};
}

// TASK: chapters. Every `[N] <el> text` line whose text opens with "Chapter", "Part" or "Book"
// and a word opens a chapter.
Json chapters_answer(const std::string& user) {
  Json chapters = Json::array();
  std::size_t pos = 0;
  while (pos < user.size()) {
    std::size_t eol = user.find('\n', pos);
    if (eol == std::string::npos) eol = user.size();
    std::string line = user.substr(pos, eol - pos);
    pos = eol + 1;
    std::size_t rb = line.find("] ");
    if (line.empty() || line[0] != '[' || rb == std::string::npos) continue;
    long block = std::strtol(line.substr(1, rb - 1).c_str(), nullptr, 10);
    std::size_t gt = line.find("> ", rb);
    std::string text = gt == std::string::npos ? "" : line.substr(gt + 2);
    for (const char* w : {"Chapter ", "Part ", "Book "})
      if (text.rfind(w, 0) == 0 && text.size() < 80) chapters.push_back({{"block", block}, {"title", text}});
  }
  return {{"chapters", chapters}};
}

Json glossary_answer(const std::string& system, const std::string& text) {
  if (system.find("voice") != std::string::npos || system.find("TASK: voice") != std::string::npos) {
    return Json{{"voice_profile",
                 {{"tone", "mock tone"}, {"register", "neutral"}, {"narrator_pov", "third person"}, {"pacing", "even"}}},
                {"character_voices", Json::array()},
                {"style_examples", Json::array()},
                {"cultural_notes", Json::array()}};
  }
  std::set<std::string> names;
  std::string word;
  auto take = [&] {
    if (word.size() > 2 && word[0] >= 'A' && word[0] <= 'Z' && names.size() < 20) names.insert(word);
    word.clear();
  };
  for (char c : text) {
    if (std::isalpha(static_cast<unsigned char>(c))) word.push_back(c);
    else take();
  }
  take();
  if (system.find("terms") != std::string::npos) {
    Json terms = Json::array();
    for (const auto& n : names)
      if (terms.size() < 3) terms.push_back({{"term", n}, {"description", "mock term"}, {"suggested_translation", transform_markup(n)}});
    return Json{{"terms", terms}, {"idiomatic_phrases", Json::array()}};
  }
  Json renderings = Json::object();
  for (const auto& n : names) renderings[n] = transform_markup(n);
  return Json{{"names", Json(std::vector<std::string>(names.begin(), names.end()))}, {"name_renderings", renderings}};
}

// The name audit: the entries of the list sent that are real people or published works.
Json audit_answer(const std::string& text) {
  static const std::set<std::string> real = {"Charles Dickens", "William Shakespeare", "Hamlet", "Napoleon"};
  Json sent = Json::parse(text, nullptr, false);
  Json found = Json::array();
  if (sent.is_array())
    for (const auto& n : sent)
      if (n.is_string() && real.count(n.get<std::string>())) found.push_back(n);
  return Json{{"real", found}};
}

http::response<http::string_body> json_response(unsigned status, const Json& body, unsigned version) {
  http::response<http::string_body> res{static_cast<http::status>(status), version};
  res.set(http::field::content_type, "application/json");
  res.body() = body.dump();
  res.prepare_payload();
  return res;
}

void write_raw(tcp::socket& sock, const std::string& s) {
  boost::system::error_code ec;
  asio::write(sock, asio::buffer(s), ec);
}

double steady_s() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }

// Records one chat request's span for /control/in_flight.
// The span ends just before the answer goes out, so a client that sends its next request as soon as
// it has the answer is never counted twice.
struct SpanGuard {
  std::size_t slot = static_cast<std::size_t>(-1);
  SpanGuard() {
    std::lock_guard lk(g_mu);
    if (g_spans.size() >= kSpansKeep) return;
    slot = g_spans.size();
    g_spans.emplace_back(steady_s(), -1.0);
  }
  SpanGuard(const SpanGuard&) = delete;
  SpanGuard& operator=(const SpanGuard&) = delete;
  ~SpanGuard() { finish(); }
  void finish() {
    std::lock_guard lk(g_mu);
    if (slot < g_spans.size() && g_spans[slot].second < 0) g_spans[slot].second = steady_s();
    slot = static_cast<std::size_t>(-1);
  }
};

// The time-weighted average and the peak of chat requests open at once, between the first
// request's start and the last one's.
Json in_flight_locked() {
  if (g_spans.empty()) return Json{{"requests", 0}, {"average", 0.0}, {"max", 0}, {"window_s", 0.0}};
  std::vector<std::pair<double, int>> events;
  double from = g_spans.front().first, to = from;
  for (const auto& [a, b] : g_spans) {
    from = std::min(from, a);
    to = std::max(to, a);
  }
  for (const auto& [a, b] : g_spans) {
    events.emplace_back(a, 1);
    events.emplace_back(b < 0 ? to : std::min(b, to), -1);
  }
  std::sort(events.begin(), events.end(), [](const auto& x, const auto& y) {
    return x.first != y.first ? x.first < y.first : x.second < y.second;
  });
  double area = 0, last = from;
  int open = 0, peak = 0;
  for (const auto& [t, d] : events) {
    area += open * (t - last);
    last = t;
    open += d;
    peak = std::max(peak, open);
  }
  double window = to - from;
  return Json{{"requests", g_spans.size()}, {"average", window > 0 ? area / window : 0.0}, {"max", peak}, {"window_s", window}};
}

// Returns false when the connection must close.
bool handle(tcp::socket& sock, http::request<http::string_body>& req) {
  ++g_requests;
  std::string target(req.target());
  unsigned v = req.version();
  SpanGuard* open_span = nullptr;  // the chat request under way, if any
  auto send = [&](http::response<http::string_body> res) {
    if (open_span) open_span->finish();
    res.keep_alive(req.keep_alive());
    boost::system::error_code ec;
    http::write(sock, res, ec);
    return !ec && req.keep_alive();
  };
  if (target == "/control" && req.method() == http::verb::post) {
    Json j = Json::parse(req.body(), nullptr, false);
    std::lock_guard lk(g_mu);
    if (j.is_object()) {
      if (j.value("reset", false)) {
        g_set = Settings{};
        g_spans.clear();
      }
      g_set.latency_ms = j.value("latency_ms", g_set.latency_ms);
      g_set.fail_429 = j.value("fail_429", g_set.fail_429);
      g_set.retry_after = j.value("retry_after", g_set.retry_after);
      g_set.fail_500 = j.value("fail_500", g_set.fail_500);
      g_set.truncate = j.value("truncate", g_set.truncate);
      g_set.renumber = j.value("renumber", g_set.renumber);
      g_set.stream_delay_ms = j.value("stream_delay_ms", g_set.stream_delay_ms);
      g_set.echo_auth = j.value("echo_auth", g_set.echo_auth);
      g_set.usage_scale = j.value("usage_scale", g_set.usage_scale);
      g_set.charge_usd = j.value("charge_usd", g_set.charge_usd);
      g_set.slow_text = j.value("slow_text", g_set.slow_text);
      g_set.slow_ms = j.value("slow_ms", g_set.slow_ms);
      g_set.hold_text = j.value("hold_text", g_set.hold_text);
      g_set.reset = j.value("reset_connections", g_set.reset);
      g_set.drop = j.value("drop", g_set.drop);
      g_set.cut = j.value("cut", g_set.cut);
      g_set.stall = j.value("stall", g_set.stall);
      g_set.stall_ms = j.value("stall_ms", g_set.stall_ms);
    }
    return send(json_response(200, {{"ok", true}}, v));
  }
  if (target == "/control/stats") {
    return send(json_response(200,
                              {{"requests", g_requests.load()}, {"chat_requests", g_chat.load()}, {"rate_limited", g_429.load()},
                               {"server_errors", g_500.load()}, {"truncated", g_truncated.load()}, {"streams", g_streams.load()},
                               {"chat_body_bytes", g_chat_body_bytes.load()}, {"broken", g_broken.load()}},
                              v));
  }
  if (target == "/control/in_flight") {
    std::lock_guard lk(g_mu);
    return send(json_response(200, in_flight_locked(), v));
  }
  if (target == "/control/requests") {
    std::lock_guard lk(g_mu);
    return send(json_response(200, Json(g_log), v));
  }
  if (target.ends_with("/models") && req.method() == http::verb::get) {
    return send(json_response(
        200, {{"object", "list"}, {"data", {{{"id", "mock-model"}, {"object", "model"}, {"owned_by", "orvik-mock"}}}}}, v));
  }
  if (!target.ends_with("/chat/completions") || req.method() != http::verb::post)
    return send(json_response(404, {{"error", {{"message", "not found"}}}}, v));

  // Its number in the order the requests arrived, kept with it in the log, which is written once it
  // is answered.
  const long seq = ++g_chat;
  g_chat_body_bytes += static_cast<long long>(req.body().size());
  SpanGuard span;
  open_span = &span;
  Settings s;
  bool r429 = false, r500 = false, cut = false, echo = false;
  enum class Broken { none, reset, drop, cut, stall } broken = Broken::none;
  {
    std::lock_guard lk(g_mu);
    s = g_set;
    if (g_set.reset > 0) {
      --g_set.reset;
      broken = Broken::reset;
    } else if (g_set.drop > 0) {
      --g_set.drop;
      broken = Broken::drop;
    } else if (g_set.cut > 0) {
      --g_set.cut;
      broken = Broken::cut;
    } else if (g_set.stall > 0) {
      --g_set.stall;
      broken = Broken::stall;
    } else if (g_set.echo_auth > 0) {
      --g_set.echo_auth;
      echo = true;
    } else if (g_set.fail_429 > 0) {
      --g_set.fail_429;
      r429 = true;
    } else if (g_set.fail_500 > 0) {
      --g_set.fail_500;
      r500 = true;
    } else if (g_set.truncate > 0) {
      --g_set.truncate;
      cut = true;
    }
  }
  if (!s.require_key.empty()) {
    std::string auth(req[http::field::authorization]);
    if (auth != "Bearer " + s.require_key)
      return send(json_response(401, {{"error", {{"message", "Incorrect API key provided"}}}}, v));
  }
  if (broken == Broken::reset || broken == Broken::drop) {
    ++g_broken;
    span.finish();
    boost::system::error_code ec;
    // A linger of 0 makes the close send RST instead of FIN.
    if (broken == Broken::reset) sock.set_option(asio::socket_base::linger(true, 0), ec);
    sock.close(ec);
    return false;
  }
  if (echo) {
    // A careless service quoting the request back, key and all.
    std::string auth(req[http::field::authorization]);
    return send(json_response(500, {{"error", {{"message", "upstream rejected the request; headers were Authorization: " + auth}}}}, v));
  }
  const int wait_ms = !s.slow_text.empty() && req.body().find(s.slow_text) != std::string::npos ? s.slow_ms : s.latency_ms;
  if (wait_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(wait_ms));
  // Held until the test lets it go, however long its steps take meanwhile.
  for (;;) {
    std::string hold;
    {
      std::lock_guard lk(g_mu);
      hold = g_set.hold_text;
    }
    if (hold.empty() || req.body().find(hold) == std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (r429) {
    ++g_429;
    auto res = json_response(429, {{"error", {{"message", "Rate limit reached: too many requests"}, {"type", "rate_limit"}}}}, v);
    res.set(http::field::retry_after, fmt::format("{}", s.retry_after));
    return send(std::move(res));
  }
  if (r500) {
    ++g_500;
    return send(json_response(500, {{"error", {{"message", "internal server error"}}}}, v));
  }
  Json body = Json::parse(req.body(), nullptr, false);
  if (!body.is_object() || !body.contains("messages") || !body["messages"].is_array())
    return send(json_response(400, {{"error", {{"message", "messages missing"}}}}, v));
  std::string system, user;
  std::size_t prompt_chars = 0;
  for (const auto& m : body["messages"]) {
    if (!m.is_object() || !m.contains("content") || !m["content"].is_string()) continue;
    std::string c = m["content"].get<std::string>();
    prompt_chars += c.size();
    if (m.value("role", "") == "system") system = c;
    if (m.value("role", "") == "user") user = c;
  }
  {
    std::lock_guard lk(g_mu);
    const auto model = body.find("model");
    g_log.push_back(Json{{"seq", seq},
                         {"model", model != body.end() && model->is_string() ? model->get<std::string>() : std::string()},
                         {"system", system},
                         {"user", user}});
    if (g_log.size() > kLogKeep) g_log.erase(g_log.begin());
  }
  std::string answer;
  bool segs = false;
  if (system.find("TASK: audit-names") != std::string::npos) {
    answer = audit_answer(user).dump();
  } else if (system.find("TASK: review") != std::string::npos) {
    // A translation that lost the original's text is flagged as an omission.
    bool empty = user.size() > 12 && user.substr(user.size() - 13).find("TRANSLATION:") != std::string::npos;
    answer = Json{{"omissions", empty}, {"drift", false}, {"notes", "mock review"}}.dump();
  } else if (system.find("TASK: glossary") != std::string::npos || system.find("TASK: voice") != std::string::npos) {
    answer = glossary_answer(system, user).dump();
  } else if (system.find("TASK: structure") != std::string::npos) {
    answer = structure_answer(user).dump();
  } else if (system.find("TASK: chapters") != std::string::npos) {
    answer = chapters_answer(user).dump();
  } else {
    bool renumber = false;
    if (user.find("<seg id=\"") != std::string::npos) {
      std::lock_guard lk(g_mu);
      if (g_set.renumber > 0) --g_set.renumber, renumber = true;
    }
    answer = translate_segments(user, segs, renumber);
    if (!segs) answer = "OK";
  }
  std::string finish = "stop";
  if (cut) {
    ++g_truncated;
    answer = answer.substr(0, answer.size() / 2);
    finish = "length";
  }
  const long scale = s.usage_scale;
  Json usage = {{"prompt_tokens", static_cast<long>(prompt_chars / 4 + 1) * scale},
                {"completion_tokens", static_cast<long>(answer.size() / 4 + 1) * scale},
                {"total_tokens", static_cast<long>(prompt_chars / 4 + answer.size() / 4 + 2) * scale}};
  if (s.charge_usd >= 0) usage["cost"] = s.charge_usd;
  std::string model = body.value("model", "mock-model");
  if (body.value("stream", false)) {
    ++g_streams;
    span.finish();
    write_raw(sock, "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-cache\r\nConnection: close\r\n\r\n");
    for (std::size_t i = 0; i < answer.size(); i += 24) {
      // Pieces never split a UTF-8 sequence.
      std::size_t n = 24;
      while (i + n < answer.size() && (static_cast<unsigned char>(answer[i + n]) & 0xC0) == 0x80) ++n;
      Json chunk = {{"id", "mock"}, {"object", "chat.completion.chunk"}, {"model", model},
                    {"choices", {{{"index", 0}, {"delta", {{"content", answer.substr(i, n)}}}, {"finish_reason", nullptr}}}}};
      write_raw(sock, "data: " + chunk.dump() + "\n\n");
      if (s.stream_delay_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(s.stream_delay_ms));
      i += n - 24;
    }
    Json last = {{"id", "mock"}, {"object", "chat.completion.chunk"}, {"model", model},
                 {"choices", {{{"index", 0}, {"delta", Json::object()}, {"finish_reason", finish}}}}, {"usage", usage}};
    write_raw(sock, "data: " + last.dump() + "\n\ndata: [DONE]\n\n");
    return false;
  }
  Json reply = {{"id", "mock-" + std::to_string(g_chat.load())},
                {"object", "chat.completion"},
                {"model", model},
                {"choices", {{{"index", 0}, {"message", {{"role", "assistant"}, {"content", answer}}}, {"finish_reason", finish}}}},
                {"usage", usage}};
  if (broken == Broken::cut || broken == Broken::stall) {
    ++g_broken;
    span.finish();
    const std::string text = reply.dump();
    write_raw(sock, fmt::format("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: {}\r\n"
                                "Connection: close\r\n\r\n",
                                text.size()));
    if (broken == Broken::cut) {
      write_raw(sock, text.substr(0, text.size() / 2));
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(s.stall_ms));
      write_raw(sock, text);
    }
    return false;
  }
  return send(json_response(200, reply, v));
}

void serve(tcp::socket sock) {
  beast::flat_buffer buf;
  for (;;) {
    http::request<http::string_body> req;
    boost::system::error_code ec;
    http::read(sock, buf, req, ec);
    if (ec) break;
    bool keep = false;
    try {
      keep = handle(sock, req);
    } catch (const std::exception&) {
      keep = false;
    }
    if (!keep) break;
  }
  boost::system::error_code ec;
  sock.shutdown(tcp::socket::shutdown_both, ec);
}

int int_arg(const char* v) { return std::atoi(v); }

constexpr const char* kUsage =
    "usage: orvik-mock-model [--port N] [FLAG VALUE]...\n"
    "A deterministic chat-completions server on 127.0.0.1 for tests; prints its port when ready.\n"
    "  --port N               listen on N (0, the default: a free port)\n"
    "  --latency-ms N         wait N ms before each answer\n"
    "  --fail-429 N           answer the next N chat requests 429\n"
    "  --retry-after S        the Retry-After of those answers, in seconds\n"
    "  --fail-500 N           answer the next N chat requests 500\n"
    "  --truncate N           cut the next N answers off (finish_reason length)\n"
    "  --renumber N           number the segments of the next N answers from 0\n"
    "  --stream-delay-ms N    wait N ms between streamed chunks\n"
    "  --require-key K        answer 401 to a request with any other key\n"
    "  --usage-scale N        multiply the reported token counts by N\n"
    "  --charge-usd X         report the charge X with each answer's usage\n"
    "  --reset-connections N  reset the connection of the next N chat requests\n"
    "  --drop N               close the connection of the next N chat requests unanswered\n"
    "  --cut N                break the next N answers off inside their body\n"
    "  --stall N              stall the next N answers after their headers\n"
    "  --stall-ms N           how long a stalled answer stalls (5000 ms unless set)\n"
    "The same switches, and the request counts, are under POST/GET /control.\n";

}  // namespace

int main(int argc, char** argv) {
  unsigned short port = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--help" || a == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    }
  }
  for (int i = 1; i < argc; i += 2) {
    std::string k = argv[i];
    if (i + 1 >= argc) {
      std::fprintf(stderr, "orvik-mock-model: %s needs a value\n%s", k.c_str(), kUsage);
      return 2;
    }
    const char* v = argv[i + 1];
    if (k == "--port") port = static_cast<unsigned short>(int_arg(v));
    else if (k == "--latency-ms") g_set.latency_ms = int_arg(v);
    else if (k == "--fail-429") g_set.fail_429 = int_arg(v);
    else if (k == "--retry-after") g_set.retry_after = std::atof(v);
    else if (k == "--fail-500") g_set.fail_500 = int_arg(v);
    else if (k == "--truncate") g_set.truncate = int_arg(v);
    else if (k == "--renumber") g_set.renumber = int_arg(v);
    else if (k == "--stream-delay-ms") g_set.stream_delay_ms = int_arg(v);
    else if (k == "--require-key") g_set.require_key = v;
    else if (k == "--usage-scale") g_set.usage_scale = std::atol(v);
    else if (k == "--charge-usd") g_set.charge_usd = std::atof(v);
    else if (k == "--reset-connections") g_set.reset = int_arg(v);
    else if (k == "--drop") g_set.drop = int_arg(v);
    else if (k == "--cut") g_set.cut = int_arg(v);
    else if (k == "--stall") g_set.stall = int_arg(v);
    else if (k == "--stall-ms") g_set.stall_ms = int_arg(v);
    else {
      std::fprintf(stderr, "orvik-mock-model: unknown flag %s\n%s", k.c_str(), kUsage);
      return 2;
    }
  }
  asio::io_context io;
  tcp::acceptor acc(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  std::printf("%u\n", static_cast<unsigned>(acc.local_endpoint().port()));
  std::fflush(stdout);
  for (;;) {
    tcp::socket sock(io);
    boost::system::error_code ec;
    acc.accept(sock, ec);
    if (ec) continue;
    std::thread(serve, std::move(sock)).detach();
  }
}
