#pragma once
// The one-chapter translation preview: start_preview_chapter, get_preview_content, the live
// chapter readers (get_live_chapter_pair, get_live_polish_diff), discard_preview and
// save_preview_copy.
#include "dispatch/dispatcher.hpp"
#include "common/result.hpp"
#include "protocol/requests.hpp"

namespace orvik::previews {

void register_preview_commands(dispatch::CommandTable& t);

// The "start_preview" request from the page's arguments (job id left empty). Book ids are
// checked, and a given epubPath must be an absolute path to an existing regular file.
Result<protocol::StartPreviewRequest> start_preview_request(const dispatch::Args& a);

}  // namespace orvik::previews
