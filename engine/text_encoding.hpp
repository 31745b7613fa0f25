#pragma once
// The text of a chapter file in UTF-8, decoded from what its byte-order mark or its declaration
// (XML declaration, else an HTML meta charset) says; and a web page's, as a browser reads it.
#include <cstddef>
#include <string>

namespace orvik::engine {

struct DecodedText {
  std::string utf8;
  std::string encoding;   // as found ("UTF-8" when nothing is declared)
  std::size_t bad_bytes = 0;  // undecodable bytes, each replaced by U+FFFD
  bool unknown_encoding = false;  // the declared name is not known; read as UTF-8
};

DecodedText decode_document(const std::string& bytes);
// The same, taking the bytes over (no copy of a chapter that is UTF-8 already).
DecodedText decode_document(std::string&& bytes);

// A web page's text in UTF-8, decoded as a browser picks its encoding: a byte-order mark, else the
// charset of the HTTP Content-Type, else a <meta> charset (or http-equiv) within the first 1,024
// bytes, else what the bytes themselves look like (UTF-8 when they are, else detected). Labels
// mean what they mean to a browser ("iso-8859-1" reads as windows-1252, "shift_jis" as
// windows-31j ...). `encoding` names what was used.
DecodedText decode_web_page(const std::string& bytes, const std::string& http_charset);

}  // namespace orvik::engine
