#include "import/commands.hpp"

#include "import/book_opening.hpp"

namespace orvik::app {

// Each body is file or engine work: all run as tasks, never on the main thread.
void register_import_commands(CommandTable& t) {
  t.add("read_epub_language", RunMode::Task,
        [](const Args& a, CallContext&) { return import::read_epub_language(a.str("epubPath")); });
  t.add("read_epub_stats", RunMode::Task,
        [](const Args& a, CallContext&) { return import::read_epub_stats(a.str("epubPath")); });
  t.add("read_chapter_images", RunMode::Task, [](const Args& a, CallContext&) {
    return import::read_chapter_images(a.str("root"), a.str("epubId"), a.str_list("hrefs"));
  });
  t.add("read_picture_data_url", RunMode::Task,
        [](const Args& a, CallContext&) { return import::read_picture_data_url(a.str("path")); });
  t.add("assess_epub", RunMode::Task, [](const Args& a, CallContext&) {
    return import::assess_epub(a.str("epubPath"), a.opt_boolean("skipBoilerplate"));
  });
  t.add("assess_book", RunMode::Task, [](const Args& a, CallContext&) {
    return import::assess_book(a.str("epubId"), a.opt_boolean("skipBoilerplate"));
  });
}

}  // namespace orvik::app
