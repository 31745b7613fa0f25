#include "text_encoding.hpp"

#include <dlfcn.h>
#include <iconv.h>
#include <unicode/ucsdet.h>
#include <unicode/uvernum.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "common/utf8.hpp"

namespace orvik::engine {

namespace {

// ASCII letters lower-cased (names of encodings and markup are ASCII); other bytes as they are.
std::string lower(std::string_view s) {
  std::string o(s);
  for (char& c : o)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return o;
}

// The value after `key` up to a quote, space, ';' or '>' (e.g. encoding="..." or charset=...).
std::string value_after(const std::string& head, std::size_t at) {
  std::size_t i = at;
  while (i < head.size() && (head[i] == ' ' || head[i] == '=' || head[i] == '"' || head[i] == '\'')) ++i;
  std::size_t j = i;
  while (j < head.size() && head[j] != '"' && head[j] != '\'' && head[j] != ' ' && head[j] != ';' && head[j] != '>' &&
         head[j] != '/' && head[j] != '?')
    ++j;
  return head.substr(i, j - i);
}

std::string declared_encoding(const std::string& bytes, std::size_t window = 4096) {
  const std::string_view start = std::string_view(bytes).substr(0, window);
  if (lower(start.substr(0, 5)) == "<?xml") {
    // An XML declaration names its encoding before it ends: only that much is read.
    std::string head = lower(start.substr(0, start.find("?>")));
    std::size_t e = head.find("encoding", 0);
    if (e != std::string::npos) return value_after(head, e + 8);
    return {};
  }
  std::string head = lower(start);
  for (std::size_t p = head.find("<meta"); p != std::string::npos; p = head.find("<meta", p + 5)) {
    std::size_t end = head.find('>', p);
    std::size_t c = head.find("charset", p);
    if (c != std::string::npos && (end == std::string::npos || c < end)) return value_after(head, c + 7);
  }
  return {};
}

bool is_utf8_name(const std::string& n) { return n.empty() || n == "utf-8" || n == "utf8"; }

// iconv from `from` to UTF-8; every byte it cannot take becomes U+FFFD and is counted.
bool convert(const std::string& from, std::string_view in, DecodedText& out) {
  iconv_t cd = ::iconv_open("UTF-8", from.c_str());
  if (cd == reinterpret_cast<iconv_t>(-1)) return false;
  std::string result;
  result.reserve(in.size() * 2);
  char* src = const_cast<char*>(in.data());
  std::size_t left = in.size();
  char buf[16384];
  while (left > 0) {
    char* dst = buf;
    std::size_t room = sizeof buf;
    std::size_t r = ::iconv(cd, &src, &left, &dst, &room);
    result.append(buf, static_cast<std::size_t>(dst - buf));
    if (r == static_cast<std::size_t>(-1)) {
      if (errno == E2BIG) continue;
      // EILSEQ or EINVAL (cut short): one byte is replaced and reading goes on.
      result += "\xEF\xBF\xBD";
      ++out.bad_bytes;
      ++src;
      --left;
      ::iconv(cd, nullptr, nullptr, nullptr, nullptr);
    }
  }
  ::iconv_close(cd);
  out.utf8 = std::move(result);
  return true;
}

// A label as a browser reads it (the WHATWG Encoding table, for the labels whose meaning there
// differs from the plain character set of the name), as a name iconv knows.
std::string browser_encoding(std::string label) {
  label = lower(label);
  while (!label.empty() && (label.back() == ' ' || label.back() == '\t')) label.pop_back();
  while (!label.empty() && (label.front() == ' ' || label.front() == '\t')) label.erase(label.begin());
  if (label.size() >= 2 && (label.front() == '"' || label.front() == '\'') && label.back() == label.front())
    label = label.substr(1, label.size() - 2);
  static const std::pair<const char*, const char*> table[] = {
      {"unicode-1-1-utf-8", "utf-8"}, {"utf8", "utf-8"},           {"x-unicode20utf8", "utf-8"},
      {"ascii", "windows-1252"},      {"us-ascii", "windows-1252"}, {"iso-8859-1", "windows-1252"},
      {"iso8859-1", "windows-1252"},  {"latin1", "windows-1252"},  {"l1", "windows-1252"},
      {"cp1252", "windows-1252"},     {"iso-8859-9", "windows-1254"}, {"latin5", "windows-1254"},
      {"iso-8859-11", "windows-874"}, {"tis-620", "windows-874"},  {"shift_jis", "cp932"},
      {"shift-jis", "cp932"},         {"sjis", "cp932"},           {"ms_kanji", "cp932"},
      {"windows-31j", "cp932"},       {"x-sjis", "cp932"},         {"csshiftjis", "cp932"},
      {"euc-kr", "cp949"},            {"ks_c_5601-1987", "cp949"}, {"windows-949", "cp949"},
      {"gb2312", "gb18030"},          {"gbk", "gb18030"},          {"x-gbk", "gb18030"},
      {"chinese", "gb18030"},         {"csgb2312", "gb18030"},     {"big5", "big5-hkscs"},
      {"x-x-big5", "big5-hkscs"},     {"cn-big5", "big5-hkscs"},   {"utf-16", "utf-16le"},
      {"x-mac-cyrillic", "maccyrillic"}, {"koi", "koi8-r"},        {"koi8", "koi8-r"}};
  for (const auto& [from, to] : table)
    if (label == from) return to;
  return label;
}

bool known_encoding(const std::string& name) {
  iconv_t cd = ::iconv_open("UTF-8", name.c_str());
  if (cd == reinterpret_cast<iconv_t>(-1)) return false;
  ::iconv_close(cd);
  return true;
}

// ICU's charset detector, opened the first time a page needs it: only web pages without a
// declared encoding do, and loading ICU costs every start of the engine otherwise. Its entry
// points carry the library's version in their names (ucsdet_open_72), as the header renames them.
#define ORVIK_ICU_NAME_OF(f) ORVIK_ICU_QUOTE(f)
#define ORVIK_ICU_QUOTE(f) #f
struct CharsetDetector {
  decltype(&ucsdet_open) open = nullptr;
  decltype(&ucsdet_close) close = nullptr;
  decltype(&ucsdet_enableInputFilter) enable_input_filter = nullptr;
  decltype(&ucsdet_setText) set_text = nullptr;
  decltype(&ucsdet_detect) detect = nullptr;
  decltype(&ucsdet_getName) get_name = nullptr;
  bool ready() const { return open && close && enable_input_filter && set_text && detect && get_name; }
};

const CharsetDetector& charset_detector() {
  static CharsetDetector d;
  static std::once_flag once;
  std::call_once(once, [] {
    std::string lib = "libicui18n.so." + std::to_string(U_ICU_VERSION_MAJOR_NUM);
    void* h = ::dlopen(lib.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!h) return;  // kept open for the process's life
    auto sym = [h]<typename F>(F& into, const char* name) { into = reinterpret_cast<F>(::dlsym(h, name)); };
    sym(d.open, ORVIK_ICU_NAME_OF(ucsdet_open));
    sym(d.close, ORVIK_ICU_NAME_OF(ucsdet_close));
    sym(d.enable_input_filter, ORVIK_ICU_NAME_OF(ucsdet_enableInputFilter));
    sym(d.set_text, ORVIK_ICU_NAME_OF(ucsdet_setText));
    sym(d.detect, ORVIK_ICU_NAME_OF(ucsdet_detect));
    sym(d.get_name, ORVIK_ICU_NAME_OF(ucsdet_getName));
  });
  return d;
}

// What the bytes look like, markup left aside; windows-1252 when nothing stands out (or ICU
// cannot be loaded).
std::string detect_encoding(std::string_view bytes) {
  const CharsetDetector& icu = charset_detector();
  if (!icu.ready()) return "windows-1252";
  UErrorCode st = U_ZERO_ERROR;
  std::unique_ptr<UCharsetDetector, void (*)(UCharsetDetector*)> d(icu.open(&st), icu.close);
  if (U_FAILURE(st) || !d) return "windows-1252";
  icu.enable_input_filter(d.get(), true);
  icu.set_text(d.get(), bytes.data(), static_cast<std::int32_t>(std::min<std::size_t>(bytes.size(), 1u << 20)), &st);
  const UCharsetMatch* m = U_SUCCESS(st) ? icu.detect(d.get(), &st) : nullptr;
  const char* name = m && U_SUCCESS(st) ? icu.get_name(m, &st) : nullptr;
  if (!name || U_FAILURE(st)) return "windows-1252";
  std::string found = browser_encoding(name);
  return known_encoding(found) ? found : "windows-1252";
}

std::string upper(std::string_view s) {
  std::string o;
  for (char c : s) o.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
  return o;
}

// A byte-order mark at the start: the encoding it names, with the mark taken off `body`.
std::string take_byte_order_mark(std::string_view& body) {
  for (auto [mark, enc] : {std::pair{"\xEF\xBB\xBF", "utf-8"}, {"\xFF\xFE", "utf-16le"}, {"\xFE\xFF", "utf-16be"}}) {
    std::string_view m = mark;
    if (body.starts_with(m)) {
      body.remove_prefix(m.size());
      return enc;
    }
  }
  return {};
}

}  // namespace

DecodedText decode_document(const std::string& bytes) { return decode_document(std::string(bytes)); }

DecodedText decode_document(std::string&& bytes) {
  DecodedText out;
  std::string_view body = bytes;
  std::string enc = take_byte_order_mark(body);
  if (enc.empty()) enc = declared_encoding(bytes);
  // A UTF-16 declaration without a mark is big-endian, as XML says.
  if (enc == "utf-16") enc = "utf-16be";
  out.encoding = "UTF-8";
  if (!enc.empty()) {
    out.encoding.clear();
    for (char ch : enc) out.encoding.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(ch))));
  }
  if (!is_utf8_name(enc)) {
    if (convert(enc, body, out)) return out;
    out.unknown_encoding = true;
  }
  if (utf8_valid(body)) {
    // Most chapters are UTF-8 without a mark: their bytes are the text, taken over as they are.
    if (body.size() == bytes.size()) out.utf8 = std::move(bytes);
    else out.utf8 = std::string(body);
    return out;
  }
  out.utf8 = utf8_lossy(body);
  // Each replacement stands for at least one bad byte.
  std::size_t n = 0;
  for (std::size_t p = out.utf8.find("\xEF\xBF\xBD"); p != std::string::npos; p = out.utf8.find("\xEF\xBF\xBD", p + 3)) ++n;
  std::size_t before = 0;
  for (std::size_t p = body.find("\xEF\xBF\xBD"); p != std::string_view::npos; p = body.find("\xEF\xBF\xBD", p + 3)) ++before;
  out.bad_bytes = n > before ? n - before : 1;
  return out;
}

}  // namespace orvik::engine

namespace orvik::engine {

DecodedText decode_web_page(const std::string& bytes, const std::string& http_charset) {
  std::string_view body = bytes;
  std::string enc = take_byte_order_mark(body);
  // An unknown label counts as none, as it does in a browser.
  if (enc.empty() && !http_charset.empty()) {
    std::string name = browser_encoding(http_charset);
    if (known_encoding(name)) enc = name;
  }
  if (enc.empty()) {
    std::string name = browser_encoding(declared_encoding(bytes, 1024));
    // A page that calls itself UTF-16 in its own (ASCII) bytes cannot be: browsers read UTF-8.
    if (name.starts_with("utf-16")) name = "utf-8";
    if (!name.empty() && known_encoding(name)) enc = name;
  }
  if (enc.empty()) enc = utf8_valid(body) ? "utf-8" : detect_encoding(body);
  DecodedText out;
  out.encoding = upper(enc);
  if (!is_utf8_name(enc) && convert(enc, body, out)) return out;
  out.utf8 = utf8_lossy(body);
  if (out.utf8.size() != body.size()) out.bad_bytes = 1;
  return out;
}

}  // namespace orvik::engine
