// `export-bilingual <epub_id> <out> <pairing> <staged ExportLabels>`: a side-by-side review file
// (HTML) of the two columns of a pairing, paragraph by paragraph, with the pass's saved edits on
// the right-hand column. Chapters whose versions do not line up are shown one above the other.
#include <stdexcept>

#include <fmt/format.h>

#include "common/atomic_store.hpp"
#include <ctime>
#include "oneshot/args.hpp"
#include "oneshot/book_build.hpp"
#include "oneshot/compare_book.hpp"
#include "oneshot/compare_commands.hpp"
#include "common/time.hpp"

namespace orvik::engine {

namespace {

// After a replacement the search resumes behind the inserted value, so a value that contains its
// own placeholder is not expanded again and the loop ends.
std::string fill(std::string text, const std::vector<std::pair<std::string, std::string>>& values) {
  for (const auto& [k, v] : values) {
    std::string key = "{" + k + "}";
    for (std::size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + v.size()))
      text.replace(at, key.size(), v);
  }
  return text;
}

// A missing or non-string entry gives the fallback, so a partial set of labels still produces a
// complete file.
std::string label(const Json& labels, const char* key, const char* fallback) {
  if (labels.is_object() && labels.contains("strings") && labels["strings"].is_object()) {
    if (auto s = json_str(labels["strings"].value(key, Json()))) return *s;
  }
  return fallback;
}

// The right-hand side with the pass's saved edits applied.
std::unique_ptr<BlockDoc> with_edits(const std::string& xhtml, const Json& chapter_edits) {
  // Returns null when the chapter cannot be opened, which the caller treats as a missing version.
  auto doc = BlockDoc::open(xhtml);
  if (!doc || !chapter_edits.is_object()) return doc;
  for (const auto& [k, e] : chapter_edits.items()) {
    auto was = json_str(e.value("was", Json()));
    auto html = json_str(e.value("html", Json()));
    auto occ = json_u64(e.value("occurrence", Json(0)));
    // An edit without its old text or its new markup is skipped. One whose old text is no longer
    // found is dropped as well, and the pass's own paragraph stays.
    if (!was || !html || !occ) continue;
    if (auto at = doc->find(*was, *occ)) (void)doc->set_inner(*at, *html);
  }
  return doc;
}

std::string stamp_now() { return utc_now_text("%Y-%m-%d %H:%M UTC"); }

}  // namespace

Json export_bilingual_command(const std::vector<std::string>& args) {
  auto a = split_sub_args(args, {});
  if (a.positional.size() != 4) throw std::runtime_error("usage: export-bilingual <epub_id> <out> <pairing> <labels>");
  std::filesystem::path out = a.positional[1];
  const std::string& pairing = a.positional[2];
  if (pairing != "source_translation" && pairing != "source_polished" && pairing != "translation_polished")
    throw std::runtime_error(fmt::format("unknown pairing: {}", pairing));
  if (!out.is_absolute()) throw std::runtime_error("the output path must be absolute");
  Json labels = read_staged_json(a.positional[3], "the export labels");
  BookFiles book = load_book(a.positional[0]);
  // The edits belong to the pass shown on the right: the translation for source_translation, the
  // polished text for the other two pairings.
  const std::string pass = pairing == "source_translation" ? kPassTranslate : kPassPolish;
  Json saved = read_saved_edits(book.dir, pass);

  std::string left_head = labels.is_object() ? labels.value("left", "") : "";
  std::string right_head = labels.is_object() ? labels.value("right", "") : "";
  std::string title = book.epub.title.empty() ? label(labels, "fallback.untitled", "Untitled") : book.epub.title;
  std::size_t rows = 0, identical = 0, unpaired = 0, one_sided = 0, shown = 0;
  std::string body, notices;
  for (const auto& ch : book.chapters) {
    const auto& left = pairing == "translation_polished" ? ch.translated : ch.source;
    const auto& right = pairing == "source_translation" ? ch.translated : ch.polished;
    auto l = left ? BlockDoc::open(*left) : nullptr;
    auto r = right ? with_edits(*right, saved.value(ch.ref.sid, Json::object())) : nullptr;
    // A chapter with nothing on either side is left out and not counted. Past this line at least
    // one of the two documents exists, which the one-sided branch relies on when it picks `only`.
    if ((!l || l->size() == 0) && (!r || r->size() == 0)) continue;
    ++shown;
    std::string name = escape_xml(ch.name);
    body += fmt::format("<section class=\"chapter\"><h2>{}</h2>\n", name);
    if (!l || !r) {
      ++one_sided;
      // Uses ch.name rather than the escaped `name`, because the finished sentence is escaped as a
      // whole; otherwise "&" would be escaped twice.
      notices += "<li>" + escape_xml(fill(label(labels, "notice.oneSided", "{chapter} — only one of the two versions exists."),
                                          {{"chapter", ch.name}})) + "</li>\n";
      body += "<p class=\"band\">" + escape_xml(label(labels, "band.oneSided", "")) + "</p>\n";
      const BlockDoc& only = l ? *l : *r;
      for (std::size_t i = 0; i < only.size(); ++i) body += "<p>" + only.inner_html(i) + "</p>\n";
    } else if (l->size() != r->size()) {
      // Rows are paired by position, so with 12 paragraphs against 11 everything after the missing
      // one would sit beside the wrong text. Both versions are shown whole instead, left one
      // first. A side that opens but has no blocks also ends up here.
      ++unpaired;
      notices += "<li>" + escape_xml(fill(label(labels, "notice.unpaired", "{chapter}: {left} vs {right}"),
                                          {{"chapter", ch.name}, {"left", std::to_string(l->size())},
                                           {"right", std::to_string(r->size())}})) + "</li>\n";
      body += "<p class=\"band\">" + escape_xml(label(labels, "band.unpaired", "")) + "</p>\n";
      for (const BlockDoc* d : {l.get(), r.get()}) {
        body += "<div class=\"whole\">";
        for (std::size_t i = 0; i < d->size(); ++i) body += "<p>" + d->inner_html(i) + "</p>\n";
        body += "</div>\n";
      }
    } else {
      body += "<table>\n";
      for (std::size_t i = 0; i < l->size(); ++i) {
        ++rows;
        // Compares text, not markup, so two paragraphs that differ just in their tags are marked
        // identical.
        bool same = l->text(i) == r->text(i);
        identical += same;
        body += fmt::format("<tr{}><td>{}</td><td>{}</td></tr>\n", same ? " class=\"identical\"" : "", l->inner_html(i),
                            r->inner_html(i));
      }
      body += "</table>\n";
    }
    body += "</section>\n";
  }
  // The page is put together after the loop because the notices stand above the chapters and the
  // summary needs the final counts.
  std::string html = "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"/><title>" + escape_xml(title) +
                     "</title>\n<style>body{font-family:serif;max-width:1200px;margin:2em auto;padding:0 1em}"
                     "table{border-collapse:collapse;width:100%}td{vertical-align:top;width:50%;padding:.4em .8em;"
                     "border-top:1px solid #ddd}tr.identical td{background:#fff6d8}.band{font-style:italic;color:#666}"
                     "th{text-align:left}</style></head><body>\n<h1>" + escape_xml(title) + "</h1>\n";
  html += "<table><tr><th>" + escape_xml(left_head) + "</th><th>" + escape_xml(right_head) + "</th></tr></table>\n";
  if (!notices.empty())
    html += "<div class=\"notice\"><p>" + escape_xml(label(labels, "notice.heading", "")) + "</p><ul>\n" + notices + "</ul></div>\n";
  html += body;
  // The chapter total includes one-sided and unpaired chapters, but rows and identical come from
  // paired tables alone, so a 12 against 11 chapter adds 1 to the chapters and nothing to the
  // rows.
  html += "<footer><p>" +
          escape_xml(fill(label(labels, "foot.summary", "{chapters} chapters · {rows} paragraphs · {identical} identical"),
                          {{"chapters", std::to_string(shown)}, {"rows", std::to_string(rows)}, {"identical", std::to_string(identical)}})) +
          "</p><p>" + escape_xml(fill(label(labels, "foot.made", "{stamp}"), {{"stamp", stamp_now()}})) + "</p></footer>\n</body></html>\n";
  StoreWriteOptions opt;
  // Owner may write, everyone may read, as suits a document meant to be opened in a browser or
  // passed on.
  opt.mode = 0644;
  if (auto st = write_text_atomic(out, html, opt); !st)
    throw std::runtime_error(fmt::format("could not write the review file: {}", st.error()));
  // Chapters that did not line up are not an error: the reply is ok and carries their counts,
  // while a failed write throws.
  return Json{{"ok", true},          {"error", nullptr},           {"path", out.string()},          {"rows", rows},
              {"identical_rows", identical}, {"chapters_unpaired", unpaired}, {"chapters_one_sided", one_sided}};
}

}  // namespace orvik::engine
