#pragma once
// The text of a chapter file in UTF-8, decoded from what its byte-order mark or its declaration
// (XML declaration, else an HTML meta charset) says.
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

}  // namespace orvik::engine
