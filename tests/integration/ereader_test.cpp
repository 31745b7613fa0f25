// Sending a book to an e-reader, through the headless app: the server binds a loopback address
// that stands in for the local network here.
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include <boost/asio.hpp>

#include "support/headless_app.hpp"

using namespace orvik;
using namespace orvik::test;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

// The texts the page shows. The server requires them: a page with only a heading is refused below
// for its missing `download`.
const Json kPage = {{"heading", "Send to e-reader"}, {"download", "Download"}, {"hint", "Close the browser."}};

// Loopback is the one kind of address this setting is honoured for; a later test gives another and
// gets "no-network".
HeadlessApp::Options lan_on_loopback() {
  HeadlessApp::Options o;
  o.env.push_back({"ORVIK_TEST_LAN_ADDRESS", "127.0.0.1"});
  return o;
}

// One request on a fresh connection; the whole answer (head and body) until the server closes.
std::string fetch(std::uint16_t port, const std::string& request) {
  // Relies on the server closing the connection after each answer, as there is no timeout. The
  // connect throws when nobody listens, which the stop check depends on.
  asio::io_context io;
  tcp::socket s(io);
  s.connect({asio::ip::make_address("127.0.0.1"), port});
  asio::write(s, asio::buffer(request));
  std::string out;
  boost::system::error_code ec;
  std::array<char, 65536> buf{};
  for (;;) {
    std::size_t n = s.read_some(asio::buffer(buf), ec);
    // Appended before the error is looked at, so bytes that arrive together with the end of the
    // stream are kept.
    out.append(buf.data(), n);
    if (ec) break;
  }
  return out;
}

// Cuts after the first blank line: "HTTP/1.1 200 OK\r\n\r\nabc" gives "abc". A reply without that
// line gives an empty string, the same as an empty body.
std::string body_of(const std::string& reply) {
  auto at = reply.find("\r\n\r\n");
  return at == std::string::npos ? std::string() : reply.substr(at + 4);
}

// Resident memory from the kernel's status file. For "VmRSS:   1234 kB" the text after the
// six-character label goes to stol, which skips the blanks and stops at the unit, giving 1234.
// Returns -1 if the line or the process is missing.
long rss_kib(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

struct Book {
  std::string id = "a1b2c3d4e5f6";
  std::filesystem::path folder, epub;
  std::string bytes;
};

// A finished book in the library: its output file and a cover named by meta.json.
Book make_book(const HeadlessApp& app, std::size_t size = 300 * 1024) {
  Book b;
  b.folder = app.app_data() / b.id;
  std::filesystem::create_directories(b.folder);
  // The accent, spaces and parentheses force escaping in links and headers: É becomes %C3%89, a
  // space %20 and the parentheses %28 and %29.
  b.epub = b.folder / "Élan vital (French).epub";
  b.bytes.resize(size);
  // 131 is odd, so the pattern (0, 131, 6, 137, ...) passes through all 256 byte values before
  // repeating. Zero bytes and line ends are among them, and any handling of the book as text would
  // show.
  for (std::size_t i = 0; i < size; ++i) b.bytes[i] = static_cast<char>((i * 131) & 0xff);
  std::ofstream(b.epub, std::ios::binary) << b.bytes;
  std::ofstream(b.folder / "cover.png", std::ios::binary) << "PNGDATA";
  std::ofstream(b.folder / "meta.json") << R"({"title":"Élan vital","cover":"cover.png"})";
  return b;
}

// EXPECT does not end the test, so a refused start still returns its value; check it before
// relying on its fields.
Json start(HeadlessApp& app, const Book& b) {
  auto r = app.invoke("start_ereader_send",
                      {{"path", b.epub.string()}, {"title", "Élan vital"}, {"author", nullptr}, {"epubId", b.id}, {"page", kPage}});
  EXPECT_TRUE(r.ok) << r.error;
  return r.value;
}

}  // namespace

TEST(EreaderSend, PageCoverAndBookAreServedAndCounted) {
  HeadlessApp app(lan_on_loopback());
  Book b = make_book(app);
  Json info = start(app, b);
  ASSERT_TRUE(info.is_object());
  const auto port = info["port"].get<std::uint16_t>();
  EXPECT_EQ(info["url"], "http://127.0.0.1:" + std::to_string(port));
  EXPECT_EQ(info["filename"], "Élan vital (French).epub");
  EXPECT_EQ(info["size_bytes"], b.bytes.size());
  const std::string token = info["token"];

  std::string page = fetch(port, "GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_TRUE(page.starts_with("HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\n")) << page;
  EXPECT_NE(page.find("<img class=\"cover\" src=\"/cover\" alt=\"\"><p class=\"title\">Élan vital</p>"), std::string::npos);
  EXPECT_NE(page.find("href=\"/%C3%89lan%20vital%20%28French%29.epub\""), std::string::npos);
  EXPECT_EQ(body_of(fetch(port, "GET /cover HTTP/1.1\r\n\r\n")), "PNGDATA");

  const std::string target = "/%C3%89lan%20vital%20%28French%29.epub";
  // HEAD announces the full length but sends no body, and neither it nor the page and cover
  // requests raise the count, which is still 0 here.
  std::string head = fetch(port, "HEAD " + target + " HTTP/1.1\r\n\r\n");
  EXPECT_NE(head.find("Content-Length: " + std::to_string(b.bytes.size()) + "\r\n"), std::string::npos);
  EXPECT_EQ(body_of(head), "");
  EXPECT_EQ(app.invoke("ereader_send_status", {{"token", token}}).value["fetch_count"], 0);

  // fetch returns once the server closes, and the status is asked for right after, so a download
  // must be counted by then. The second round shows that a book can be fetched again.
  for (int i = 1; i <= 2; ++i) {
    std::string reply = fetch(port, "GET " + target + " HTTP/1.1\r\n\r\n");
    EXPECT_NE(reply.find("filename*=UTF-8''%C3%89lan%20vital%20%28French%29.epub"), std::string::npos);
    EXPECT_EQ(body_of(reply), b.bytes);
    Json st = app.invoke("ereader_send_status", {{"token", token}}).value;
    EXPECT_EQ(st, (Json{{"active", true}, {"fetched", true}, {"fetch_count", i}, {"url", info["url"]},
                        {"filename", info["filename"]}}));
  }
  EXPECT_TRUE(fetch(port, "DELETE /x HTTP/1.1\r\n\r\n").starts_with("HTTP/1.1 405 Method Not Allowed\r\n"));

  // A stop naming an older send leaves this one serving; the right token ends it.
  EXPECT_TRUE(app.invoke("stop_ereader_send", {{"token", "not-this-send"}}).ok);
  EXPECT_EQ(app.invoke("ereader_send_status").value["active"], true);
  EXPECT_EQ(app.invoke("stop_ereader_send", {{"token", token}}).value, nullptr);
  EXPECT_EQ(app.invoke("ereader_send_status").value,
            (Json{{"active", false}, {"fetched", false}, {"fetch_count", 0}, {"url", nullptr}, {"filename", nullptr}}));
  // The listener may take a moment to close after the stop is answered. Up to 50 tries with 20 ms
  // pauses give it about a second; a refused connect throws and ends the loop.
  bool refused = false;
  for (int i = 0; i < 50 && !refused; ++i) {
    try {
      fetch(port, "GET / HTTP/1.1\r\n\r\n");
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    } catch (const std::exception&) {
      refused = true;
    }
  }
  EXPECT_TRUE(refused) << "the address still answers after stop";
}

// Each case is wrong in one respect only, so the exact error text shows which rule refused it.
TEST(EreaderSend, RefusesWhatItMustNotOffer) {
  HeadlessApp app(lan_on_loopback());
  Book b = make_book(app);
  // A folder of its own: tests of other checkouts may run beside this one.
  test::TempDir elsewhere;
  // A real file with the right extension, so its location is the only ground for refusal.
  std::filesystem::path outside = elsewhere / "orvik-ereader-outside.epub";
  { std::ofstream(outside) << "x"; }
  std::ofstream(app.home() / "notes.txt") << "private";
  struct Case {
    Json args;
    std::string error;
  } cases[] = {
      {{{"path", (app.home() / "missing.epub").string()}}, (app.home() / "missing.epub").string() + ": No such file or directory"},
      {{{"path", b.folder.string()}}, b.folder.string() + " is not a file"},
      {{{"path", (app.home() / "notes.txt").string()}}, (app.home() / "notes.txt").string() + " is not an EPUB book"},
      {{{"path", outside.string()}}, outside.string() + " is outside the library and the folders Orvik may offer"},
      {{{"path", b.epub.string()}, {"epubId", "../../etc/x"}}, "invalid epub_id: ../../etc/x"},
  };
  for (auto& c : cases) {
    // Title and page are filled in for every case, so none of them fails for a missing argument.
    c.args["title"] = "T";
    c.args["page"] = kPage;
    auto r = app.invoke("start_ereader_send", c.args);
    EXPECT_FALSE(r.ok) << c.args;
    EXPECT_EQ(r.error, c.error);
  }
  auto missing = app.invoke("start_ereader_send", {{"path", b.epub.string()}, {"title", "T"}, {"page", {{"heading", "h"}}}});
  EXPECT_EQ(missing.error, "invalid args `page` for command `start_ereader_send`: missing field `download`");

  // A cover that meta.json names outside the book folder is not served.
  std::ofstream(b.folder / "meta.json") << R"({"cover":"../secret.png"})";
  // The file does exist where `../secret.png` leads from the book folder, so "no cover" means the
  // path was refused, not that nothing was found.
  std::ofstream(app.app_data() / "secret.png") << "SECRET";
  Json info = start(app, b);
  auto port = info["port"].get<std::uint16_t>();
  EXPECT_EQ(body_of(fetch(port, "GET /cover HTTP/1.1\r\n\r\n")), "no cover");
  EXPECT_EQ(app.invoke("stop_ereader_send").value, nullptr);
}

TEST(EreaderSend, NoNetworkIsSaidPlainly) {
  HeadlessApp::Options o;
  o.env.push_back({"ORVIK_TEST_LAN_ADDRESS", "10.1.2.3"});  // not loopback: taken as no address
  HeadlessApp app(o);
  Book b = make_book(app);
  // The book is valid and inside the library, which leaves the address as the only thing to fail
  // on.
  auto r = app.invoke("start_ereader_send", {{"path", b.epub.string()}, {"title", "T"}, {"page", kPage}});
  EXPECT_EQ(r.error, "no-network");
}

TEST(EreaderSend, SlowClientsNeitherGrowMemoryNorKeepAReaderOut) {
  HeadlessApp app(lan_on_loopback());
  Book b = make_book(app, 4 * 1024 * 1024);
  Json info = start(app, b);
  const auto port = info["port"].get<std::uint16_t>();
  // Measured after the server has started, so its own start-up cost is not charged to the slow
  // clients.
  const long before = rss_kib(app.pid());

  asio::io_context io;
  std::vector<std::unique_ptr<tcp::socket>> slow;
  // Each client sends a request line without the closing blank line, so the server has to go on
  // waiting for the rest. The vector keeps the sockets open; errors go to `ec`, as the server is
  // free to turn some clients away.
  for (int i = 0; i < 200; ++i) {
    auto s = std::make_unique<tcp::socket>(io);
    boost::system::error_code ec;
    s->connect({asio::ip::make_address("127.0.0.1"), port}, ec);
    if (!ec) asio::write(*s, asio::buffer(std::string("GET / HTTP/1.1\r\n")), ec);  // and never the end
    slow.push_back(std::move(s));
  }
  // Gives the server time to take in the waiting connections before the real reader arrives.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const std::string target = "/%C3%89lan%20vital%20%28French%29.epub";
  EXPECT_EQ(body_of(fetch(port, "GET " + target + " HTTP/1.1\r\n\r\n")), b.bytes);
  const long after = rss_kib(app.pid());
  std::printf("e-reader server: RSS %ld KiB before, %ld KiB with 200 slow clients (held to +50 MiB)\n", before, after);
  // The figures are in KiB, so the limit is 51200 KiB, or about 256 KiB for each of the 200
  // clients.
  EXPECT_LT(after - before, 50 * 1024);
  // Only the one complete download counts; the unfinished requests add nothing.
  EXPECT_EQ(app.invoke("ereader_send_status").value["fetch_count"], 1);
  slow.clear();
  EXPECT_TRUE(app.invoke("stop_ereader_send").ok);
}
