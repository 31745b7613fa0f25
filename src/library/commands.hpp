#pragma once
#include "dispatch/dispatcher.hpp"

namespace orvik::library {

// list_library, get_book_details, get_book_cover, delete_book, set_book_rating, clear_book_rating,
// get_stats, get_polishable_books, list_series_seeds, get_series_merge, the prompt and glossary
// texts, get_exchange_log, get_critic_log.
void register_library_commands(dispatch::CommandTable& table);

}  // namespace orvik::library
