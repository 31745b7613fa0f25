/*
 * Gathers the parts of a bug report from state.db, the library folder, the log files and the
 * system. The entry point picks the default sources and hands over to collect_bug_report_from,
 * which builds one Redaction from the library root and uses it for the run, the log tails and the
 * page's settings. Log text is cut to its budget first and redacted afterwards. Files that are
 * missing or unreadable leave their part empty; a named run that cannot be loaded makes the whole
 * collection fail.
 */
#include "diagnostics/collect.hpp"

#include <fcntl.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iterator>

#include <fmt/format.h>

#include "common/ids.hpp"
#include "common/panic.hpp"
#include "common/utf8.hpp"
#include "db/details.hpp"
#include "db/locations.hpp"
#include "diagnostics/redact.hpp"
#include "keychain/key_store.hpp"
#include "config/app_config.hpp"

namespace orvik::diagnostics {
namespace fs = std::filesystem;

namespace {

// Exactly `amount` bytes from `offset`, or nullopt (also when the file has become shorter).
std::optional<std::string> read_range(const fs::path& p, std::uint64_t offset, std::size_t amount) {
  // O_NONBLOCK keeps the open from hanging when the path is a pipe without a writer, and O_NOCTTY
  // keeps a terminal from becoming the controlling one.
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  // Closes the descriptor on each of the returns below.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  std::string buf(amount, '\0');
  std::size_t got = 0;
  while (got < amount) {
    // pread may deliver less than asked, so the loop goes on from `got`. A result of 0 means the
    // file now ends before the range does, as after a truncation since its size was taken.
    ssize_t n = ::pread(fd, buf.data() + got, amount - got, static_cast<off_t>(offset + got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    got += static_cast<std::size_t>(n);
  }
  return buf;
}

// The lines of a text: a line feed ends a line (with one carriage return before it); a last
// piece without a line feed counts only when it is not empty.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    auto nl = text.find('\n', start);
    if (nl == std::string_view::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    std::size_t end = nl;
    if (end > start && text[end - 1] == '\r') --end;
    lines.push_back(text.substr(start, end - start));
    start = nl + 1;
  }
  return lines;
}

// The regular-file test comes before the open, so a folder or a pipe is turned away without being
// read. Text that is not valid UTF-8 counts as unreadable.
std::optional<std::string> read_utf8_file(const fs::path& p) {
  std::error_code ec;
  if (!fs::is_regular_file(p, ec)) return std::nullopt;
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad() || !utf8_valid(text)) return std::nullopt;
  return text;
}

std::optional<std::string> text_field(const Json& row, const char* name) {
  auto it = row.find(name);
  if (it == row.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}
std::optional<double> real_field(const Json& row, const char* name) {
  auto it = row.find(name);
  if (it == row.end() || !it->is_number()) return std::nullopt;
  return it->get<double>();
}
// Takes integers only: a stored 3.0 gives nullopt here, while real_field accepts both 3 and 3.0.
std::optional<std::int64_t> int_field(const Json& row, const char* name) {
  auto it = row.find(name);
  if (it == row.end() || !it->is_number_integer()) return std::nullopt;
  return it->get<std::int64_t>();
}

// "<REDACTED>" when the member holds a string; the text itself is never kept.
std::optional<std::string> presence(const std::optional<Json>& meta, const char* name) {
  if (!meta || !meta->is_object()) return std::nullopt;
  auto it = meta->find(name);
  if (it == meta->end() || !it->is_string()) return std::nullopt;
  return std::string(kRedacted);
}

// The titles and file names of the books in the library, as their folders' meta.json give them
// (the name with and without its extension), longest first.
std::vector<std::string> library_book_names(const fs::path& root) {
  std::vector<std::string> names;
  // Empty names are dropped because they would name nothing to hide, and duplicates because
  // several books or members can give the same text.
  auto add = [&](std::string v) {
    if (!v.empty() && std::find(names.begin(), names.end(), v) == names.end()) names.push_back(std::move(v));
  };
  std::error_code ec;
  if (root.empty()) return names;
  // One `ec` serves the loop and the checks inside it. A book that fails a check does not end the
  // walk, since increment(ec) clears the error before the condition is tested again; only a
  // failure to open or advance the directory does.
  for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    std::string id = it->path().filename().string();
    if (!is_epub_id(id) || !it->is_directory(ec)) continue;
    fs::path meta_file = it->path() / "meta.json";
    if (fs::file_size(meta_file, ec) > 1024 * 1024 || ec) continue;
    auto text = read_utf8_file(meta_file);
    if (!text) continue;
    auto meta = parse_lenient(*text);
    if (!meta || !meta->is_object()) continue;
    // A title equal to the folder's id is left out, otherwise the id itself would join the names
    // to be hidden.
    if (auto title = text_field(*meta, "title"); title && *title != id) add(*title);
    for (const char* member : {"source_file", "filename"}) {
      auto file = text_field(*meta, member);
      if (!file) continue;
      // Drops any folders in front: "/books/Novel.epub" adds "Novel.epub" and "Novel".
      fs::path name = fs::path(*file).filename();
      add(name.string());
      add(name.stem().string());
    }
  }
  // A name that contains another is longer and so comes before it: "Novel.epub" with 10 bytes
  // precedes "Novel" with 5.
  auto longest_first = [](const std::string& a, const std::string& b) { return a.size() > b.size(); };
  std::stable_sort(names.begin(), names.end(), longest_first);
  return names;
}

// One redaction context for the whole collection: the key store, the identity and the library's
// book names are read once.
struct Redaction {
  explicit Redaction(const fs::path& root) : books(library_book_names(root)) {}
  std::vector<std::string> keys = stored_key_values(keychain::load_key_store_lenient());
  Identity who = current_identity();
  std::vector<std::string> books;
  // Keys and identity are replaced first, and the book names are then looked for in the result.
  std::string operator()(std::string_view s) const { return redact_book_names(redact_with(s, keys, who), books); }
};

// Works in place and walks arrays and objects to any depth. Only values are rewritten: member
// names, numbers, booleans and nulls stay as they are.
void redact_strings_with(Json& v, const Redaction& redact) {
  if (v.is_string()) {
    v = redact(v.get_ref<const std::string&>());
  } else if (v.is_structured()) {
    for (auto& child : v) redact_strings_with(child, redact);
  }
}

// Fills `batch_metadata` as a second result, and only when the run's book folder holds a
// batch_metadata.json that parses. A database error and an unknown run both end in failure, while
// a missing book folder just leaves fields empty.
Result<BugReportJob> collect_job(const fs::path& db, const fs::path& root, const std::string& job_id,
                                 const Redaction& redact, std::optional<Json>& batch_metadata) {
  auto loaded = db::load_job_details(db, job_id);
  if (!loaded) return fail(loaded.error());
  if (!*loaded) return fail(fmt::format("job not found: {}", job_id));
  const Json& row = **loaded;

  BugReportJob job;
  job.job_id = job_id;
  // The book id names a folder only when it has the form of a book id.
  auto epub_id = text_field(row, "epub_id");
  if (epub_id && is_epub_id(*epub_id)) {
    fs::path book = root / *epub_id;
    std::optional<Json> meta;
    if (auto text = read_utf8_file(book / "meta.json")) meta = parse_lenient(*text);
    job.title = presence(meta, "title");
    job.author = presence(meta, "author");
    job.filename = presence(meta, "filename");
    if (auto text = read_utf8_file(book / "batch_metadata.json")) {
      if (auto parsed = parse_lenient(*text)) {
        // Erasing by member name throws on JSON that is not an object, hence the test. Such a
        // value has no members to drop and goes on to the redaction whole.
        if (parsed->is_object()) {
          parsed->erase("custom_id_map");
          parsed->erase("chapter_targets");
        }
        redact_strings_with(*parsed, redact);
        batch_metadata = std::move(*parsed);
      }
    }
  }
  // The `extra` column holds JSON as text, so it is parsed a second time to reach the traceback.
  if (auto extra = text_field(row, "extra")) {
    if (auto parsed = parse_lenient(*extra); parsed && parsed->is_object()) {
      if (auto tb = text_field(*parsed, "error_traceback")) job.traceback = redact(*tb);
    }
  }
  if (auto err = text_field(row, "error")) job.error = redact(*err);
  job.target_language = text_field(row, "target_language");
  job.model = text_field(row, "model");
  job.mode = text_field(row, "mode");
  job.glossary_mode = text_field(row, "glossary_mode");
  job.provider = text_field(row, "provider");
  job.status = text_field(row, "status");
  job.phase = text_field(row, "phase");
  job.phase_label = text_field(row, "phase_label");
  job.provider_batch_id = text_field(row, "provider_batch_id");
  job.submitted_at = real_field(row, "submitted_at");
  job.finished_at = real_field(row, "finished_at");
  job.current_chapter = int_field(row, "current_chapter");
  job.total_chapters = int_field(row, "total_chapters");
  job.cost_usd = real_field(row, "cost_usd");
  return job;
}

std::string collapse_double_spaces(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    out.push_back(s[i]);
    if (s[i] == ' ' && i + 1 < s.size() && s[i + 1] == ' ') ++i;  // one pass: three become two
  }
  return out;
}

// The first file with a PRETTY_NAME line wins, and /etc is asked first. The 12 is the length of
// "PRETTY_NAME=", and quotes go only when both ends carry the same one. Without such a line the
// name is empty.
std::string distribution_name() {
  for (const char* p : {"/etc/os-release", "/usr/lib/os-release"}) {
    std::ifstream in(p);
    std::string line;
    while (std::getline(in, line)) {
      if (!line.starts_with("PRETTY_NAME=")) continue;
      std::string v = line.substr(12);
      if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) v = v.substr(1, v.size() - 2);
      return v;
    }
  }
  return {};
}

// On the two named targets the answer is fixed at build time; elsewhere the kernel is asked.
std::string architecture() {
#if defined(__x86_64__)
  return "x86_64";
#elif defined(__aarch64__)
  return "aarch64";
#else
  utsname u{};
  return ::uname(&u) == 0 ? std::string(u.machine) : std::string("unknown");
#endif
}

}  // namespace

// The budget is shared by all files and spent from the newest on. With 5 lines allowed, a newest
// file of 3 lines and an older one of 10, the result is the last 2 lines of the older file
// followed by the 3 of the newest. Files that are empty or unreadable cost nothing.
std::string read_log_tail(const std::vector<fs::path>& newest_first, TailBudget budget) {
  std::size_t lines_left = budget.lines, bytes_left = budget.bytes;
  std::vector<std::string> chunks;
  for (const auto& file : newest_first) {
    if (lines_left == 0 || bytes_left == 0) break;
    std::error_code ec;
    std::uint64_t size = fs::file_size(file, ec);
    if (ec || size == 0) continue;
    std::size_t amount = static_cast<std::size_t>(std::min<std::uint64_t>(size, bytes_left));
    auto bytes = read_range(file, size - amount, amount);
    if (!bytes) continue;
    std::string text = utf8_lossy(*bytes);
    std::string_view view = text;
    // A file larger than the bytes left was entered in the middle: with 100 bytes and 40 left,
    // reading starts at 60. The first piece may be half a line, or begin inside a character, so it
    // is dropped up to the line feed. Without any line feed nothing is kept. This must run before
    // bytes_left is lowered.
    if (size > bytes_left) {
      auto nl = view.find('\n');
      view = nl == std::string_view::npos ? std::string_view() : view.substr(nl + 1);
    }
    auto lines = split_lines(view);
    std::size_t keep = std::min(lines.size(), lines_left);
    std::string chunk;
    const std::size_t first = lines.size() - keep;
    for (std::size_t i = first; i < lines.size(); ++i) {
      if (i != first) chunk.push_back('\n');
      chunk.append(lines[i]);
    }
    if (chunk.empty()) continue;
    // The counters are unsigned, so min stops them at 0 instead of letting them wrap, should the
    // decoded text be longer than the bytes read.
    bytes_left -= std::min(chunk.size(), bytes_left);
    // Line feeds only separate lines here, so "a\nb" has one and counts as 2. A chunk that ends in
    // an empty line, "a\n", counts as 1.
    std::size_t count = static_cast<std::size_t>(std::count(chunk.begin(), chunk.end(), '\n'));
    if (chunk.back() != '\n') ++count;
    lines_left -= std::min(count, lines_left);
    chunks.push_back(std::move(chunk));
  }
  std::string out;
  // Chunks were collected newest first; walking them backwards puts the text in order of time.
  for (auto it = chunks.rbegin(); it != chunks.rend(); ++it) {
    if (it != chunks.rbegin()) out.push_back('\n');
    out.append(*it);
  }
  return out;
}

std::optional<fs::path> newest_engine_output(const fs::path& logs_dir) {
  std::error_code ec;
  std::optional<fs::path> best;
  std::uint64_t best_n = 0;
  for (fs::directory_iterator it(logs_dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (!name.starts_with("sidecar-") || !name.ends_with(".log")) continue;
    // Cuts 8 characters of "sidecar-" and 4 of ".log": "sidecar-1700.log" has 16 characters, which
    // leaves 4, "1700".
    std::string_view digits = std::string_view(name).substr(8, name.size() - 12);
    // Nineteen digits fit in 64 bits, so stoull cannot throw. The comparison is by number because
    // as text "999" would sort after "1000".
    if (digits.empty() || digits.size() > 19 ||
        !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
      continue;
    std::uint64_t n = std::stoull(std::string(digits));
    if (!best || n > best_n) {
      best = it->path();
      best_n = n;
    }
  }
  return best;
}

// Each call reads the key store and the library folder anew, which is why the collection below
// shares one Redaction instead of calling this.
void redact_strings(Json& v) { redact_strings_with(v, Redaction(db::parent_of(db::state_db_path()).value_or(fs::path()))); }

std::string os_line() {
  utsname u{};
  std::string release = ::uname(&u) == 0 ? std::string(u.release) : std::string("Unknown");
  // An empty distribution name leaves two spaces in a row, as in "Linux 6.1  (x86_64)"; the
  // collapse makes them one.
  return collapse_double_spaces(fmt::format("Linux {} {} ({})", release, distribution_name(), architecture()));
}

ReportSources current_sources() { return ReportSources{db::state_db_path(), panic_log_path()}; }

// `job_id` decides whether the database is read at all. The redaction is built before anything
// else because every later step that redacts borrows it.
Result<BugReport> collect_bug_report_from(const ReportSources& src, const std::optional<std::string>& job_id,
                                          Json app_state) {
  fs::path root = db::parent_of(src.state_db).value_or(fs::path());
  const Redaction redact(root);
  BugReport report;
  if (job_id) {
    auto job = collect_job(src.state_db, root, *job_id, redact, report.batch_metadata);
    if (!job) return fail(job.error());
    report.job = std::move(*job);
  }
  fs::path log = root / "sidecar.log";
  // The order is sidecar.log, then .1, .2 and .3, as read_log_tail expects the newest first.
  // Copies that do not exist are skipped there.
  std::vector<fs::path> rotated = {log};
  for (int i = 1; i <= 3; ++i) rotated.push_back(fs::path(log.string() + "." + std::to_string(i)));
  report.log_tail = redact(read_log_tail(rotated, kEngineLogBudget));
  if (auto newest = newest_engine_output(root / "logs")) {
    report.engine_output = redact(read_log_tail({*newest}, kSideLogBudget));
  }
  report.crash_log = redact(read_log_tail({src.panic_log}, kSideLogBudget));

  auto now = std::chrono::system_clock::now().time_since_epoch();
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(now).count();
  // A clock set before 1970 gives 0 instead of a huge unsigned number.
  report.timestamp = secs > 0 ? static_cast<std::uint64_t>(secs) : 0;
  report.os = os_line();
  report.version = config::app_version();
  redact_strings_with(app_state, redact);
  report.app_state = std::move(app_state);
  return report;
}

Result<BugReport> collect_bug_report(const std::optional<std::string>& job_id, Json app_state) {
  return collect_bug_report_from(current_sources(), job_id, std::move(app_state));
}

}  // namespace orvik::diagnostics
