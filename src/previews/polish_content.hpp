#pragma once
// The polish sample's result, read back from the book folder's `polish_preview` folder.
#include <string>

#include "common/json.hpp"
#include "common/result.hpp"

namespace orvik::previews {

// A chapter id usable as a file-name stem: 1 to 300 bytes of ASCII letters, digits, '-' and '_'.
bool is_chapter_sid(std::string_view sid);

// PolishPreviewContent: `translated_html`, `polished_html`, `chapter_sid` and the summary's values
// (null when absent), keys in ascending byte order. Fails, first failure first, when the summary is
// missing, unreadable or not JSON, names no valid chapter sid, or a chapter file cannot be read.
// `epub_id` must already be checked.
Result<Json> read_polish_preview_content(const std::string& epub_id);

}  // namespace orvik::previews
