#pragma once
#include "app/dispatcher.hpp"

namespace orvik::app {

// Book opening: read_epub_language, read_epub_stats, read_chapter_images, read_picture_data_url,
// assess_epub, assess_book.
void register_import_commands(CommandTable& table);

}  // namespace orvik::app
