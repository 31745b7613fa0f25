#include "diagnostics/redact.hpp"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <stdexcept>

#include "common/catalogue.hpp"
#include "common/utf8.hpp"

namespace orvik::diagnostics {
namespace {

// One compiled pattern and how a match is replaced: the text of group `keep_before` (0 = none),
// the placeholder, then the text of group `keep_after` (0 = none).
struct Redactor {
  pcre2_code* code = nullptr;
  int keep_before = 0;
  std::string_view placeholder;
  int keep_after = 0;
};

pcre2_code* compile(std::string_view pattern) {
  int err = 0;
  PCRE2_SIZE offset = 0;
  pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                                   PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF, &err, &offset, nullptr);
  if (!code) throw std::logic_error("redaction pattern does not compile");
  pcre2_jit_compile(code, PCRE2_JIT_COMPLETE);  // an interpreter fallback is fine
  return code;
}

// Every non-overlapping match from left to right; the inserted text is not searched again.
std::string replace_all(std::string_view text, const Redactor& r) {
  struct MatchData {
    pcre2_match_data* p;
    ~MatchData() { pcre2_match_data_free(p); }
  } md{pcre2_match_data_create_from_pattern(r.code, nullptr)};
  if (!md.p) return std::string(text);
  const auto* subject = reinterpret_cast<PCRE2_SPTR>(text.data());
  std::string out;
  std::size_t start = 0, copied = 0;
  while (start <= text.size()) {
    int rc = pcre2_match(r.code, subject, text.size(), start, 0, md.p, nullptr);
    if (rc < 0) break;
    const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md.p);
    auto group = [&](int g) -> std::string_view {
      if (g == 0 || g >= rc || ov[2 * g] == PCRE2_UNSET) return {};
      return text.substr(ov[2 * g], ov[2 * g + 1] - ov[2 * g]);
    };
    out.append(text.substr(copied, ov[0] - copied));
    out.append(group(r.keep_before));
    out.append(r.placeholder);
    out.append(group(r.keep_after));
    copied = ov[1];
    start = ov[1] > ov[0] ? ov[1] : ov[1] + 1;  // none of the patterns matches empty; be safe all the same
  }
  if (copied == 0) return std::string(text);
  out.append(text.substr(copied));
  return out;
}

// The four home-folder forms, each compiled on its first use.
const Redactor& home_path_redactor(int i) {
  static constexpr std::array<std::string_view, 4> kPatterns = {
      R"((/Users/)[^/\s]+(?: [^/\s]+)*(/))",
      R"((/home/)[^/\s]+(?: [^/\s]+)*(/))",
      R"((?i)([A-Za-z]:\\Users\\)[^\\\s]+(?: [^\\\s]+)*(\\))",
      R"((?i)([A-Za-z]:/Users/)[^/\s]+(?: [^/\s]+)*(/))",
  };
  static const Redactor r0{compile(kPatterns[0]), 1, kUserPlaceholder, 2};
  if (i == 0) return r0;
  static const Redactor r1{compile(kPatterns[1]), 1, kUserPlaceholder, 2};
  if (i == 1) return r1;
  static const Redactor r2{compile(kPatterns[2]), 1, kUserPlaceholder, 2};
  if (i == 2) return r2;
  static const Redactor r3{compile(kPatterns[3]), 1, kUserPlaceholder, 2};
  return r3;
}

// The five key and token forms, compiled together on first use.
const std::array<Redactor, 5>& secret_redactors() {
  static const std::array<Redactor, 5> r = {
      // secret keys of the model providers: "sk-" and 16 or more key characters
      Redactor{compile(R"(\bsk-[A-Za-z0-9_\-]{16,})"), 0, kKeyPlaceholder, 0},
      // cloud API keys of the platform that serves the Gemini models
      Redactor{compile(R"(\bAIza[A-Za-z0-9_\-]{30,})"), 0, kKeyPlaceholder, 0},
      // source-hosting access tokens
      Redactor{compile(R"(\bgh[pousr]_[A-Za-z0-9]{20,})"), 0, kKeyPlaceholder, 0},
      Redactor{compile(R"((?i)\b(authorization\s*[:=]\s*)(bearer\s+)?\S{12,})"), 1, kKeyPlaceholder, 0},
      Redactor{compile(R"((?i)("?api[_-]?key"?\s*[:=]\s*"?)[A-Za-z0-9_\-\.]{12,})"), 1, kKeyPlaceholder, 0},
  };
  return r;
}

bool is_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
         c == '.';
}
bool is_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// Replaces each occurrence of `needle` for which `fits(text, pos, len)` holds, outside the
// placeholders already in the text (so a login name such as "USER" never eats "<USER>").
template <class Fits>
std::string replace_literal(std::string_view text, std::string_view needle, std::string_view placeholder, Fits fits) {
  if (needle.empty()) return std::string(text);
  static constexpr std::array<std::string_view, 4> kPlaceholders = {kUserPlaceholder, kKeyPlaceholder,
                                                                     kHomePlaceholder, "<REDACTED>"};
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    if (text[i] == '<') {
      bool skipped = false;
      for (auto p : kPlaceholders) {
        if (text.substr(i, p.size()) == p) {
          out.append(p);
          i += p.size();
          skipped = true;
          break;
        }
      }
      if (skipped) continue;
    }
    if (text.compare(i, needle.size(), needle) == 0 && fits(text, i, needle.size())) {
      out.append(placeholder);
      i += needle.size();
      continue;
    }
    out.push_back(text[i]);
    ++i;
  }
  return out;
}

void add_unique(std::vector<std::string>& list, std::string value) {
  if (value.empty()) return;
  if (std::find(list.begin(), list.end(), value) == list.end()) list.push_back(std::move(value));
}

std::string env_or_empty(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

// A home folder usable as a literal: trailing separators dropped; the root and one-character
// paths are never taken (they would match everywhere).
void add_home(std::vector<std::string>& homes, std::string home) {
  while (home.size() > 1 && home.back() == '/') home.pop_back();
  if (home.size() < 2) return;
  add_unique(homes, home);
  std::error_code ec;
  auto canon = std::filesystem::canonical(home, ec);
  if (!ec) add_unique(homes, canon.string());
}

}  // namespace

Identity current_identity() {
  Identity who;
  std::string account_home, account_name;
  std::array<char, 4096> buf{};
  passwd pw{};
  passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found) {
    if (found->pw_dir) account_home = found->pw_dir;
    if (found->pw_name) account_name = found->pw_name;
  }
  add_home(who.homes, env_or_empty("HOME"));
  add_home(who.homes, account_home);
  add_unique(who.logins, account_name);
  add_unique(who.logins, env_or_empty("USER"));
  add_unique(who.logins, env_or_empty("LOGNAME"));
  auto longest_first = [](const std::string& a, const std::string& b) { return a.size() > b.size(); };
  std::stable_sort(who.homes.begin(), who.homes.end(), longest_first);
  std::stable_sort(who.logins.begin(), who.logins.end(), longest_first);
  return who;
}

std::vector<std::string> stored_key_values(const keychain::KeyStrings& store) {
  std::vector<std::string> out;
  for (const auto& provider : catalogue::provider_ids()) {
    auto it = store.find(provider);
    if (it == store.end() || trim_unicode(it->second).empty()) continue;
    out.push_back(it->second);  // as stored, surrounding blanks included
  }
  return out;
}

std::string redact_with(std::string_view text, const std::vector<std::string>& stored_keys, const Identity& who) {
  std::string s(text);
  for (int i = 0; i < 4; ++i) s = replace_all(s, home_path_redactor(i));
  for (const auto& home : who.homes) {
    s = replace_literal(s, home, kHomePlaceholder, [](std::string_view t, std::size_t pos, std::size_t len) {
      return pos + len == t.size() || !is_name_char(t[pos + len]);
    });
  }
  for (const auto& key : stored_keys) {
    if (key.size() < 8) continue;
    s = replace_literal(s, key, kKeyPlaceholder, [](std::string_view, std::size_t, std::size_t) { return true; });
  }
  for (const auto& r : secret_redactors()) s = replace_all(s, r);
  for (const auto& login : who.logins) {
    s = replace_literal(s, login, kUserPlaceholder, [](std::string_view t, std::size_t pos, std::size_t len) {
      bool before = pos == 0 || !is_alnum(t[pos - 1]);
      bool after = pos + len == t.size() || !is_alnum(t[pos + len]);
      return before && after;
    });
  }
  return s;
}

std::string redact_book_names(std::string_view text, const std::vector<std::string>& names) {
  // The name after the last separator of a path, up to a book extension that ends a word (the book
  // folder's own copy, source.epub, names no book). First, so that a known name in a path keeps
  // its extension.
  static const Redactor book_file{
      compile(R"((?i)([/\\])(?!source\.epub(?![A-Za-z0-9]))[^/\\\r\n"'<>`|]+?(\.(?:epub|kepub|pdf|mobi|azw3?|fb2|djvu|cbz))(?![A-Za-z0-9]))"), 1,
      "<REDACTED>", 2};
  std::string s = replace_all(text, book_file);
  for (const auto& name : names) {
    if (trim_unicode(name).size() < 4) continue;
    s = replace_literal(s, name, "<REDACTED>", [](std::string_view, std::size_t, std::size_t) { return true; });
  }
  return s;
}

std::string redact_sensitive_text(std::string_view text) {
  return redact_with(text, stored_key_values(keychain::load_key_store_lenient()), current_identity());
}

}  // namespace orvik::diagnostics
