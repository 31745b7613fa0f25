#pragma once
#include "dispatch/dispatcher.hpp"

namespace orvik::import {

// Book opening: read_epub_language, read_epub_stats, read_chapter_images, read_picture_data_url,
// assess_epub, assess_book.
void register_import_commands(dispatch::CommandTable& table);

}  // namespace orvik::import
