/*
 * Binds the page's import command names to the plain import functions. Each handler is a coroutine
 * that unpacks its named arguments first, then either hands a file reader to the blocking pool or
 * awaits an engine run. Where a run builder can refuse its arguments, its Result is checked before
 * the engine is started, so a refusal goes straight back to the page. The handlers capture nothing
 * and share no state of their own; what a worker or callback needs is copied or moved into its
 * closure.
 */
#include "import/commands.hpp"

#include "common/async.hpp"
#include "import/book_opening.hpp"
#include "import/conversions.hpp"
#include "shell/shell.hpp"
#include "sidecar/oneshot.hpp"

namespace orvik::import {

using dispatch::Args;
using dispatch::CallContext;
using dispatch::CommandTable;

// Each body is file or engine work: the arguments are read on the task; the readers run on the
// blocking pool, the assessments await their engine run without holding a thread.
void register_import_commands(CommandTable& t) {
  t.add_task("read_epub_language", [](Args a, CallContext) -> Task<Result<Json>> {
    // The init-capture reads the argument now, on the task, and the closure owns the string. The
    // pool thread therefore never reaches back into the Args object, which lives in this
    // coroutine's frame.
    auto read = [path = a.str("epubPath")] { return import::read_epub_language(path); };
    co_return co_await on_blocking(std::move(read));
  });
  t.add_task("read_epub_stats", [](Args a, CallContext) -> Task<Result<Json>> {
    auto read = [path = a.str("epubPath")] { return import::read_epub_stats(path); };
    co_return co_await on_blocking(std::move(read));
  });
  t.add_task("read_chapter_images", [](Args a, CallContext) -> Task<Result<Json>> {
    // Both ways of naming the book are passed on as they came; this handler does not choose
    // between root and id.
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
    // The flag stays optional on its way down, because an absent flag and an explicit false lead
    // to different engine arguments.
    auto assess = import::assess_epub(a.str("epubPath"), a.opt_boolean("skipBoilerplate"));
    co_return co_await std::move(assess);
  });
  t.add_task("assess_book", [](Args a, CallContext) -> Task<Result<Json>> {
    auto assess = import::assess_book(a.str("epubId"), a.opt_boolean("skipBoilerplate"));
    co_return co_await std::move(assess);
  });
  // The conversions below await their engine run too.
  t.add_task("convert_pdf", [](Args a, CallContext ctx) -> Task<Result<Json>> {
    import::PdfConvertArgs args{a.str("pdfPath"), a.opt_str("mode"), a.opt_boolean("repairHyphens"), a.opt_str("hyphenModel")};
    std::string channel_id = a.str("channel");
    // Without a shell in the context the channel is null. Both callbacks below test for that: the
    // conversion then runs to its end with no progress sent and no way for the page to stop it.
    shell::Channel channel = ctx.shell ? ctx.shell->channel(channel_id) : nullptr;
    import::StreamControl ctl;
    // The page drops the channel to stop a conversion (Cancel, Escape).
    ctl.cancelled = [channel] { return channel && channel->closed(); };
    // The callbacks hold their own copies of the channel handle, since they are moved into the
    // conversion and must not refer to locals of this handler.
    ctl.progress = [channel](const Json& record) {
      if (channel) (void)channel->send(record);  // a failed send is ignored
    };
    auto convert = import::convert_pdf(std::move(args), std::move(ctl));
    co_return co_await std::move(convert);
  });
  t.add_task("kepub_convert", [](Args a, CallContext) -> Task<Result<Json>> {
    auto convert = import::kepub_convert(a.str("epubPath"));
    // The reply is the path of the file to send, so it is wrapped as a JSON string; the engine's
    // own answer was already judged inside kepub_convert.
    auto copy = co_await std::move(convert);
    if (!copy) co_return fail(copy.error());
    co_return Json(*copy);
  });
  t.add_task("calibre_books", [](Args a, CallContext) -> Task<Result<Json>> {
    import::CalibreQuery q{.library = a.opt_str("library")};
    // An absent offset means the first book. The second argument is the largest offset the reader
    // is told to accept, 4294967295.
    q.offset = a.opt_unsigned_integer("offset", UINT32_MAX).value_or(0);
    // An absent limit keeps the default from CalibreQuery, 400; the ceiling given is 1000.
    // calibre_books_run applies the same ceiling again for callers that do not come through here.
    q.limit = a.opt_unsigned_integer("limit", import::kCalibrePageMax).value_or(q.limit);
    // From here on an absent filter becomes an empty string, which calibre_books_run takes as
    // "leave this option out".
    q.search = a.opt_str("search").value_or("");
    q.top_tag = a.opt_str("topTag").value_or("");
    q.tag = a.opt_str("tag").value_or("");
    q.flag = a.opt_str("flag").value_or("");
    q.series = a.opt_str("series").value_or("");
    q.sort = a.opt_str("sort").value_or("");
    auto run = import::calibre_books_run(q);
    co_return co_await sidecar::run_oneshot_async(std::move(run));
  });
  t.add_task("calibre_book", [](Args a, CallContext) -> Task<Result<Json>> {
    auto run = import::calibre_book_run(a.str("library"), a.integer("bookId"), a.opt_str("into"));
    // A refused library name, book id or target file ends the command here, before the Result is
    // dereferenced.
    if (!run) co_return fail(run.error());
    co_return co_await sidecar::run_oneshot_async(std::move(*run));
  });
  t.add_task("calibre_cover", [](Args a, CallContext) -> Task<Result<Json>> {
    auto read = [library = a.str("library"), cover = a.str("coverPath")] { return import::calibre_cover(library, cover); };
    co_return co_await on_blocking(std::move(read));
  });
  // The page's run id (`runId`, optional) stops the fetch through `cancel_oneshot_run`.
  t.add_task("fetch_article", [](Args a, CallContext) -> Task<Result<Json>> {
    auto run = import::fetch_article_run(a.str("url"));
    if (!run) co_return fail(run.error());
    // The cancel object must stay alive while the engine runs. As a local of the coroutine it
    // lives in the frame until the awaited reply has been produced.
    sidecar::OneShotCancel cancel(a.opt_str("runId").value_or(""));
    sidecar::OneShotOptions options;
    options.cancel = cancel.token();
    co_return co_await sidecar::run_oneshot_async(std::move(*run), std::move(options));
  });
  t.add_task("pile", [](Args a, CallContext) -> Task<Result<Json>> {
    import::PileArgs p;
    p.action = a.str("action");
    // A missing list counts as an empty one. The other fields stay optional, and prepare_pile_run
    // decides which of them matter for the action.
    p.args = a.opt_str_list("args").value_or(std::vector<std::string>{});
    p.title = a.opt_str("title");
    p.language = a.opt_str("language");
    p.html = a.opt_str("html");
    p.author = a.opt_str("author");
    p.source_url = a.opt_str("sourceUrl");
    p.cover_data_url = a.opt_str("coverDataUrl");
    p.fetch_pictures = a.opt_boolean("fetchPictures");
    auto run = import::pile(std::move(p));
    co_return co_await std::move(run);
  });
}

}  // namespace orvik::import
