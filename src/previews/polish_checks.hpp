#pragma once
// The two checks the polish panel makes before a start: what a polish of the book needs
// (assess_polishable_book, the engine's `assess-polish` over the translated chapters) and how many
// hand edits the book carries (count_book_edits, `count-edits`). Each checks the book id, runs the
// engine once and answers its reply unchanged: an `ok` false reply is a successful answer too.
#include <string>

#include "common/result.hpp"
#include "dispatch/dispatcher.hpp"
#include "sidecar/oneshot.hpp"

namespace orvik::previews {

void register_polish_check_commands(dispatch::CommandTable& t);

// The engine runs, built after the checks ("invalid epub_id: {}", the library root's message).
Result<sidecar::OneShot> assess_polish_run(const std::string& epub_id);
Result<sidecar::OneShot> count_edits_run(const std::string& epub_id);

}  // namespace orvik::previews
