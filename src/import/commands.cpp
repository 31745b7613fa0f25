#include "import/commands.hpp"

#include "common/async.hpp"
#include "import/book_opening.hpp"

namespace orvik::app {

// Each body is file or engine work: the arguments are read on the task; the readers run on the
// blocking pool, the assessments await their engine run without holding a thread.
void register_import_commands(CommandTable& t) {
  t.add_task("read_epub_language", [](Args a, CallContext) -> Task<Result<Json>> {
    auto read = [path = a.str("epubPath")] { return import::read_epub_language(path); };
    co_return co_await on_blocking(std::move(read));
  });
  t.add_task("read_epub_stats", [](Args a, CallContext) -> Task<Result<Json>> {
    auto read = [path = a.str("epubPath")] { return import::read_epub_stats(path); };
    co_return co_await on_blocking(std::move(read));
  });
  t.add_task("read_chapter_images", [](Args a, CallContext) -> Task<Result<Json>> {
    auto read = [root = a.str("root"), id = a.str("epubId"), hrefs = a.str_list("hrefs")] {
      return import::read_chapter_images(root, id, hrefs);
    };
    co_return co_await on_blocking(std::move(read));
  });
  t.add_task("read_picture_data_url", [](Args a, CallContext) -> Task<Result<Json>> {
    auto read = [path = a.str("path")] { return import::read_picture_data_url(path); };
    co_return co_await on_blocking(std::move(read));
  });
  t.add_task("assess_epub", [](Args a, CallContext) -> Task<Result<Json>> {
    auto assess = import::assess_epub(a.str("epubPath"), a.opt_boolean("skipBoilerplate"));
    co_return co_await std::move(assess);
  });
  t.add_task("assess_book", [](Args a, CallContext) -> Task<Result<Json>> {
    auto assess = import::assess_book(a.str("epubId"), a.opt_boolean("skipBoilerplate"));
    co_return co_await std::move(assess);
  });
}

}  // namespace orvik::app
