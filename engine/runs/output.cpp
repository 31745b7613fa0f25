// Output building: the translated book (monolingual or bilingual, colophon), its summary and
// fidelity record.
#include "runs/context.hpp"
#include "xhtml_writer.hpp"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <fmt/format.h>
#include <semaphore>
#include <sstream>
#include <thread>

#include "blocks.hpp"
#include "markup_depth.hpp"
#include "common/atomic_store.hpp"
#include "common/panic.hpp"
#include "common/ids.hpp"
#include "common/time.hpp"
#include "common/utf8.hpp"
#include "db/paths.hpp"
#include "language_tag.hpp"
#include "epub.hpp"
#include "llm.hpp"
#include "log.hpp"
#include "state_db.hpp"

namespace orvik::engine::runs {

// ---------------------------------------------------------------------------------------------
// Output.

std::string safe_file_name(const std::string& s) {
  // Works byte by byte and drops what a file name can't hold instead of replacing it, then trims
  // spaces and dots at both ends: "Who? Me: A/B." becomes "Who Me AB".
  std::string out;
  for (char ch : s) {
    // The cast matters where `char` is signed: bytes of accented or non-Latin letters would then
    // be negative, count as below 32 and be dropped with the control characters.
    if (std::string("<>:\"/\\|?*").find(ch) != std::string::npos || static_cast<unsigned char>(ch) < 32) continue;
    out.push_back(ch);
  }
  while (!out.empty() && (out.back() == ' ' || out.back() == '.')) out.pop_back();
  while (!out.empty() && (out.front() == ' ' || out.front() == '.')) out.erase(out.begin());
  // At most 150 bytes, cut before a character rather than inside one.
  if (out.size() > 150) {
    // `out[n]` is the first byte to be cut off. While it is a UTF-8 continuation byte, the cut
    // moves back to the character's lead byte: a three-byte character at bytes 149 to 151 gives n
    // = 149 and goes as a whole.
    std::size_t n = 150;
    while (n > 0 && (static_cast<unsigned char>(out[n]) & 0xC0) == 0x80) --n;
    out.resize(n);
  }
  return out.empty() ? "output" : out;
}

// Sets the book's language in the package document. Text that cannot be parsed or has no language
// element comes back unchanged, so the caller can store the result either way.
std::string opf_with_language(const std::string& opf, const std::string& tag) {
  pugi::xml_document d;
  if (!load_markup(d, opf, pugi::parse_full | pugi::parse_ws_pcdata)) return opf;
  // Matched by local name because the namespace prefix differs between books. Only the first
  // language element is changed; further ones stay as they are.
  auto lang = d.select_node("//*[local-name()='metadata']/*[local-name()='language']");
  if (!lang) return opf;
  pugi::xml_node n = lang.node();
  while (n.first_child()) n.remove_child(n.first_child());
  // All former children are gone by now, so no old text or comment is left beside the new tag.
  n.append_child(pugi::node_pcdata).set_value(tag.c_str());
  std::ostringstream os;
  // Raw output together with the whitespace kept at parsing leaves the layout as it was. A
  // declaration in the source is a parsed node and is written back; the flag only stops pugixml
  // from adding one where there was none.
  d.save(os, "", pugi::format_raw | pugi::format_no_declaration, pugi::encoding_utf8);
  return os.str();
}

namespace {

// Adds the colophon page to the package: a manifest item and the last spine entry, written with
// the prefix the package document already uses for its elements.
std::string opf_with_colophon(const std::string& opf, const std::string& href) {
  pugi::xml_document d;
  if (!load_markup(d, opf, pugi::parse_full | pugi::parse_ws_pcdata)) return opf;
  auto manifest = d.select_node("/*[local-name()='package']/*[local-name()='manifest']").node();
  auto spine = d.select_node("/*[local-name()='package']/*[local-name()='spine']").node();
  // Both are needed before anything is changed: a spine entry without its manifest item would
  // point at nothing.
  if (!manifest || !spine) return opf;
  // Makes a second call harmless: ids must be unique in the document, so an existing item with
  // this id ends the work.
  if (d.select_node("//*[local-name()='item'][@id='orvik-colophon']")) return opf;
  std::string name = manifest.name();
  // "opf:manifest" gives "opf:", a plain "manifest" gives an empty prefix. Where the namespace is
  // bound to a prefix only, unprefixed new elements would fall outside it and readers would not
  // see them as package elements.
  std::string prefix = name.find(':') == std::string::npos ? "" : name.substr(0, name.find(':') + 1);
  pugi::xml_node item = manifest.append_child((prefix + "item").c_str());
  item.append_attribute("id") = "orvik-colophon";
  // Relative to the package document, so the bare file name is enough: `add_colophon` stores the
  // page in the same folder.
  item.append_attribute("href") = href.c_str();
  item.append_attribute("media-type") = "application/xhtml+xml";
  pugi::xml_node ref = spine.append_child((prefix + "itemref").c_str());
  ref.append_attribute("idref") = "orvik-colophon";
  std::ostringstream os;
  d.save(os, "", pugi::format_raw | pugi::format_no_declaration, pugi::encoding_utf8);
  return os.str();
}

// One pass over the source, so the ampersands of the entities it inserts are not escaped again.
// Apostrophes stay, which is fine in text and in double-quoted attributes.
std::string xml_escape(const std::string& s) {
  std::string o;
  for (char ch : s) {
    if (ch == '&') o += "&amp;";
    else if (ch == '<') o += "&lt;";
    else if (ch == '>') o += "&gt;";
    else if (ch == '"') o += "&quot;";
    else o.push_back(ch);
  }
  return o;
}

// Builds the whole page as a string. Title, target and model are escaped before they go in, since
// a bare ampersand would make the XHTML ill-formed. The two versions differ only in their doctype:
// HTML5 for EPUB 3, XHTML 1.1 for EPUB 2.
std::string colophon_page(const BookWork& c, bool epub3, bool polished) {
  std::string title = xml_escape(c.book.title.empty() ? c.run.epub_id : c.book.title);
  std::string body = fmt::format(
      "<h1>Colophon</h1>\n<p>{} — {} {} with {} by Orvik.</p>\n", title, polished ? "polished in" : "translated into",
      xml_escape(c.run.target), xml_escape(c.run.model));
  if (epub3)
    return fmt::format(
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!DOCTYPE html>\n<html xmlns=\"http://www.w3.org/1999/xhtml\">"
        "<head><title>Colophon</title></head><body>{}</body></html>\n",
        body);
  return fmt::format(
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!DOCTYPE html PUBLIC \"-//W3C//DTD XHTML 1.1//EN\" "
      "\"http://www.w3.org/TR/xhtml11/DTD/xhtml11.dtd\">\n<html xmlns=\"http://www.w3.org/1999/xhtml\">"
      "<head><title>Colophon</title></head><body>{}</body></html>\n",
      body);
}

}  // namespace

// Changes only `replaced`, never the archive: one entry for the page and one for the package
// document that lists it.
void add_colophon(BookWork& c, const ZipArchive& base, std::map<std::string, std::string>& replaced, bool polished) {
  std::string path = c.book.opf_dir + "orvik-colophon.xhtml";
  // A polish may start from a translated EPUB that already carries the page; that page is then
  // kept as it is.
  if (base.has(path)) return;
  // A package document already waiting in `replaced` comes before the archive's copy, so earlier
  // changes such as the new language are kept.
  std::string opf = replaced.count(c.book.opf_path) ? replaced[c.book.opf_path] : base.read(c.book.opf_path).value_or("");
  replaced[c.book.opf_path] = opf_with_colophon(opf, "orvik-colophon.xhtml");
  replaced[path] = colophon_page(c, !c.book.version.starts_with("2"), polished);
}

// Gathers what differs from the source archive in two maps keyed by path, plain text in `replaced`
// and ready-compressed chapters in `deflated`, and hands both to `write_epub` with the archive.
// Any failure to write ends the run as a RunFailure.
fs::path build_output(BookWork& c, const OutputAsk& ask) {
  c.run.rec.phase("rebuilding_epub", "Building output…", "phase.buildingOutput");
  c.run.rec.flush();
  const bool bilingual = ask.bilingual;
  const bool tr_first = !ask.original_first;
  std::map<std::string, std::string> replaced;
  // A translated chapter goes into the book as the pack holds it, deflated once when it was written.
  std::map<std::string, DeflatedText> deflated;
  auto done = TranslatedChapters::open(c.run.book_dir);
  std::map<std::string, DeflatedText> written;
  {
    // Moved rather than copied, which avoids holding every compressed chapter twice. Nothing may
    // count on the contents of `c.written` after this.
    std::lock_guard lk(c.run.mu);
    written = std::move(c.written);
  }
  for (const auto& ch : c.chapters) {
    if (!ch.done) continue;
    if (!bilingual) {
      // Chapters this run wrote are taken as it wrote them, others from the pack.
      std::optional<DeflatedText> packed;
      if (auto it = written.find(ch.ref.sid); it != written.end()) packed = std::move(it->second);
      else packed = done.deflated(ch.ref.sid);
      // A missing or empty compressed chapter is not used; the code below then tries the plain
      // text.
      if (packed && packed->size > 0) {
        deflated[ch.ref.path] = std::move(*packed);
        continue;
      }
    }
    auto translated = done.read(ch.ref.sid);
    if (!translated) continue;
    if (bilingual) {
      auto sdoc = load_chapter(c, ch.ref.path).doc;
      auto tdoc = Chapter::parse(*translated);
      // Blocks are paired by index alone, so the two documents must have the same number of them.
      // With 40 against 39 the pairs could be shifted, and the chapter goes in as translation
      // only.
      if (sdoc && tdoc && sdoc->block_count() == tdoc->block_count()) {
        // Runs from the last block to the first, so whatever a changed block adds can only shift
        // blocks already handled. The test before the decrement keeps the unsigned index from
        // wrapping: three blocks give 2, 1, 0, none gives no pass.
        for (std::size_t i = sdoc->block_count(); i-- > 0;) {
          // The search goes by single bytes; C2 A0 is the no-break space in UTF-8. Blocks of blank
          // space alone are not doubled.
          if (sdoc->block_text(i).find_first_not_of(" \t\r\n\xc2\xa0") == std::string::npos) continue;
          // A block equal to its source, for example one kept untranslated, would otherwise appear
          // twice.
          if (sdoc->block_inner(i) == tdoc->block_inner(i)) continue;
          sdoc->set_block_bilingual(i, tdoc->block_inner(i), tr_first);
        }
        replaced[ch.ref.path] = sdoc->serialize();
        continue;
      }
    }
    replaced[ch.ref.path] = *translated;
  }
  std::string tag = language_tag(c.run.target);
  if (!tag.empty() && !bilingual) {
    // Pages without text (covers) say the target language too.
    for (const auto& ch : c.chapters) {
      // Chapters with text that were not translated are passed over: their words are still in the
      // source language, and so must their language mark be.
      if (ch.done || !ch.parsed || ch.blocks > 0) continue;
      if (auto doc = load_chapter(c, ch.ref.path).doc) {
        doc->set_language(tag, !c.book.version.starts_with("2"), c.book.language);
        replaced[ch.ref.path] = doc->serialize();
      }
    }
    translate_contents(c, replaced);
  }
  if (!tag.empty() && !bilingual)
    if (auto opf = c.zip->read(c.book.opf_path)) replaced[c.book.opf_path] = opf_with_language(*opf, tag);
  // Has to follow the language change, which starts from the archive's copy of the package
  // document and would overwrite the colophon's entries.
  if (ask.colophon) add_colophon(c, *c.zip, replaced, false);
  fs::path out = c.run.output_path.value_or("");
  if (out.empty()) {
    std::string title = c.book.title.empty() ? c.run.epub_id : c.book.title;
    out = c.run.book_dir / (safe_file_name(fmt::format("{} ({})", title, c.run.target)) + ".epub");
  }
  // A relative path would depend on the process's working directory.
  if (!out.is_absolute()) throw RunFailure{fmt::format("output_path must be absolute: {}", out.string()), "", false};
  if (auto st = write_epub(*c.zip, replaced, deflated, {}, out); !st) throw RunFailure{st.error(), "", false};
  // Recorded only once the file has been written.
  c.run.rec.col("output_path", out.string());
  return out;
}

// The caller holds `c.run.mu` and passes an index within `c.chapters`. The tests run in order, so
// an unreadable chapter is reported as such even if it was also skipped.
std::optional<Json> kept_as_source_entry_locked(const BookWork& c, std::size_t i) {
  const auto& ch = c.chapters[i];
  Json e = {{"index", i}, {"sid", ch.ref.sid}, {"path", ch.ref.path}, {"label", ch.label}, {"kind", nullptr}, {"reason", nullptr}};
  if (!ch.parsed) {
    e["kind"] = "unreadable";
    e["reason"] = ch.skip_reason;
  } else if (ch.skipped && ch.blocks > 0) {
    // Skipped pages without text blocks are not listed, as nothing in them was left untranslated.
    e["kind"] = "skipped";
    e["reason"] = "left out of this translation";
  } else if (auto it = c.tally.kept_by_chapter.find(ch.ref.sid); ch.done && it != c.tally.kept_by_chapter.end() && it->second.first > 0) {
    // The pair holds blocks kept and blocks in total: (3, 40) reads "3 of 40 text blocks". It
    // counts only for a finished chapter.
    e["kind"] = "partial";
    e["reason"] = fmt::format("{} of {} text blocks did not come back from the model", it->second.first, it->second.second);
  } else {
    return std::nullopt;
  }
  return e;
}

Json kept_as_source_locked(const BookWork& c) {
  Json out = Json::array();
  for (std::size_t i = 0; i < c.chapters.size(); ++i)
    if (auto e = kept_as_source_entry_locked(c, i)) out.push_back(std::move(*e));
  return out;
}

namespace {

// Takes the lock itself, so it must be called without it; list and counters then come from the
// same moment.
Json fidelity(BookWork& c) {
  std::lock_guard lk(c.run.mu);
  Json kept = kept_as_source_locked(c);
  return Json{{"translate",
               {{"blocks_translated", c.tally.blocks_translated},
                {"blocks_kept_as_source", c.tally.untranslated_blocks},
                {"markup_mismatches_retried", c.tally.markup_mismatches},
                {"chapters_kept_as_source", kept},
                {"checked_at", now()}}}};
}
}  // namespace

// The caller holds `c.run.mu`. Adds its keys to `h` and leaves the others there alone.
void add_run_health_locked(const BookWork& c, Json& h) {
  h["rate_limit_waits"] = c.run.rl.rate_limit_waits;
  h["provider_retry_waits"] = c.run.rl.provider_retry_waits;
  h["blocks_rescued"] = c.tally.blocks_rescued;
  h["split_fallback_events"] = c.tally.split_fallback_events;
  h["source_script_residue"] = Json{{"nodes", c.tally.residue_nodes}, {"chars", c.tally.residue_chars}};
  std::int64_t wrong = 0, named_most = 0;
  std::string named;
  for (const auto& [language, n] : c.tally.wrong_language) {
    wrong += n;
    // Chapters under an empty language name add to the total only. With 3 for "de" and 1 unnamed,
    // the total is 4 against 3 and no language is reported; with "de" alone it is named.
    if (!language.empty() && n > named_most) {
      named = language;
      named_most = n;
    }
  }
  h["wrong_language_chapters"] = wrong;
  // Named only when every such chapter reads as that one language.
  if (!named.empty() && named_most == wrong) h["wrong_language_detected"] = named;
}

namespace {

struct RunSize {
  double cost = 0, prompt = 0, completion = 0;  // per source letter
};

// `letters` must be above zero, which `comparison` checks first. The cost is passed in because the
// usage record may include glossary spending; token figures that are missing stay 0.
RunSize usage_of(const Json& usage_by_model, const std::string& model, double cost, double letters) {
  RunSize r{cost / letters, 0, 0};
  if (usage_by_model.is_object() && usage_by_model.contains(model) && usage_by_model[model].is_object()) {
    const Json& u = usage_by_model[model];
    if (u.contains("prompt_tokens") && u["prompt_tokens"].is_number()) r.prompt = u["prompt_tokens"].get<double>() / letters;
    if (u.contains("completion_tokens") && u["completion_tokens"].is_number())
      r.completion = u["completion_tokens"].get<double>() / letters;
  }
  return r;
}

// This run's cost per source letter against the last completed translations on its model that
// recorded their size (at least three, the latest five). Only a run that cost at least 10% more is
// compared: {"delta_pct", "n", "cause"}, the cause being the kind of tokens that grew most.
std::optional<Json> comparison(BookWork& c, double cost, const Json& usage) {
  if (c.tally.source_letters <= 0 || cost <= 0) return std::nullopt;
  auto rows = c.run.rec.with_db([&](StateDb& db) {
    // Reads up to 50 rows though five are enough, because rows without a usable size or cost are
    // passed over below.
    return db.query("SELECT extra, usage_by_model, cost_usd, glossary_cost_usd FROM job_state WHERE model = ?1 "
                    "AND status = 'complete' AND job_id <> ?2 ORDER BY finished_at DESC LIMIT 50",
                    {c.run.model, c.run.job_id});
  });
  if (!rows) return std::nullopt;
  std::vector<RunSize> earlier;
  for (const auto& row : *rows) {
    if (earlier.size() == 5) break;
    if (!row["extra"].is_string() || !row["cost_usd"].is_number()) continue;
    auto extra = parse_strict(row["extra"].get<std::string>());
    if (!extra || !extra->is_object() || !extra->contains("source_letters") || !(*extra)["source_letters"].is_number())
      continue;
    double letters = (*extra)["source_letters"].get<double>();
    // The glossary's share is taken off, to match the cost `write_summary` passes in for this run.
    double own = row["cost_usd"].get<double>() - (row["glossary_cost_usd"].is_number() ? row["glossary_cost_usd"].get<double>() : 0);
    if (letters <= 0 || own <= 0) continue;
    // Unreadable usage does not rule a run out: its cost still counts, with tokens at 0.
    auto u = row["usage_by_model"].is_string() ? parse_strict(row["usage_by_model"].get<std::string>()) : Result<Json>(Json());
    earlier.push_back(usage_of(u ? *u : Json(), c.run.model, own, letters));
  }
  if (earlier.size() < 3) return std::nullopt;
  RunSize usual;
  for (const auto& e : earlier) {
    // A mean of per-letter figures, so a short book weighs as much as a long one.
    usual.cost += e.cost / static_cast<double>(earlier.size());
    usual.prompt += e.prompt / static_cast<double>(earlier.size());
    usual.completion += e.completion / static_cast<double>(earlier.size());
  }
  RunSize now_size = usage_of(usage, c.run.model, cost, static_cast<double>(c.tally.source_letters));
  // A usual cost of 0.00002 per letter and 0.000025 now give 25. The divisor is above zero because
  // only runs with a positive cost were taken in.
  double delta = (now_size.cost / usual.cost - 1) * 100;
  if (delta < 10) return std::nullopt;
  Json out = {{"delta_pct", delta}, {"n", static_cast<std::int64_t>(earlier.size())}};
  double grew_in = usual.prompt > 0 ? now_size.prompt / usual.prompt : 0;
  double grew_out = usual.completion > 0 ? now_size.completion / usual.completion : 0;
  // Without token growth of at least 10% no cause is given, since the tokens then don't explain
  // the higher cost. A tie goes to the input.
  if (std::max(grew_in, grew_out) >= 1.1) out["cause"] = grew_in >= grew_out ? "input_tokens" : "output_tokens";
  return out;
}

}  // namespace

void write_summary(BookWork& c, const TranslationAsk& ask, const std::string& mode, double started, const fs::path& out) {
  std::int64_t translatable = 0, done = 0;
  for (const auto& ch : c.chapters) {
    if (ch.translate) ++translatable;
    if (ch.done) ++done;
  }
  Json usage;
  double cost;
  {
    // Released at the end of this block, because the steps below take the same lock again for
    // themselves.
    std::lock_guard lk(c.run.mu);
    cost = c.run.spent.total();
    usage = Json::object();
    for (auto& [m, u] : c.run.spent.usage)
      usage[m] = Json{{"prompt_tokens", u.prompt}, {"completion_tokens", u.completion}, {"cost_usd", u.cost}};
  }
  Json s = {{"job_id", c.run.job_id},
            {"model", c.run.model},
            {"model_label", c.run.model},
            {"mode", mode},
            {"target_language", c.run.target},
            // The translation's own cost; the glossary's share stands beside it.
            {"cost_usd", cost - c.run.spent.glossary},
            {"glossary_cost_usd", c.run.spent.glossary},
            {"started_at", started},
            {"finished_at", now()},
            {"translatable_chapters", translatable},
            {"total_chapters", static_cast<std::int64_t>(c.chapters.size())},
            {"chapters_translated", done},
            {"bilingual", ask.output.bilingual},
            {"output_path", out.string()},
            {"usage_by_model", usage},
            {"chapters_kept_as_source", [&] {
               std::lock_guard lk(c.run.mu);
               return kept_as_source_locked(c);
             }()}};
  {
    std::lock_guard lk(c.run.mu);
    add_run_health_locked(c, s);
    s["untranslated_blocks"] = c.tally.untranslated_blocks;
  }
  if (ask.translate.temperature) s["translate_temperature"] = *ask.translate.temperature;
  // Later runs on this model read this figure back in `comparison`; a run without it cannot serve
  // as a reference.
  c.run.rec.ex("source_letters", c.tally.source_letters);
  if (auto cmp = comparison(c, cost - c.run.spent.glossary, usage)) s["comparison"] = *cmp;
  // What the book's translation cost in all its runs, and what they were quoted, so the Library
  // and the statistics count every run and can tell how far the estimates are off.
  add_book_spending(c.run, s, "translate", s["finished_at"].get<double>() - started);
  // The result screen shows what the translation cost, its earlier parts included.
  if (double earlier = earlier_parts_cost(c.run); earlier > 0) c.run.rec.ex("earlier_parts_cost_usd", earlier);
  // The two records are written side by side (each waits on the disk for its sync); both are on
  // disk before the row says the run is complete (`end_complete` drains the record writes).
  c.records.post([file = c.run.book_dir / "production_summary.json", s = std::move(s)] { (void)write_json_store(file, s); });
  (void)write_json_store(c.run.book_dir / "fidelity.json", fidelity(c));
}

}  // namespace orvik::engine::runs
