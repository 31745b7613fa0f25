#include "import/commands.hpp"

#include "import/book_opening.hpp"
#include "import/conversions.hpp"
#include "shell/shell.hpp"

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
  t.add("convert_pdf", RunMode::Task, [](const Args& a, CallContext& ctx) -> Result<Json> {
    import::PdfConvertArgs args{a.str("pdfPath"), a.opt_str("mode"), a.opt_boolean("repairHyphens"), a.opt_str("hyphenModel")};
    std::string channel_id = a.str("channel");
    shell::Channel channel = ctx.shell ? ctx.shell->channel(channel_id) : nullptr;
    import::StreamControl ctl;
    // The page drops the channel to stop a conversion (Cancel, Escape).
    ctl.cancelled = [channel] { return channel && channel->closed(); };
    ctl.progress = [channel](const Json& record) {
      if (channel) (void)channel->send(record);  // a failed send is ignored
    };
    return import::convert_pdf(args, ctl);
  });
  t.add("kepub_convert", RunMode::Task, [](const Args& a, CallContext&) -> Result<Json> {
    auto path = import::kepub_convert(a.str("epubPath"));
    if (!path) return fail(path.error());
    return Json(*path);
  });
  t.add("calibre_books", RunMode::Task,
        [](const Args& a, CallContext&) { return import::calibre_books(a.opt_str("library")); });
  t.add("calibre_cover", RunMode::Task,
        [](const Args& a, CallContext&) { return import::calibre_cover(a.str("library"), a.str("coverPath")); });
  t.add("fetch_article", RunMode::Task, [](const Args& a, CallContext&) { return import::fetch_article(a.str("url")); });
  t.add("pile", RunMode::Task, [](const Args& a, CallContext&) {
    import::PileArgs p;
    p.action = a.str("action");
    p.args = a.opt_str_list("args").value_or(std::vector<std::string>{});
    p.title = a.opt_str("title");
    p.language = a.opt_str("language");
    p.html = a.opt_str("html");
    p.author = a.opt_str("author");
    p.source_url = a.opt_str("sourceUrl");
    p.cover_data_url = a.opt_str("coverDataUrl");
    p.fetch_pictures = a.opt_boolean("fetchPictures");
    return import::pile(p);
  });
}

}  // namespace orvik::app
