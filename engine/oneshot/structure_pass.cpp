// `structure-pass --epub-id <id> --root <root> <request file>`: a model labels every paragraph of
// the chosen chapters (prose, heading, verse, list item, caption, and whether a page break cut it
// off from the one before); the engine then joins, re-tags and marks paragraphs. No word is
// rewritten: a chapter whose text would change by a single character is left exactly as it was.
// Progress goes to standard error, one line per model request.
#include <fmt/format.h>

#include "common/utf8.hpp"
#include "llm.hpp"
#include "oneshot/args.hpp"
#include "oneshot/block_edits.hpp"
#include "oneshot/model_call.hpp"
#include "oneshot/proof.hpp"
#include "oneshot/source_book.hpp"
#include "oneshot/text.hpp"
#include "engine.hpp"

namespace orvik::engine {

namespace fs = std::filesystem;

namespace {

// Bounds one request. The numbers sent still count through the whole chapter, so apply_labels does
// not depend on this value.
constexpr std::size_t kParagraphsPerRequest = 40;

// The reply loop in structure_pass_command reads just these keys, and apply_labels compares the
// kind words letter for letter and builds class names from three of them, so a word changed here
// must change there too.
const char* kSystem =
    "TASK: structure\n"
    "You sort the paragraphs of a book converted from a PDF. For each numbered paragraph say what it "
    "is: \"prose\", \"heading\", \"verse\", \"listitem\" or \"caption\"; and whether it continues the "
    "paragraph before it (a page break cut one paragraph in two). Never rewrite text. Answer only with "
    "JSON: {\"labels\":[{\"id\":<number>,\"kind\":\"prose\",\"joins_previous\":false}]}";

// `changed` counts changes, not blocks: it is the sum of the other six, so a heading turned into
// prose and then joined adds 2.
struct Counts {
  std::int64_t changed = 0, joined = 0, demoted = 0, promoted = 0, verse = 0, listitem = 0, caption = 0;
};

// Every character of a chapter's body that is not white space, to prove that no word changed.
std::string ink_of(const pugi::xml_document& doc) {
  // Works byte by byte and drops just the four ASCII blanks, so a join may add or lose a space or
  // line break, while a lost hyphen or no-break space still shows as a difference.
  std::string out;
  for (char c : node_text(body_of(doc)))
    if (c != ' ' && c != '\n' && c != '\t' && c != '\r') out.push_back(c);
  return out;
}

// One paragraph's answer; in the maps its key is the paragraph's number among the chapter's blocks
// with text, counted from 0.
struct Label {
  std::string kind;
  bool joins = false;
};

// Applies the labels to a chapter's document; the counts of what changed.
Counts apply_labels(pugi::xml_document& doc, const std::map<std::size_t, Label>& labels) {
  Counts n;
  // The label numbers count only blocks with text, so this filter must match the one that fills
  // the requests in structure_pass_command: with blocks "A", empty, "B", number 1 means "B" in
  // both places.
  auto blocks = edit_blocks(body_of(doc));
  std::vector<pugi::xml_node> texts;
  for (auto b : blocks)
    if (!block_was(b).empty()) texts.push_back(b);
  // Kinds first, then the joins from the end so earlier positions stay valid.
  for (const auto& [i, l] : labels) {
    if (i >= texts.size()) continue;
    pugi::xml_node b = texts[i];
    bool heading = is_heading(b);
    // Only a p is promoted. A list item or table cell called a heading falls to the last branch
    // and stays as it is, as do plain prose and unknown kinds.
    if (l.kind == "heading" && !heading && std::strcmp(local_name(b), "p") == 0) {
      b.set_name("h2");
      ++n.promoted;
    } else if (l.kind == "prose" && heading) {
      b.set_name("p");
      ++n.demoted;
    } else if ((l.kind == "verse" || l.kind == "listitem" || l.kind == "caption") && !heading) {
      std::string cls = std::string("orvik-") + l.kind;
      // A block that already carries the mark is skipped before anything is counted, so a repeated
      // pass with the same answer reports no change for it.
      if (std::string(b.attribute("class").value()).find(cls) != std::string::npos) continue;
      set_kind(b, l.kind);
      if (l.kind == "verse") ++n.verse;
      if (l.kind == "listitem") ++n.listitem;
      if (l.kind == "caption") ++n.caption;
    } else {
      continue;
    }
    ++n.changed;
  }
  // Going down the numbers handles a paragraph cut in three: with joins on 4 and 5, block 5 goes
  // into 4 first, then 4 into 3. Number 0 has nothing before it to join.
  for (auto it = labels.rbegin(); it != labels.rend(); ++it) {
    std::size_t i = it->first;
    if (!it->second.joins || i == 0 || i >= texts.size()) continue;
    // Tags are read as the first loop left them: a block just promoted to h2 stays apart, while a
    // heading just demoted to p can be joined.
    if (is_heading(texts[i]) || is_heading(texts[i - 1])) continue;
    merge_into(texts[i - 1], texts[i]);
    ++n.joined;
    ++n.changed;
  }
  return n;
}

}  // namespace

// Works in three stages: cut the chosen chapters into requests, gather labels from all the
// answers, then apply them chapter by chapter. Nothing on disk changes until the last stage has
// found at least one change.
Json structure_pass_command(const std::vector<std::string>& args) {
  NamedArgs a = named_args(args, {"--epub-id", "--root"});
  // A throw reaches run_one_shot, which replies with exit code 1; the errors returned below give
  // ok false with exit code 0.
  if (a.positional.size() != 1) throw std::runtime_error("usage: structure-pass --epub-id <id> --root <folder> <request file>");
  auto dir = proof_folder(a.named["--epub-id"], a.named["--root"]);
  if (!dir) return Json{{"ok", false}, {"error", dir.error()}};
  Json request = read_json_argument(a.positional[0]);
  if (!request.is_object() || !request.contains("model") || !request["model"].is_string())
    return Json{{"ok", false}, {"error", "The request names no model."}};
  std::string model(trim_unicode(request["model"].get<std::string>()));
  // Unset means every chapter, which is also the result when chapter_ids is not an array. An empty
  // array selects none.
  std::optional<std::set<std::string>> chosen;
  if (request.contains("chapter_ids") && request["chapter_ids"].is_array()) {
    chosen.emplace();
    for (const auto& id : request["chapter_ids"])
      if (id.is_string()) chosen->insert(id.get<std::string>());
  }
  auto ep = resolve_endpoint(model);
  if (!ep) return Json{{"ok", false}, {"error", ep.error()}};

  // Taken before the book is read and held until the return, model calls included, so that what is
  // saved builds on what was loaded.
  ProofLock lock(*dir);
  fs::path source = *dir / "source.epub";
  auto loaded = load_source_book(source);
  if (!loaded) return Json{{"ok", false}, {"error", loaded.error()}};
  SourceBook b = std::move(*loaded);

  // The requests: each chosen chapter's paragraphs in groups.
  struct Piece {
    std::size_t chapter;
    std::size_t first;
    std::vector<std::string> texts;
  };
  std::vector<Piece> pieces;
  for (std::size_t ci = 0; ci < b.chapters.size(); ++ci) {
    const SourceChapter& c = b.chapters[ci];
    if (chosen && !chosen->count(c.sid)) continue;
    if (b.book.nav_path && c.path == *b.book.nav_path) continue;
    std::vector<std::string> texts;
    for (auto n : edit_blocks(body_of(*c.doc)))
      if (std::string t = block_was(n); !t.empty()) texts.push_back(collapse_ws(t));
    // With 95 paragraphs this makes pieces starting at 0, 40 and 80, the last holding 15; std::min
    // keeps its end inside the list.
    for (std::size_t i = 0; i < texts.size(); i += kParagraphsPerRequest)
      pieces.push_back({ci, i, std::vector<std::string>(texts.begin() + static_cast<std::ptrdiff_t>(i),
                                                         texts.begin() + static_cast<std::ptrdiff_t>(std::min(texts.size(), i + kParagraphsPerRequest)))});
  }
  std::int64_t total = static_cast<std::int64_t>(pieces.size());
  write_progress("structure", 0, total);
  std::map<std::size_t, std::map<std::size_t, Label>> labels;  // chapter -> paragraph -> label
  std::set<std::size_t> unread;
  std::vector<std::string> warnings;
  double cost = 0;
  std::int64_t done = 0;
  for (const auto& p : pieces) {
    std::string user;
    // Ids carry on from the piece's first paragraph, so answers from several pieces of one chapter
    // fit into one map without clashing.
    for (std::size_t k = 0; k < p.texts.size(); ++k) user += fmt::format("<p id=\"{}\">{}</p>\n", p.first + k, p.texts[k]);
    OneShotCall call = call_for_json(*ep, kSystem, user);
    cost += call.cost_usd;
    write_progress("structure", ++done, total);
    const Json* list = call.answer && call.answer->contains("labels") ? &(*call.answer)["labels"] : nullptr;
    if (!list || !list->is_array()) {
      // One unreadable piece rules out its whole chapter, yet the remaining pieces are still sent
      // and their cost counted.
      unread.insert(p.chapter);
      warnings.push_back(fmt::format("{}: {}", chapter_name(b.chapters[p.chapter]),
                                     call.error.empty() ? "the answer held no labels" : call.error));
      continue;
    }
    for (const Json& l : *list) {
      if (!l.is_object() || !l.contains("id") || !l["id"].is_number_integer()) continue;
      std::int64_t id = l["id"].get<std::int64_t>();
      // An answer may label only what its own request held: a piece starting at 40 with 15
      // paragraphs accepts 40 to 54. The signed comparison also drops negative ids.
      if (id < static_cast<std::int64_t>(p.first) || id >= static_cast<std::int64_t>(p.first + p.texts.size())) continue;
      Label lab;
      lab.kind = l.contains("kind") && l["kind"].is_string() ? l["kind"].get<std::string>() : "prose";
      lab.joins = l.contains("joins_previous") && l["joins_previous"].is_boolean() && l["joins_previous"].get<bool>();
      // If an id comes twice the later label wins; a paragraph the answer leaves out gets no label
      // and stays unchanged.
      labels[p.chapter][static_cast<std::size_t>(id)] = lab;
    }
  }

  Counts all;
  for (auto& [ci, chapter_labels] : labels) {
    // A chapter of which a part could not be read is left as it was.
    if (unread.count(ci)) continue;
    SourceChapter& c = b.chapters[ci];
    pugi::xml_document trial;
    // Labels are tried on a deep copy, so a chapter that fails the text check below needs no
    // undoing.
    trial.reset(*c.doc);
    std::string before = ink_of(trial);
    Counts n = apply_labels(trial, chapter_labels);
    if (n.changed == 0) continue;
    if (ink_of(trial) != before) {
      warnings.push_back(fmt::format("{}: its text would have changed", chapter_name(c)));
      continue;
    }
    c.doc->reset(trial);
    c.changed = true;
    all.changed += n.changed;
    all.joined += n.joined;
    all.demoted += n.demoted;
    all.promoted += n.promoted;
    all.verse += n.verse;
    all.listitem += n.listitem;
    all.caption += n.caption;
  }
  if (all.changed > 0) {
    std::error_code ec;
    fs::create_directories(*dir / "proof", ec);
    // Both copies must be in place before save_source_book overwrites source.epub; if either
    // fails, the command returns with the book unchanged.
    if (auto st = keep_original(*dir); !st) return Json{{"ok", false}, {"error", st.error()}};
    if (auto st = copy_file_atomic(source, *dir / "proof" / "before_structure.epub"); !st)
      return Json{{"ok", false}, {"error", st.error()}};
    if (auto st = save_source_book(b, source); !st) return Json{{"ok", false}, {"error", st.error()}};
    if (auto st = sync_source_copies(b, *dir); !st) return Json{{"ok", false}, {"error", st.error()}};
  }
  Json reply = Json::object();
  reply["ok"] = true;
  reply["structure"] = Json{{"changed", all.changed}, {"joined", all.joined},     {"demoted", all.demoted},
                            {"promoted", all.promoted}, {"verse", all.verse},     {"listitem", all.listitem},
                            {"caption", all.caption}};
  reply["chapters"] = chapter_records(b);
  reply["dismissed"] = read_dismissed(*dir);
  reply["cost_usd"] = cost;
  // Skipped chapters do not make the command fail: ok stays true and the reasons are joined into
  // one string.
  if (!warnings.empty()) {
    std::string w;
    for (const auto& s : warnings) w += (w.empty() ? "" : "; ") + s;
    reply["structure_warning"] = w;
  }
  return reply;
}

}  // namespace orvik::engine
