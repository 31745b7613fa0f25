#include "text_encoding.hpp"

#include <iconv.h>

#include <cerrno>
#include <string_view>

#include "common/utf8.hpp"

namespace orvik::engine {

namespace {

std::string lower(std::string_view s) {
  std::string o;
  for (char c : s) o.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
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

std::string declared_encoding(const std::string& bytes) {
  std::string head = lower(std::string_view(bytes).substr(0, 4096));
  if (head.starts_with("<?xml")) {
    std::size_t end = head.find("?>");
    std::size_t e = head.find("encoding", 0);
    if (e != std::string::npos && (end == std::string::npos || e < end)) return value_after(head, e + 8);
    return {};
  }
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

}  // namespace

DecodedText decode_document(const std::string& bytes) {
  DecodedText out;
  std::string_view body = bytes;
  std::string enc;
  if (body.starts_with("\xEF\xBB\xBF")) {
    body.remove_prefix(3);
    enc = "utf-8";
  } else if (body.starts_with("\xFF\xFE")) {
    body.remove_prefix(2);
    enc = "utf-16le";
  } else if (body.starts_with("\xFE\xFF")) {
    body.remove_prefix(2);
    enc = "utf-16be";
  } else {
    enc = declared_encoding(bytes);
  }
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
    out.utf8 = std::string(body);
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
