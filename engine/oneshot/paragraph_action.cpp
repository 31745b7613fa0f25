// `paragraph-action <epub_id> <staged payload>`: one model call about one paragraph (translate it
// again, other ways to say it, what the original says that it does not), or the two steps of the
// term sweep (learn a word's forms from sample paragraphs; rewrite one paragraph to use a term).
// Paragraphs travel to the model as `<seg id="N">…</seg>` and come back the same way; an answer
// segment is taken only when it is well-formed markup.
#include <stdexcept>

#include <fmt/format.h>

#include "blocks.hpp"
#include "llm.hpp"
#include "oneshot/args.hpp"
#include "oneshot/compare_book.hpp"
#include "oneshot/compare_commands.hpp"

namespace orvik::engine {

namespace {

// An absent key, a payload that is not an object and a value json_str cannot turn into a string
// all come back as "", so callers can't tell them apart. Only the model is checked for this later;
// any other missing field simply leaves a blank in the prompt.
std::string str(const Json& p, const char* key) {
  auto v = p.is_object() ? json_str(p.value(key, Json())) : std::nullopt;
  return v ? *v : "";
}

// The segments of an answer in the order given.
std::vector<std::string> answer_segments(const std::string& text) {
  // The id numbers are not read: order alone decides. An empty or malformed segment is skipped
  // without leaving a gap, so if the second of three is broken, the third becomes out[1].
  std::vector<std::string> out;
  std::size_t pos = 0;
  for (;;) {
    std::size_t open = text.find("<seg id=\"", pos);
    if (open == std::string::npos) break;
    std::size_t gt = text.find('>', open);
    if (gt == std::string::npos) break;
    std::size_t close = text.find("</seg>", gt);
    // A last segment without its closing tag, as in an answer cut short, is dropped, and the ones
    // before it are kept.
    if (close == std::string::npos) break;
    std::string inner = trimmed(text.substr(gt + 1, close - gt - 1));
    // Entities are normalized for the check only; the text handed back is the trimmed original.
    if (!inner.empty() && fragment_well_formed(normalize_entities(inner))) out.push_back(inner);
    // 6 is the length of "</seg>".
    pos = close + 6;
  }
  return out;
}

// A missing language becomes a phrase that still reads as a sentence: with only "French" as
// target, "The original is in its own language; the translation is in French."
std::string languages(const Json& p) {
  std::string src = str(p, "source_language"), tgt = str(p, "target_language");
  return fmt::format("The original is in {}; the translation is in {}.", src.empty() ? "its own language" : src,
                     tgt.empty() ? "the target language" : tgt);
}

struct Call {
  ChatResult result;
  double cost = 0;
};

// A model that resolves to no endpoint throws, but a failed chat returns normally, so the caller
// must test result.ok before it uses the content.
Call ask(const std::string& model, const std::string& system, const std::string& user, bool json) {
  auto ep = resolve_endpoint(model);
  if (!ep) throw std::runtime_error(ep.error());
  ChatRequest req;
  req.messages = {{"system", system}, {"user", user}};
  req.json_answer = json;
  Call c;
  c.result = chat_with_retries(*ep, req, nullptr, &c.cost);
  return c;
}

// The cost goes along with the error, because a call whose answer is unusable may still have cost
// something.
Json failed(const std::string& error, double cost) {
  return Json{{"ok", false}, {"error", error}, {"cost_usd", cost}};
}

}  // namespace

// Bad arguments, a missing model and an unknown action throw; a failed call or an unusable answer
// returns JSON with "ok" false.
Json paragraph_action_command(const std::vector<std::string>& args) {
  auto a = split_sub_args(args, {});
  if (a.positional.size() != 2) throw std::runtime_error("usage: paragraph-action <epub_id> <payload>");
  (void)book_folder(a.positional[0]);
  Json p = read_staged_json(a.positional[1], "the paragraph");
  const std::string action = str(p, "action"), model = str(p, "model");
  // This also settles that p is an object, since str gives "" for anything else; p.value further
  // down depends on that.
  if (model.empty()) throw std::runtime_error("no model given");
  const std::string lang = languages(p);

  if (action == "retranslate" || action == "alternatives" || action == "apply_term") {
    const bool alts = action == "alternatives";
    std::string system =
        "TASK: paragraph. You are a literary translator. " + lang +
        " Keep the inline markup of the original. Answer only with segments of the form <seg id=\"N\">…</seg>.";
    std::string user;
    if (action == "apply_term") {
      system += fmt::format(" Rewrite the current translation so that it renders \"{}\" as \"{}\", changing as little else "
                            "as the grammar allows. Answer with one segment.",
                            str(p, "source_term"), str(p, "target_term"));
      // Here the segment holds the current translation, the text to be rewritten, and the original
      // is only reference; retranslate has them the other way round.
      user = "<seg id=\"1\">" + str(p, "current_html") + "</seg>\nORIGINAL: " + str(p, "source_html");
    } else if (alts) {
      system += " Give three different translations of the paragraph, one per segment.";
      // The source is repeated under ids 1 to 3, so the request already has the shape of the
      // answer wanted.
      for (int i = 1; i <= 3; ++i) user += fmt::format("<seg id=\"{}\">{}</seg>\n", i, str(p, "source_html"));
      user += "CURRENT TRANSLATION: " + str(p, "current_html");
    } else {
      system += " Translate the paragraph again, faithfully and naturally. Answer with one segment.";
      user = "<seg id=\"1\">" + str(p, "source_html") + "</seg>\nCURRENT TRANSLATION: " + str(p, "current_html");
    }
    auto c = ask(model, system, user, false);
    if (!c.result.ok) return failed(c.result.error, c.cost);
    auto segs = answer_segments(c.result.content);
    if (segs.empty()) return failed("The model's answer held no paragraph.", c.cost);
    // Extra segments are dropped. The empty check must come first, or resize would add a blank
    // suggestion. Alternatives pass through as they are, be they one, three or more.
    if (!alts) segs.resize(1);
    return Json{{"ok", true}, {"error", nullptr}, {"cost_usd", c.cost}, {"suggestions", segs}, {"explanation", nullptr}};
  }
  if (action == "explain") {
    std::string system = "TASK: paragraph-explain. " + lang +
                         " Say briefly, in the language of the translation's reader, what the original paragraph says "
                         "that the translation leaves out or changes. Plain text, no markup.";
    std::string user = "ORIGINAL: " + str(p, "source_html") + "\nTRANSLATION: " + str(p, "current_html");
    auto c = ask(model, system, user, false);
    if (!c.result.ok) return failed(c.result.error, c.cost);
    return Json{{"ok", true}, {"error", nullptr}, {"cost_usd", c.cost}, {"suggestions", Json::array()},
                {"explanation", fragment_text(c.result.content)}};
  }
  if (action == "term_map") {
    // The doubled braces are fmt escapes and reach the model as single ones.
    std::string system =
        "TASK: term-forms. " + lang +
        fmt::format(" The translation renders \"{}\" in several ways; it should use \"{}\". From the sample paragraphs, "
                    "list every form of the old word in the translation and the form of the new word that replaces "
                    "it. Answer JSON: {{\"forms\":[{{\"from\":…,\"to\":…}}],\"safe_in_place\":true or false,"
                    "\"note\":\"why not, when false\"}}.",
                    str(p, "source_term"), str(p, "target_term"));
    auto c = ask(model, system, to_compact(p.value("samples", Json::array())), true);
    if (!c.result.ok) return failed(c.result.error, c.cost);
    auto j = parse_lenient(c.result.content);
    // The object test must precede the lookup, as indexing an array by key throws. On an object
    // without "forms", the lookup adds a null, which fails the array test.
    if (!j || !j->is_object() || !(*j)["forms"].is_array()) return failed("The model's answer held no word forms.", c.cost);
    Json forms = Json::array();
    for (const auto& f : (*j)["forms"])
      if (f.is_object() && f.value("from", Json()).is_string() && f.value("to", Json()).is_string())
        forms.push_back(Json{{"from", f["from"]}, {"to", f["to"]}});
    // Read as Json first, because value() with a bool default throws on another type. A missing or
    // non-boolean flag counts as true.
    bool safe = j->value("safe_in_place", Json(true)).is_boolean() ? j->value("safe_in_place", true) : true;
    Json note = j->value("note", Json()).is_string() ? (*j)["note"] : Json(nullptr);
    return Json{{"ok", true}, {"error", nullptr}, {"cost_usd", c.cost}, {"forms", forms}, {"safe_in_place", safe}, {"note", note}};
  }
  throw std::runtime_error(fmt::format("unknown paragraph action: {}", action));
}

}  // namespace orvik::engine
