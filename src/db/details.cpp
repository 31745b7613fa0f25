/*
 * Reads one run's row as JSON, sums what recent runs cost with one provider, and maps a model id
 * to its provider. Both reads open their own read-only connection and take columns by position
 * through a RowReader. load_job_details returns its failures, while spend_since swallows them and
 * gives the sums it has so far. It attributes rows through provider_of_model, which repairs, trims
 * and lower-cases the id before the catalogue sees it.
 */
#include "db/details.hpp"

#include <locale.h>
#include <wctype.h>

#include <cmath>
#include <limits>

#include "common/catalogue.hpp"
#include "common/utf8.hpp"
#include "db/connection.hpp"

namespace orvik::db {
namespace fs = std::filesystem;

Result<std::optional<Json>> load_job_details(const fs::path& db, const std::string& job_id) {
  if (Connection::missing(db)) return std::optional<Json>{};
  auto conn = Connection::open_read(db);
  if (!conn) return fail(conn.error());
  auto st = first_row(*conn,
                      "SELECT epub_id, target_language, model, mode, glossary_mode, provider, error, "
                      "extra, status, phase, phase_label, provider_batch_id, submitted_at, finished_at, "
                      "total_chapters, current_chapter, cost_usd FROM job_state WHERE job_id = ?1", job_id);
  if (!st) return fail(st.error());
  if (!*st) return std::optional<Json>{};
  // The reader remembers its first failure, so the seventeen reads below need only the one check
  // at the end. Their positions follow the SELECT list: kText names columns 0 to 11, and the
  // numeric ones start at 12.
  RowReader r(**st);
  static constexpr const char* kText[] = {"epub_id", "target_language", "model",  "mode",
                                          "glossary_mode", "provider", "error", "extra",
                                          "status", "phase", "phase_label", "provider_batch_id"};
  Json j = Json::object();
  for (int i = 0; i < 12; ++i) j[kText[i]] = r.j_text(i);
  j["submitted_at"] = r.j_real(12);
  j["finished_at"] = r.j_real(13);
  j["total_chapters"] = r.j_int(14);
  j["current_chapter"] = r.j_int(15);
  j["cost_usd"] = r.j_real(16);
  if (!r.ok()) return fail(r.error());
  return std::optional<Json>(std::move(j));
}

namespace {
// Saturates at 4294967295 instead of wrapping to 0.
void bump(std::uint32_t& n) {
  if (n < std::numeric_limits<std::uint32_t>::max()) ++n;
}
}  // namespace

SpendSummary spend_since(const fs::path& db, std::string_view provider, double since) {
  SpendSummary sum;
  auto conn = Connection::open_read(db);
  if (!conn) return sum;
  // A row whose updated_at is NULL never satisfies the comparison, so it is neither summed nor
  // counted.
  auto st = Statement::prepare(*conn, "SELECT model, cost_usd, status FROM job_state WHERE updated_at >= ?1");
  if (!st || !st->bind_real(1, since)) return sum;
  for (;;) {
    auto row = st->step();
    if (!row || !*row) break;  // a failing step ends the scan with what was summed so far
    RowReader r(*st);
    auto model = r.opt_text(0);
    auto cost = r.opt_real(1);
    auto status = r.opt_text(2);
    if (!r.ok()) continue;  // an unreadable row counts for nothing
    // A run with a usable model and cost that belongs to another provider ends here uncounted; it
    // is not unattributed. One infinite cost would spoil the whole sum, hence the finite test.
    if (model && cost && std::isfinite(*cost)) {
      if (provider_of_model(*model) == provider) {
        sum.spent_since += *cost;
        bump(sum.counted_jobs);
      }
    } else if (!status || *status != "running") {
      // A row with a NULL status counts here too; only the exact text "running" is exempt.
      bump(sum.unattributed_jobs);
    }
  }
  return sum;
}

namespace {

// Decodes valid UTF-8 into code points.
std::u32string decode(std::string_view s) {
  std::u32string out;
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  std::size_t i = 0, n = s.size();
  while (i < n) {
    unsigned char c = p[i];
    char32_t cp;
    std::size_t len;
    if (c < 0x80) { cp = c; len = 1; }
    else if (c < 0xE0) { cp = c & 0x1F; len = 2; }
    else if (c < 0xF0) { cp = c & 0x0F; len = 3; }
    else { cp = c & 0x07; len = 4; }
    // Each continuation byte adds six bits: E2 82 AC starts as 2, becomes 0x82, then 0x20AC. The
    // bound on i + k keeps a cut-off sequence from reading past the end.
    for (std::size_t k = 1; k < len && i + k < n; ++k) cp = (cp << 6) | (p[i + k] & 0x3F);
    out.push_back(cp);
    i += len;
  }
  return out;
}

// Inverse of decode for one code point: 0x3C2 gives 0xC0 | 0xF and 0x80 | 0x02, the bytes CF 82.
void encode(char32_t c, std::string& out) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

// Created once on first use and kept for the life of the process. It is null where the system has
// no such locale, and both callers then handle ASCII letters only.
locale_t utf8_ctype() {
  static locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  return loc;
}

char32_t lower_one(char32_t c) {
  if (c < 0x80) return (c >= 'A' && c <= 'Z') ? c + 32 : c;
  locale_t loc = utf8_ctype();
  if (!loc) return c;
  return static_cast<char32_t>(towlower_l(static_cast<wint_t>(c), loc));
}

bool is_letter(char32_t c) {
  locale_t loc = utf8_ctype();
  return loc ? iswalpha_l(static_cast<wint_t>(c), loc) != 0 : ((c | 32) >= 'a' && (c | 32) <= 'z');
}

// Full lower-case mapping: the simple mapping plus the two context-free and contextual cases
// that differ (dotted capital I, and the final form of capital sigma at the end of a word).
std::string to_lower_full(std::string_view text) {
  std::u32string cps = decode(text);
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < cps.size(); ++i) {
    char32_t c = cps[i];
    // One code point becomes two, an i and a combining dot above, so the output can outgrow the
    // reserved size.
    if (c == 0x130) {
      encode(U'i', out);
      encode(0x307, out);
      continue;
    }
    if (c == 0x3A3) {
      // Neighbours are looked up in the undecorated input, not in the lowered output. The last
      // sigma of ΟΔΟΣ follows a letter and precedes none, so it becomes ς; a sigma standing alone
      // becomes σ.
      bool after_letter = i > 0 && is_letter(cps[i - 1]);
      bool before_letter = i + 1 < cps.size() && is_letter(cps[i + 1]);
      encode(after_letter && !before_letter ? char32_t{0x3C2} : char32_t{0x3C3}, out);
      continue;
    }
    encode(lower_one(c), out);
  }
  return out;
}

}  // namespace

std::string provider_of_model(std::string_view model) {
  // Must come first, because decode takes its lengths from lead bytes and relies on valid UTF-8.
  std::string valid = utf8_lossy(model);
  return catalogue::recorded_provider(to_lower_full(trim_unicode(valid)));
}

}  // namespace orvik::db
