#pragma once
// Engine test helpers: a small EPUB builder, the mock model server and the engine as child
// processes, state.db reads, and epubcheck.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zip.h>

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fmt/format.h>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/ids.hpp"
#include "common/json.hpp"
#include "support/test_env.hpp"

extern char** environ;

namespace orvik::test {

namespace fs = std::filesystem;

// A small valid EPUB 3: n chapters of paragraphs with inline markup, a heading, a list and a cover.
struct EpubBuilder {
  std::string title = "The Small Book";
  std::string language = "en";
  int chapters = 3;
  int paragraphs = 4;
  bool with_cover = true;

  static std::string chapter_xhtml(int i, int paragraphs) {
    std::string body = fmt::format("<h1 id=\"c{0}\">Chapter {0}: the hidden garden</h1>\n", i);
    for (int p = 0; p < paragraphs; ++p)
      body += fmt::format(
          "<p id=\"c{0}p{1}\">Paragraph {1} of chapter {0} tells how <em>Mara</em> walked to the "
          "<a href=\"chapter{0}.xhtml#c{0}\">old gate</a> &amp; waited.</p>\n",
          i, p);
    body += "<ul><li>a small list item</li><li>another <strong>item</strong></li></ul>\n";
    return fmt::format(
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!DOCTYPE html>\n<html xmlns=\"http://www.w3.org/1999/xhtml\" "
        "xmlns:epub=\"http://www.idpf.org/2007/ops\" lang=\"en\" xml:lang=\"en\">\n<head><title>Chapter {0}</title></head>\n"
        "<body>\n<section epub:type=\"chapter\">\n{1}</section>\n</body>\n</html>\n",
        i, body);
  }

  void write(const fs::path& out) const {
    int err = 0;
    zip_t* z = zip_open(out.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
    if (!z) throw std::runtime_error("zip_open failed");
    std::vector<std::string> hold;
    hold.reserve(static_cast<std::size_t>(chapters) + 8);
    auto add = [&](const std::string& name, std::string data, bool store) {
      hold.push_back(std::move(data));
      zip_source_t* s = zip_source_buffer(z, hold.back().data(), hold.back().size(), 0);
      zip_int64_t idx = zip_file_add(z, name.c_str(), s, ZIP_FL_ENC_UTF_8);
      zip_set_file_compression(z, static_cast<zip_uint64_t>(idx), store ? ZIP_CM_STORE : ZIP_CM_DEFLATE, 0);
    };
    add("mimetype", "application/epub+zip", true);
    add("META-INF/container.xml",
        "<?xml version=\"1.0\"?>\n<container version=\"1.0\" xmlns=\"urn:oasis:names:tc:opendocument:xmlns:container\">"
        "<rootfiles><rootfile full-path=\"OEBPS/content.opf\" media-type=\"application/oebps-package+xml\"/></rootfiles>"
        "</container>\n",
        false);
    std::string manifest, spine, nav_items;
    for (int i = 1; i <= chapters; ++i) {
      manifest += fmt::format("<item id=\"ch{0}\" href=\"chapter{0}.xhtml\" media-type=\"application/xhtml+xml\"/>\n", i);
      spine += fmt::format("<itemref idref=\"ch{}\"/>\n", i);
      nav_items += fmt::format("<li><a href=\"chapter{0}.xhtml\">Chapter {0}</a></li>", i);
      add(fmt::format("OEBPS/chapter{}.xhtml", i), chapter_xhtml(i, paragraphs), false);
    }
    if (with_cover) {
      manifest += "<item id=\"cover\" href=\"cover.png\" media-type=\"image/png\" properties=\"cover-image\"/>\n";
      static const unsigned char png[] = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A, 0x00, 0x00, 0x00, 0x0D, 0x49,
                                          0x48, 0x44, 0x52, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x08, 0x06,
                                          0x00, 0x00, 0x00, 0x1F, 0x15, 0xC4, 0x89, 0x00, 0x00, 0x00, 0x0D, 0x49, 0x44,
                                          0x41, 0x54, 0x78, 0x9C, 0x63, 0xF8, 0xCF, 0xC0, 0xF0, 0x1F, 0x00, 0x05, 0x00,
                                          0x01, 0xFF, 0x89, 0x99, 0x3D, 0x1D, 0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4E,
                                          0x44, 0xAE, 0x42, 0x60, 0x82};
      add("OEBPS/cover.png", std::string(reinterpret_cast<const char*>(png), sizeof png), false);
    }
    manifest += "<item id=\"nav\" href=\"nav.xhtml\" media-type=\"application/xhtml+xml\" properties=\"nav\"/>\n";
    add("OEBPS/nav.xhtml",
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!DOCTYPE html>\n<html xmlns=\"http://www.w3.org/1999/xhtml\" "
        "xmlns:epub=\"http://www.idpf.org/2007/ops\"><head><title>Contents</title></head><body><nav epub:type=\"toc\">"
        "<ol>" + nav_items + "</ol></nav></body></html>\n",
        false);
    add("OEBPS/content.opf",
        fmt::format("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<package xmlns=\"http://www.idpf.org/2007/opf\" "
                    "version=\"3.0\" unique-identifier=\"uid\"><metadata xmlns:dc=\"http://purl.org/dc/elements/1.1/\">"
                    "<dc:identifier id=\"uid\">urn:uuid:5b9c0a4e-0c53-4a8e-9d55-0d9f3c3b2a11</dc:identifier>"
                    "<dc:title>{}</dc:title><dc:creator>A. Writer</dc:creator><dc:language>{}</dc:language>"
                    "<meta property=\"dcterms:modified\">2024-01-01T00:00:00Z</meta></metadata>\n<manifest>\n{}</manifest>\n"
                    "<spine>\n{}</spine></package>\n",
                    title, language, manifest, spine),
        false);
    if (zip_close(z) != 0) throw std::runtime_error("zip_close failed");
  }
};

inline std::string bin(const char* name) { return std::string(ORVIK_BIN_DIR) + "/" + name; }

// A child process with piped standard streams; killed on destruction.
class Child {
 public:
  Child(const std::vector<std::string>& argv, const std::map<std::string, std::optional<std::string>>& env_changes,
        bool pipe_stdin = true) {
    int in[2], out[2], err[2];
    if (::pipe2(in, O_CLOEXEC) || ::pipe2(out, O_CLOEXEC) || ::pipe2(err, O_CLOEXEC)) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    if (pipe_stdin) posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    else posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, err[1], 2);
    std::map<std::string, std::string> env;
    for (char** e = environ; *e; ++e) {
      std::string s = *e;
      auto eq = s.find('=');
      if (eq != std::string::npos) env[s.substr(0, eq)] = s.substr(eq + 1);
    }
    for (const auto& [k, v] : env_changes) {
      if (v) env[k] = *v;
      else env.erase(k);
    }
    std::vector<std::string> envs;
    for (const auto& [k, v] : env) envs.push_back(k + "=" + v);
    std::vector<char*> envp, args;
    for (auto& s : envs) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::vector<std::string> argcopy = argv;
    for (auto& a : argcopy) args.push_back(a.data());
    args.push_back(nullptr);
    if (posix_spawn(&pid_, args[0], &fa, nullptr, args.data(), envp.data()) != 0) throw std::runtime_error("spawn failed");
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    in_ = in[1];
    out_ = out[0];
    err_ = err[0];
    if (!pipe_stdin) {
      ::close(in_);
      in_ = -1;
    }
    err_reader_ = std::thread([this] { drain(err_, err_text_); });
  }
  ~Child() {
    kill(SIGKILL);
    wait();
    if (in_ >= 0) ::close(in_);
    if (err_reader_.joinable()) err_reader_.join();
    ::close(out_);
    ::close(err_);
  }

  void send(const std::string& line) {
    std::string l = line + "\n";
    if (::write(in_, l.data(), l.size()) != static_cast<ssize_t>(l.size())) throw std::runtime_error("write to child");
  }
  void close_stdin() {
    if (in_ >= 0) ::close(in_);
    in_ = -1;
  }
  // One line of standard output.
  std::string read_line() {
    std::string s;
    char c;
    while (::read(out_, &c, 1) == 1 && c != '\n') s.push_back(c);
    return s;
  }
  std::string read_all_stdout() {
    std::string s;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(out_, buf, sizeof buf)) > 0) s.append(buf, static_cast<std::size_t>(n));
    return s;
  }
  void kill(int sig) {
    if (pid_ > 0 && !exited_) ::kill(pid_, sig);
  }
  // Exit status, or nullopt when it has not ended within the time.
  std::optional<int> wait(std::chrono::milliseconds limit = std::chrono::milliseconds(10000)) {
    if (exited_) return status_;
    auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
      int st = 0;
      pid_t r = ::waitpid(pid_, &st, WNOHANG);
      if (r == pid_) {
        exited_ = true;
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        return status_;
      }
      if (std::chrono::steady_clock::now() > until) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  pid_t pid() const { return pid_; }
  // What the child wrote to standard error so far; once it has ended, all it wrote (the reader
  // takes the last of the pipe after the exit, and a process it left holding the pipe gets 10 s).
  std::string stderr_text() {
    std::unique_lock lk(err_mu_);
    if (exited_) err_cv_.wait_for(lk, std::chrono::seconds(10), [this] { return err_done_; });
    return err_text_;
  }

 private:
  void drain(int fd, std::string& into) {
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) {
      std::lock_guard lk(err_mu_);
      into.append(buf, static_cast<std::size_t>(n));
    }
    std::lock_guard lk(err_mu_);
    err_done_ = true;
    err_cv_.notify_all();
  }
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1, err_ = -1;
  bool exited_ = false;
  int status_ = -1;
  std::thread err_reader_;
  std::mutex err_mu_;
  std::condition_variable err_cv_;
  bool err_done_ = false;
  std::string err_text_;
};

// The mock model server on a free loopback port.
class MockModel {
 public:
  explicit MockModel(std::vector<std::string> flags = {}) {
    std::vector<std::string> argv = {bin("orvik-mock-model")};
    argv.insert(argv.end(), flags.begin(), flags.end());
    child_ = std::make_unique<Child>(argv, std::map<std::string, std::optional<std::string>>{}, false);
    port_ = std::stoi(child_->read_line());
  }
  int port() const { return port_; }
  std::string base() const { return fmt::format("http://127.0.0.1:{}/v1", port_); }

  // The user messages of the last chat requests the mock received, oldest first.
  std::vector<std::string> user_texts() const {
    CURL* h = curl_easy_init();
    std::string body;
    std::string url = fmt::format("http://127.0.0.1:{}/control/requests", port_);
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, +[](char* p, size_t s, size_t n, void* ud) {
      static_cast<std::string*>(ud)->append(p, s * n);
      return s * n;
    });
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &body);
    curl_easy_perform(h);
    curl_easy_cleanup(h);
    std::vector<std::string> out;
    if (auto j = parse_lenient(body); j && j->is_array())
      for (const auto& r : *j) out.push_back(r.value("user", ""));
    return out;
  }

 private:
  std::unique_ptr<Child> child_;
  int port_ = 0;
};

// Reads of the engine's rows, straight from SQLite.
inline std::vector<Json> db_rows(const fs::path& db, const std::string& sql) {
  sqlite3* h = nullptr;
  std::vector<Json> out;
  if (sqlite3_open_v2(db.c_str(), &h, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    sqlite3_close(h);
    return out;
  }
  sqlite3_busy_timeout(h, 5000);
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(h, sql.c_str(), -1, &st, nullptr) == SQLITE_OK) {
    while (sqlite3_step(st) == SQLITE_ROW) {
      Json row = Json::object();
      for (int i = 0; i < sqlite3_column_count(st); ++i) {
        const char* name = sqlite3_column_name(st, i);
        switch (sqlite3_column_type(st, i)) {
          case SQLITE_INTEGER: row[name] = sqlite3_column_int64(st, i); break;
          case SQLITE_FLOAT: row[name] = sqlite3_column_double(st, i); break;
          case SQLITE_TEXT: row[name] = reinterpret_cast<const char*>(sqlite3_column_text(st, i)); break;
          default: row[name] = nullptr;
        }
      }
      out.push_back(std::move(row));
    }
  }
  sqlite3_finalize(st);
  sqlite3_close(h);
  return out;
}

// Writes to the engine's database straight through SQLite, as an older engine or another run
// left it; true when every statement ran.
inline bool db_exec(const fs::path& db, const std::string& sql) {
  sqlite3* h = nullptr;
  bool ok = sqlite3_open(db.c_str(), &h) == SQLITE_OK;
  if (ok) {
    sqlite3_busy_timeout(h, 5000);
    ok = sqlite3_exec(h, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
  }
  sqlite3_close(h);
  return ok;
}

inline Json job_row(const fs::path& db, const std::string& job_id) {
  auto rows = db_rows(db, fmt::format("SELECT * FROM job_state WHERE job_id = '{}'", job_id));
  return rows.empty() ? Json() : rows[0];
}

inline Json extra_of(const Json& row) {
  if (!row.is_object() || !row["extra"].is_string()) return Json::object();
  return parse_lenient(row["extra"].get<std::string>()).value_or(Json::object());
}

// Polls until the predicate holds or the time runs out.
template <class F>
bool eventually(F&& f, std::chrono::milliseconds limit = std::chrono::milliseconds(30000)) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (f()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return f();
}

inline std::string new_job_id() { return uuid_v4().value(); }

// The engine in long-running mode with its state database in `lib` and the mock as the custom
// endpoint.
struct EngineEnv {
  fs::path lib;
  std::string mock_base;
  std::map<std::string, std::optional<std::string>> extra;
  std::map<std::string, std::optional<std::string>> env() const {
    std::map<std::string, std::optional<std::string>> e = {
        {"ORVIK_STATE_DB", (lib / "state.db").string()},
        {"VURN_STATE_DB", std::nullopt},
        {"ORVIK_CUSTOM_BASE_URL", mock_base},
        {"ORVIK_CUSTOM_MODE", "cloud"},
        {"ORVIK_CUSTOM_MIN_WAIT_S", "0"},
        {"ORVIK_CUSTOM_RETRIES", "3"},
        {"ORVIK_TEST_MODEL_BASE_URL", std::nullopt},
        {"OPENAI_API_KEY", std::nullopt},
        {"ANTHROPIC_API_KEY", std::nullopt},
        {"HOME", lib.string()},
        {"XDG_DATA_HOME", (lib / "xdg").string()}};
    for (const auto& [k, v] : extra) e[k] = v;
    return e;
  }
  std::unique_ptr<Child> start() const { return std::make_unique<Child>(std::vector<std::string>{bin("orvik-sidecar")}, env()); }
};

// A ZIP file's bytes with the entries' modification times (local headers and central directory)
// set to zero: what stays the same when the same book is written again later. nullopt when the
// file is not laid out as local entries, then the directory, then its end.
inline std::optional<std::string> zip_without_times(std::string z) {
  auto u16 = [&](std::size_t at) {
    return static_cast<std::size_t>(static_cast<unsigned char>(z[at]) | static_cast<unsigned char>(z[at + 1]) << 8);
  };
  auto u32 = [&](std::size_t at) { return u16(at) | u16(at + 2) << 16; };
  std::size_t at = 0;
  while (at + 30 <= z.size() && z.compare(at, 4, "PK\x03\x04") == 0) {
    std::fill_n(z.begin() + static_cast<long>(at) + 10, 4, '\0');
    at += 30 + u16(at + 26) + u16(at + 28) + u32(at + 18);
  }
  while (at + 46 <= z.size() && z.compare(at, 4, "PK\x01\x02") == 0) {
    std::fill_n(z.begin() + static_cast<long>(at) + 12, 4, '\0');
    at += 46 + u16(at + 28) + u16(at + 30) + u16(at + 32);
  }
  if (at + 22 > z.size() || z.compare(at, 4, "PK\x05\x06") != 0) return std::nullopt;
  return z;
}

// epubcheck's verdict: the error and fatal message ids with their counts, or a message when it
// cannot run. The Debian package installs a jar at /usr/bin/epubcheck.
struct EpubcheckReport {
  std::map<std::string, int> errors;  // "RSC-005" -> count (FATAL and ERROR)
  std::set<std::string> messages;     // id and text of each error, without its place
  std::string raw;
};

inline std::optional<EpubcheckReport> run_epubcheck(const fs::path& epub, std::string& why) {
  const char* tool = "/usr/bin/epubcheck";
  if (!fs::exists(tool)) {
    why = "epubcheck is not installed at /usr/bin/epubcheck (Debian package epubcheck)";
    return std::nullopt;
  }
  std::string head = slurp(tool).substr(0, 2);
  // The quick compiler only and one collector thread: a check is a few seconds of start-up work,
  // which the optimising compiler's threads would about double.
  std::string cmd = head == "PK" ? fmt::format("java -XX:TieredStopAtLevel=1 -XX:+UseSerialGC -jar {} '{}' 2>&1", tool, epub.string())
                                 : fmt::format("{} '{}' 2>&1", tool, epub.string());
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) {
    why = "cannot run epubcheck";
    return std::nullopt;
  }
  EpubcheckReport rep;
  char buf[4096];
  while (std::fgets(buf, sizeof buf, p)) rep.raw += buf;
  ::pclose(p);
  if (rep.raw.find("EPUBCheck") == std::string::npos && rep.raw.find("Check finished") == std::string::npos &&
      rep.raw.find("No errors or warnings") == std::string::npos) {
    why = "epubcheck did not run: " + rep.raw.substr(0, 300);
    return std::nullopt;
  }
  std::size_t start = 0;
  while (start < rep.raw.size()) {
    std::size_t end = rep.raw.find('\n', start);
    std::string line = rep.raw.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (line.starts_with("ERROR(") || line.starts_with("FATAL(")) {
      auto a = line.find('('), b = line.find(')');
      if (a != std::string::npos && b != std::string::npos) {
        ++rep.errors[line.substr(a + 1, b - a - 1)];
        // The message without the file and position: "RSC-005 attribute "x" not allowed here".
        auto pos = line.find("): ", b + 1);
        std::string text = pos == std::string::npos ? line.substr(b + 1) : line.substr(pos + 3);
        rep.messages.insert(line.substr(a + 1, b - a - 1) + " " + text);
      }
    }
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return rep;
}

// A curl write callback that appends what arrives to the std::string at `ud`.
inline size_t collect_body(char* p, size_t s, size_t n, void* ud) {
  static_cast<std::string*>(ud)->append(p, s * n);
  return s * n;
}

// A request to the mock model's control side (GET, or POST with `post`), its answer as JSON.
inline Json mock_call(const MockModel& m, const std::string& path, const std::string& post = "") {
  CURL* h = curl_easy_init();
  std::string body;
  std::string url = fmt::format("http://127.0.0.1:{}{}", m.port(), path);
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, collect_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &body);
  if (!post.empty()) curl_easy_setopt(h, CURLOPT_POSTFIELDS, post.c_str());
  curl_easy_perform(h);
  curl_easy_cleanup(h);
  return parse_lenient(body).value_or(Json());
}

}  // namespace orvik::test
