// Translation runs: prompts, segments sent to the model and checked on return, chapters
// translated concurrently.
#include "runs/context.hpp"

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
#include "language_tag.hpp"
#include "epub.hpp"
#include "llm.hpp"
#include "log.hpp"
#include "state_db.hpp"
#include "writing_check.hpp"

namespace orvik::engine::runs {

// ---------------------------------------------------------------------------------------------
// Prompts.

namespace {
// Gives an empty string when the glossary is not an object, and leaves out the heading of a list
// that is missing or empty, so system_prompt can append the result without checking it.
std::string glossary_prompt_section(const Json& g) {
  if (!g.is_object()) return {};
  std::string s;
  if (g.contains("names") && g["names"].is_array() && !g["names"].empty()) {
    s += "\nNames (keep them consistent):";
    int n = 0;
    // At most 200 names go into the prompt. The type is tested before the counter moves, so
    // entries that are not text do not use up the allowance.
    for (const auto& v : g["names"])
      if (v.is_string() && n++ < 200) s += " " + v.get<std::string>() + ";";
  }
  if (g.contains("terms") && g["terms"].is_array() && !g["terms"].empty()) {
    s += "\nTerms:";
    int n = 0;
    for (const auto& t : g["terms"]) {
      // The same cap of 200 holds for terms: an entry that is not an object is skipped before it
      // is counted.
      if (!t.is_object() || n++ >= 200) continue;
      s += "\n- " + t.value("term", "");
      if (t.contains("suggested_translation") && t["suggested_translation"].is_string())
        s += " => " + t["suggested_translation"].get<std::string>();
    }
  }
  return s;
}
}  // namespace

// The <seg id="N"> wrapping asked for here is what translate_group writes and parse_segments
// searches for, so the three have to change together. The prompt depends on c.glossary and
// c.translate, which must be filled in before this is called; write_prompt_record calls it again
// to record the same text.
std::string system_prompt(const BookWork& c) {
  std::string s = fmt::format(
      "TASK: translate\n"
      "You are a literary translator. Translate the book text you are given into {}.\n"
      "The text comes as segments, each wrapped as <seg id=\"N\">…</seg>. Answer with every segment, in the same "
      "order and with the same id, wrapped the same way. Inside a segment keep every tag exactly as it is (same "
      "elements, same attributes); translate only the text between the tags. Write nothing else.",
      c.run.target);
  // A policy other than these two values adds no line, which leaves the handling of names to the
  // model.
  const std::string& policy = c.translate.name_policy;
  if (policy == "preserve") s += "\nKeep personal and place names as they are in the original.";
  if (policy == "domesticate") s += "\nRender names the way a reader of the target language expects.";
  s += glossary_prompt_section(c.glossary);
  // The replace handler puts a substitute character in place of invalid UTF-8; the default handler
  // would throw and end the run over one bad byte in the profile.
  if (c.glossary.is_object() && c.glossary.contains("voice_profile") && c.glossary["voice_profile"].is_object())
    s += "\nVoice and style of the original: " + c.glossary["voice_profile"].dump(-1, ' ', false, Json::error_handler_t::replace);
  const std::string& custom = c.translate.custom_instructions;
  if (!custom.empty()) s += "\nInstructions from the reader: " + custom;
  return s;
}

// The system prompt is built once here and then shared by the requests made with this ask, so a
// glossary loaded afterwards would not reach them.
SegmentAsk translation_segments(const BookWork& c) {
  return SegmentAsk{c.run.ep, system_prompt(c), fmt::format("Translate these segments into {}:", c.run.target),
                    c.translate.temperature};
}

namespace {

// This text goes into the prompt record only. The message really sent is put together in
// translate_group from the ask's lead, a blank line and the segments, so a change to one has to be
// made to the other.
const char* kUserTemplate = "Translate these segments into {target}:\n\n{segments}";

// ---------------------------------------------------------------------------------------------
// Translating blocks.

std::vector<std::pair<int, std::string>> parse_segments(const std::string& answer) {
  std::vector<std::pair<int, std::string>> out;
  std::size_t pos = 0;
  for (;;) {
    std::size_t open = answer.find("<seg id=\"", pos);
    if (open == std::string::npos) break;
    // The opening text is 9 characters long, so open + 9 is the first character of the id; in the
    // same way the 6 added to close steps over "</seg>".
    std::size_t q = answer.find('"', open + 9);
    if (q == std::string::npos) break;
    std::size_t gt = answer.find('>', q);
    if (gt == std::string::npos) break;
    std::size_t close = answer.find("</seg>", gt);
    // An answer cut off inside its last segment ends the scan here. The segments before it are
    // kept, and the unfinished one is asked for again as missing.
    if (close == std::string::npos) break;
    // An id that is no number, or too large for an int, leaves -1 and the segment is dropped. Zero
    // passes, because a model may count from 0 and translate_group can still put such an answer in
    // order.
    int id = -1;
    try {
      id = std::stoi(answer.substr(open + 9, q - open - 9));
    } catch (...) {
    }
    if (id >= 0) out.emplace_back(id, answer.substr(gt + 1, close - gt - 1));
    pos = close + 6;
  }
  return out;
}

// Whether an answer keeps what its source has to keep: the same tags (in any order), and links
// and anchors that still point where they did (`before`: the source's, when known without reading
// its markup again).
bool answer_fits(const std::string& src, const std::string& out, const pugi::xml_node& answer,
                 const std::function<std::optional<std::vector<std::string>>()>& source_links) {
  bool any = false;
  // The tags are compared first, as text. The link check comes last because it may have to parse
  // the source's markup.
  if (!same_tags(src, out, any)) return false;
  if (!any) return true;
  // Links and anchors are attributes: markup with none on either side points nowhere.
  if (src.find('=') == std::string::npos && out.find('=') == std::string::npos) return true;
  std::vector<std::string> before;
  if (auto known = source_links ? source_links() : std::nullopt) {
    before = std::move(*known);
  } else {
    // When the source cannot be read as a fragment, the list stays empty, and the answer then
    // passes only if it has no link targets either.
    pugi::xml_document source;
    if (read_fragment(source, src)) before = link_targets(source.document_element());
  }
  // The whole lists must be equal, so an answer that loses, changes or adds a target is refused
  // even though its tags match.
  return before == link_targets(answer);
}

// An answer is taken when it is well-formed and fits its source (answer_fits).
bool accepted_markup(const std::string& src, const std::string& out) {
  // The parsed answer lives in a local document and is gone on return. This serves callers that
  // want only the text and pass no ChapterAnswers.
  pugi::xml_document answer;
  return read_fragment(answer, out) && answer_fits(src, out, answer.document_element(), {});
}

// The same for an answer that goes into a chapter: read into the chapter's document and held
// there (null when it is not taken).
pugi::xml_node accepted_answer(ChapterAnswers& into, std::size_t k, const std::string& src, const std::string& out) {
  // The answer is parsed inside the chapter's own document, so an accepted node can later be put
  // in place without being read again. A refused one has to be dropped below, or it would stay
  // behind in that document.
  pugi::xml_node answer = into.doc.read_answer(out);
  if (!answer) return {};
  // k counts the segments sent, while units gives the block's number in the chapter; the two
  // differ as soon as a block was left out.
  const std::size_t unit = into.units[k];
  if (answer_fits(src, out, answer, [&] { return into.doc.block_link_targets(unit); })) return answer;
  into.doc.drop_answer(answer);
  return {};
}

// Translates a group of block contents; the answer holds one entry per input (nullopt when the
// model never gave a usable one).
void translate_group(BookWork& c, const SegmentAsk& ask, const std::vector<std::string>& src,
                     std::vector<std::optional<std::string>>& out, ChapterAnswers* into, const std::vector<std::size_t>& which,
                     int depth, const std::string& caller, bool after_realign = false) {
  // Checked at the start of each round, retries included, so a stop does not have to wait for the
  // whole split to play out.
  c.run.check_stop();
  std::string segs;
  // Ids run from 1 within this request and are not block numbers. With which = {4, 7} the segments
  // go out as 1 and 2, and the answer numbered 2 is stored in out[7].
  for (std::size_t k = 0; k < which.size(); ++k) segs += fmt::format("<seg id=\"{}\">{}</seg>\n", k + 1, src[which[k]]);
  ChatRequest req;
  req.messages = {{"system", ask.system}, {"user", fmt::format("{}\n\n{}", ask.lead, segs)}};
  req.temperature = ask.temperature;
  ChatResult r = call_model(c.run, ask.ep, req, caller, false);
  // A failed call ends the run's translation with an exception; the splitting below is for answers
  // that arrived but were incomplete or unfit. A status that matches none of the cases leaves the
  // key empty, and the message alone tells the reason.
  if (!r.ok) {
    std::string msg = r.error;
    std::string key;
    if (r.http_status == 401 || r.http_status == 403) key = "error.auth.invalidKey";
    else if (r.http_status == 429) key = "error.rateLimit";
    else if (r.http_status == 404) key = "error.model.notFound";
    else if (r.http_status == 0 || r.broken_off) key = "error.network";
    throw RunFailure{r.tries > 1 ? fmt::format("The model call failed after {} tries: {}", r.tries, msg)
                                 : fmt::format("The model call failed: {}", msg),
                     key, false, r.pause};
  }
  std::vector<std::size_t> missing;
  auto segsout = parse_segments(r.content);
  std::map<int, std::string> got;
  // emplace keeps the first text when the model repeats an id.
  for (auto& [id, text] : segsout) got.emplace(id, text);
  // Every segment came back, but numbered otherwise (from 0, or going on from an earlier
  // request): they are taken in the order asked.
  bool asked_ids = true;
  for (std::size_t k = 0; k < which.size() && asked_ids; ++k) asked_ids = got.contains(static_cast<int>(k + 1));
  // The order is trusted only when the count matches and no id occurs twice. Asked for 1, 2, 3 and
  // answered as 0, 1, 2, the texts become 1, 2, 3; without this step the second text would be
  // taken for the first segment. Two segments out of three are not renumbered, since nothing tells
  // which one is missing.
  if (!asked_ids && segsout.size() == which.size() && got.size() == which.size()) {
    got.clear();
    for (std::size_t k = 0; k < segsout.size(); ++k) got.emplace(static_cast<int>(k + 1), segsout[k].second);
    after_realign = true;
    std::lock_guard lk(c.run.mu);
    ++c.tally.responses_realigned;
  }
  for (std::size_t k = 0; k < which.size(); ++k) {
    auto it = got.find(static_cast<int>(k + 1));
    bool taken = false;
    if (it != got.end()) {
      if (into) {
        pugi::xml_node held = accepted_answer(*into, which[k], src[which[k]], it->second);
        // Set on refusal as well, so held and out agree for each segment: a null node goes with an
        // entry that has no text.
        into->held[which[k]] = held;
        taken = static_cast<bool>(held);
      } else {
        taken = accepted_markup(src[which[k]], it->second);
      }
    }
    if (taken) {
      out[which[k]] = it->second;
      // A depth above 0 means that an earlier round failed to give this block a usable answer.
      if (depth > 0) {
        std::lock_guard lk(c.run.mu);
        ++c.tally.blocks_rescued;
        if (after_realign) ++c.tally.rescued_after_realign;
      }
    } else {
      // Only an answer that came back and was refused counts as a mismatch; a segment the model
      // left out is just missing.
      if (it != got.end()) {
        std::lock_guard lk(c.run.mu);
        ++c.tally.markup_mismatches;
      }
      missing.push_back(which[k]);
    }
  }
  if (missing.empty()) return;
  // Rounds run from depth 0 to 3, so a block is asked for at most four times. What is still
  // missing then stays nullopt, and translate_chapter leaves the source text in its place.
  if (depth >= 3) return;
  // A single segment is asked for again as it is: halving it would make one of the two groups
  // empty and send a request with nothing in it.
  if (missing.size() == 1) {
    translate_group(c, ask, src, out, into, missing, depth + 1, caller, after_realign);
    return;
  }
  {
    std::lock_guard lk(c.run.mu);
    ++c.tally.split_fallback_events;
  }
  // Five missing segments split into 2 and 3. If nothing usable ever comes back for a group of 8,
  // the rounds send one request of 8, two of 4, four of 2 and eight of 1, which is 15 calls.
  std::vector<std::size_t> a(missing.begin(), missing.begin() + static_cast<long>(missing.size() / 2));
  std::vector<std::size_t> b(missing.begin() + static_cast<long>(missing.size() / 2), missing.end());
  translate_group(c, ask, src, out, into, a, depth + 1, caller, after_realign);
  translate_group(c, ask, src, out, into, b, depth + 1, caller, after_realign);
}

}  // namespace


std::vector<std::optional<std::string>> translate_segments(BookWork& c, const SegmentAsk& ask,
                                                          const std::vector<std::string>& src, const std::string& caller,
                                                          ChapterAnswers* into) {
  std::vector<std::optional<std::string>> out(src.size());
  // Sized here because accepted_answer's result is stored by index, and a caller may hand in an
  // empty list.
  if (into) into->held.assign(src.size(), pugi::xml_node());
  // The lower bound matters for the cast: a negative setting would turn into a huge size_t and
  // lift the limit.
  std::size_t max_blocks = static_cast<std::size_t>(std::max(1, ask.ep.max_blocks));
  std::vector<std::size_t> group;
  std::size_t chars = 0;
  auto flush_group = [&] {
    if (group.empty()) return;
    translate_group(c, ask, src, out, into, group, 0, caller);
    group.clear();
    chars = 0;
  };
  for (std::size_t k = 0; k < src.size(); ++k) {
    // The size is tested before the block is added. Blocks of 7000, 4000 and 2000 bytes make one
    // group of 11000 and a second that starts with the 2000, as 13000 would pass the limit. A
    // block longer than 12000 is not cut; it goes out in a group of its own.
    if (!group.empty() && (group.size() >= max_blocks || chars + src[k].size() > 12000)) flush_group();
    group.push_back(k);
    chars += src[k].size();
  }
  flush_group();
  return out;
}

// The translated chapter (whole XHTML), or a failure.
std::string translate_chapter(BookWork& c, const SegmentAsk& ask, const ChapterPlan& ch, const std::string& caller) {
  PanicScope scope(fmt::format("translating chapter {} of run {}", ch.ref.path, c.run.job_id));
  // A chapter of the plan may come as the plan read it; any other (a preview's sample) is read now.
  const std::less<const ChapterPlan*> before;
  // Whether ch is an element of c.chapters is decided by its address, so callers have to pass the
  // element itself; a copy would be loaded afresh. std::less orders unrelated pointers too, which
  // the plain < operator does not promise.
  const bool planned = !c.chapters.empty() && !before(&ch, c.chapters.data()) && before(&ch, c.chapters.data() + c.chapters.size());
  LoadedChapter loaded = planned ? take_chapter(c, static_cast<std::size_t>(&ch - c.chapters.data())) : load_chapter(c, ch.ref.path);
  if (!loaded.doc)
    throw RunFailure{fmt::format("chapter {} cannot be translated: {}", ch.ref.path, loaded.problem), "error.epub.corrupted", false};
  std::unique_ptr<Chapter>& doc = loaded.doc;
  std::vector<std::size_t> with_text;
  LetterCounts source_letters;
  // The source's letters have to be counted before any answer goes in, because the translation
  // replaces the text in this same document. Blocks of nothing but white space and no-break spaces
  // are left out here, so they are neither sent nor counted as kept.
  for (std::size_t i = 0; i < doc->block_count(); ++i) {
    const std::string text = doc->block_text(i);
    if (text.find_first_not_of(" \t\r\n\xc2\xa0") == std::string::npos) continue;
    with_text.push_back(i);
    source_letters.add(text);
  }
  // The headings as the contents pass will match them, taken now rather than read again then.
  std::optional<SourceHeadings> headings;
  if (!ch.contents) headings = source_headings(*doc);
  // A contents page's entries that the navigation or a heading already gives are not sent.
  std::set<std::size_t> as_source;
  const std::set<std::size_t> filled = ch.contents ? fill_contents_entries(c, ch, *doc, &as_source) : std::set<std::size_t>{};
  std::vector<std::string> src;
  std::vector<std::size_t> idx;
  for (std::size_t i : with_text) {
    // src and idx grow together: src[k] is the markup of block idx[k]. Entries in as_source are
    // neither sent nor counted, while the filled ones are counted as translated further down.
    if (filled.count(i) || as_source.count(i)) continue;
    src.push_back(doc->block_inner(i));
    idx.push_back(i);
  }
  ChapterAnswers answers{*doc, idx, {}};
  std::vector<std::optional<std::string>> out = translate_segments(c, ask, src, caller, &answers);
  std::int64_t kept = 0, done = 0;
  // What the translated paragraphs' letters say: source text left in, and the chapter's language.
  const Script source_script = source_letters.dominant();
  const std::set<Script> target_scripts = scripts_of_language(c.run.target);
  ResidueCount residue;
  LetterCounts translated_letters;
  // Reads the block from the document, so it must run after the translation is in place; called
  // earlier it would measure the source text.
  auto count_translated = [&](std::size_t i) {
    ++done;
    std::string text = doc->block_text(i);
    if (source_letters.total > 0) count_residue(text, source_script, target_scripts, residue);
    translated_letters.add(text);
  };
  for (std::size_t i : filled) count_translated(i);
  // std::exchange empties the slot as the node is handed over, so the loop after this one does not
  // drop an answer that is already part of the chapter. A block with no usable answer keeps its
  // source text and is counted in kept.
  for (std::size_t k = 0; k < src.size(); ++k) {
    // Each answer goes in as it was read when it was checked.
    if (out[k] && answers.held[k] && doc->set_block_answer(idx[k], std::exchange(answers.held[k], {})))
      count_translated(idx[k]);
    else ++kept;
  }
  for (pugi::xml_node held : answers.held) doc->drop_answer(held);
  std::optional<std::string> wrong_language;
  if (reads_as_other_language(translated_letters, target_scripts)) {
    // The language is named only when the text reads in the source's script and the book states
    // its language; otherwise the chapter is counted without a name. This flag is separate from
    // the set of the same name above.
    bool as_source = translated_letters.dominant() == source_script && !c.book.language.empty();
    wrong_language = as_source ? language_display_name(c.book.language) : std::string();
  }
  {
    // Chapters run on several threads and share the tally, so each one gathers its figures in
    // locals and adds them in one go under the lock.
    std::lock_guard lk(c.run.mu);
    c.tally.source_letters += source_letters.total;
    c.tally.residue_nodes += residue.nodes;
    c.tally.residue_chars += residue.chars;
    if (wrong_language) ++c.tally.wrong_language[*wrong_language];
    c.tally.untranslated_blocks += kept;
    c.tally.blocks_translated += done;
    // The pair is blocks kept in the source language and blocks in all: 3 kept and 47 translated
    // give {3, 50}.
    c.tally.kept_by_chapter[ch.ref.sid] = {kept, kept + done};
  }
  std::string tag = language_tag(c.run.target);
  if (!tag.empty()) doc->set_language(tag, !c.book.version.starts_with("2"), c.book.language);
  if (headings) {
    auto labels = heading_labels(*headings, *doc);
    std::lock_guard lk(c.run.mu);
    c.chapter_headings[ch.ref.sid] = std::move(labels);
  }
  return doc->serialize();
}

void save_source_paths(BookWork& c) {
  Json paths = Json::object();
  for (const auto& ch : c.chapters) paths[ch.ref.sid] = ch.ref.path;
  std::string text = paths.dump(-1, ' ', false, Json::error_handler_t::replace);
  fs::path file = c.run.book_dir / "chapters" / "source_paths.json";
  // A resumed run finds the same plan: nothing to write then.
  if (read_file(file) == text) return;
  // The task gets its own copies of the path, the job id and the text, so it does not depend on
  // this function's locals. A failed write is logged and does not end the run.
  c.records.post([file, job = c.run.job_id, text = std::move(text)] {
    std::error_code ec;
    fs::create_directories(file.parent_path(), ec);
    if (auto st = replace_file(file, text); !st) elog(fmt::format("[run {}] {}", job, st.error()));
  });
}

void save_chapter_files(BookWork& c, const ChapterPlan& ch, const std::string& translated) {
  DeflatedText entry;
  // A failed write throws, so the caller does not go on to mark the chapter as done.
  if (auto st = write_translated_chapter(c.run.book_dir, ch.ref.sid, translated, &entry); !st) throw RunFailure{st.error(), "", false};
  std::lock_guard lk(c.run.mu);
  c.written[ch.ref.sid] = std::move(entry);
}

void for_each_chapter(BookWork& c, const std::vector<std::size_t>& todo, std::size_t concurrency,
                      const std::function<void(std::size_t)>& work) {
  std::atomic<std::size_t> next{0};
  std::mutex err_mu;
  std::optional<RunFailure> failure;
  bool stopped = false;
  auto worker = [&] {
    for (;;) {
      std::size_t k = next.fetch_add(1);
      if (k >= todo.size()) return;
      {
        std::lock_guard lk(err_mu);
        // After a failure or a stop, the other workers finish the chapter they are on and take no
        // new one.
        if (failure || stopped) return;
      }
      try {
        c.run.check_stop();
        work(todo[k]);
      } catch (const Stopped&) {
        std::lock_guard lk(err_mu);
        stopped = true;
        return;
      } catch (const RunFailure& f) {
        std::lock_guard lk(err_mu);
        // The first failure is the one reported. It is stored because an exception must not leave
        // a thread's function; the calling thread throws it again after the joins.
        if (!failure) failure = f;
        return;
      } catch (const std::exception& e) {
        std::lock_guard lk(err_mu);
        if (!failure) failure = RunFailure{e.what(), "", false};
        return;
      }
    }
  };
  std::vector<std::thread> pool;
  for (std::size_t t = 0; t < std::max<std::size_t>(1, std::min(concurrency, todo.size())); ++t) {
    pool.emplace_back([&] {
      set_thread_name("chapter");
      worker();
    });
  }
  for (auto& t : pool) t.join();
  // All threads are joined by now, so these are read without the lock. A stop goes before a
  // failure, and it is honoured even when the last chapter was finished in the meantime.
  if (stopped || c.run.ctl.stop_requested()) throw Stopped{};
  if (failure) throw *failure;
}

namespace {
// Translates every planned chapter that is not done yet, `concurrency` at a time.
void translate_chapters(BookWork& c, std::size_t concurrency, const std::string& caller,
                        const std::function<void(std::size_t)>& on_done) {
  const SegmentAsk ask = translation_segments(c);
  std::vector<std::size_t> todo;
  for (std::size_t i = 0; i < c.chapters.size(); ++i)
    if (c.chapters[i].translate && !c.chapters[i].done) todo.push_back(i);
  auto work = [&](std::size_t i) {
    // Counted from 1, unlike the index itself. With several chapters at work, this shows the one
    // started last.
    c.run.rec.col("current_chapter", static_cast<std::int64_t>(i + 1));
    c.run.rec.ex("current_chapter_sid", c.chapters[i].ref.sid);
    std::string translated = translate_chapter(c, ask, c.chapters[i], caller);
    // The file is written before the chapter is marked and recorded as done. An engine that dies
    // between the two translates the chapter again, where the opposite order could record a
    // chapter that has no file.
    save_chapter_files(c, c.chapters[i], translated);
    {
      std::lock_guard lk(c.run.mu);
      c.chapters[i].done = true;
      record_chapter_done(c, i);
      write_chapter_progress(c, i);
    }
    on_done(i);
  };
  translate_in_order(c, todo, [&](const std::vector<std::size_t>& some) { for_each_chapter(c, some, concurrency, work); });
}
}  // namespace

void write_prompt_record(BookWork& c) {
  Json p = {{"job_id", c.run.job_id},
            {"system_prompt", system_prompt(c)},
            {"user_prompt_template", kUserTemplate},
            {"model", c.run.model},
            {"target_language", c.run.target},
            {"voice_profile_included", c.glossary.is_object() && c.glossary.contains("voice_profile")},
            {"voice_overridden_by_custom", false},
            {"custom_instructions_included", !c.translate.custom_instructions.empty()}};
  c.records.post([file = c.run.book_dir / "translate_prompt.json", p = std::move(p)] { (void)write_json_store(file, p); });
}

}  // namespace orvik::engine::runs

namespace orvik::engine {

using namespace runs;

// ---------------------------------------------------------------------------------------------

void run_translation(const EnginePaths& paths, const RunStart& start, RunControl& ctl) {
  auto db = open_db(paths, start);
  if (!db) return;
  TranslationRun t(paths, start, ctl, std::move(db));
  RunFrame& f = t.frame;
  BookWork& c = t.work;
  // The last branch reads the request with std::get, which throws for any other type, so this
  // entry point takes just these three requests.
  if (const auto* r = std::get_if<protocol::StartRequest>(&start.request)) {
    t.ask = translation_ask(*r);
  } else if (const auto* b = std::get_if<protocol::StartBatchRequest>(&start.request)) {
    t.ask = translation_ask(*b);
  } else {
    // A recovery carries on the book's latest batch with its settings; it reuses the glossary and
    // the voice analysis of that batch, and its own row keeps the settings for a later engine.
    const protocol::StartBatchRequest settings =
        recovery_request(t, std::get<protocol::RecoverBatchRequest>(start.request));
    t.ask = translation_ask(settings);
    t.ask.row.journey.glossary = t.ask.row.journey.voice = false;
    t.ask.recover = true;
    f.request_line = recovery_line(settings);
  }
  const TranslationAsk& ask = t.ask;
  c.translate = ask.translate;
  std::string book = begin_row(f, ask.row, "translate", ask.batch ? "batch" : "standard");
  BookSource source = ask.source;
  if (source.epub_id.empty()) source.epub_id = book;
  // A resumed run keeps the start it recorded before, and the summary reads it back at the end.
  if (!f.resume) f.rec.ex("started_at", now());
  f.rec.phase("starting", "Starting…", "phase.starting");
  f.rec.flush();
  elog(fmt::format("[run {}] {} {}", f.job_id, f.resume ? "resuming" : "starting", f.kind));
  Watcher watch(f);
  // The recovery's settings are what a later engine resumes, and what a later recovery finds.
  if (ask.recover) f.rec.col("request", f.request_line);
  if (ask.batch) {
    framed(c, [&] { run_batch_body(t, source); });
    return;
  }
  framed(c, [&] {
    f.rec.phase("reading_epub", "Reading book…", "phase.readingEpub");
    f.rec.flush();
    prepare_endpoint(f, ask.model);
    open_book(c, source);
    // Set before the plan is made, so that chapters parsed while planning can be kept and taken up
    // by translate_chapter.
    c.keep_parsed_bytes = kKeptParsedBytes;
    plan_chapters(c, ask.chapters);
    record_chapter_choice(c, "translate", ask.chapters);
    {
      std::lock_guard lk(f.mu);
      write_chapter_lists(c);
    }
    save_source_paths(c);
    // A glossary already on disk is loaded even when one was asked for, so a resumed run does not
    // pay for it twice.
    if (ask.glossary.wanted && !fs::exists(f.book_dir / "glossary.json")) {
      f.rec.phase("generating_glossary", "Generating glossary…", "phase.generatingGlossary");
      f.rec.flush();
      build_glossary_realtime(c, ask.glossary);
    } else {
      load_existing_glossary(c);
    }
    // Comes after the glossary step because the recorded prompt includes the glossary.
    write_prompt_record(c);
    f.rec.ex("chapter_concurrency", static_cast<std::int64_t>(f.chapters_at_once));
    f.rec.phase("translating", "Translating chapters…", "phase.translatingChapters");
    f.rec.flush();
    translate_chapters(c, f.chapters_at_once, "translate", [](std::size_t) {});
    // Runs after the chapters are translated, since it picks out those marked as done.
    if (ask.review) review_translation(c, ask.review_model);
    fs::path out = build_output(c, ask.output);
    write_summary(c, ask, "standard", f.rec.ex_get("started_at").is_number() ? f.rec.ex_get("started_at").get<double>() : now(), out);
    // Reached only after the output and the summary steps have returned; an exception from either
    // skips it, and the run is not ended as complete.
    end_complete(c);
  });
}

}  // namespace orvik::engine
