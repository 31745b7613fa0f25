#pragma once
// The JSON text of the chat-completions exchange, written and read without building documents:
// a run sends hundreds of requests whose bodies are mostly one long string, and reads as many
// answers of the same shape. What is written here is byte for byte what nlohmann's
// dump(-1, ' ', false, replace) writes for the same values; what is read is what a full read of
// the answer (parse_lenient) would give, and any answer the quick reader is not sure of goes
// through that read.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.hpp"

namespace orvik::engine {

// A string as a JSON literal (quotes included). Faulty UTF-8 becomes U+FFFD.
void append_json_string(std::string& out, std::string_view s);
// A number as JSON writes it (a double in its shortest form that reads back the same; not
// finite: null).
void append_json_number(std::string& out, double v);
void append_json_number(std::string& out, std::int64_t v);

// What a chat-completions answer carries for the client: the first choice's message content
// and finish reason (empty when absent or not strings), and the usage member as it stands.
struct ChatReplyText {
  std::string content;
  std::string finish_reason;
  Json usage;
};

// Reads an answer body; nullopt when it is not a chat-completions reply (not one JSON object, no
// non-empty `choices` array). Duplicate members count by their last occurrence, as in a full read.
std::optional<ChatReplyText> read_chat_reply(std::string_view body);

// The quick reader alone: nullopt when it cannot be sure (then the full read decides). For tests.
std::optional<ChatReplyText> read_chat_reply_quickly(std::string_view body);
// The full read alone, through the JSON parser: what the quick reader must agree with.
std::optional<ChatReplyText> read_chat_reply_fully(std::string_view body);

}  // namespace orvik::engine
