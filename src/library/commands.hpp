#pragma once
#include "app/dispatcher.hpp"

namespace orvik::library {

// list_library, get_book_details, get_book_cover, delete_book, set_book_rating, clear_book_rating.
void register_library_commands(app::CommandTable& table);

}  // namespace orvik::library
