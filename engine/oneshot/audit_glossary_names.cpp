// `audit-glossary-names <names.json> --model=<id> --book-title=<title>`: asks the model, three
// times, which of the glossary's names are real people or published works (an author the book
// quotes, a novel it mentions): those have established spellings in every language, so a glossary
// entry for them does nothing. Only names all three passes agree on are offered for removal.
// Replies {ok, drop, reason, checked, flagged, cost_usd}; `reason` says why nothing is dropped
// ("too_few", "runaway", "failed") and is null otherwise.
#include <fmt/format.h>

#include <set>

#include "common/atomic_store.hpp"
#include "common/utf8.hpp"
#include "llm.hpp"
#include "oneshot/glossary_commands.hpp"

namespace orvik::engine {

namespace {

constexpr int kPasses = 3;

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// The list the model answered, from the first JSON object of its answer.
std::optional<std::vector<std::string>> answered_names(const std::string& content) {
  auto a = content.find('{');
  auto b = content.rfind('}');
  if (a == std::string::npos || b == std::string::npos || b < a) return std::nullopt;
  auto j = parse_lenient(std::string_view(content).substr(a, b - a + 1));
  if (!j || !j->is_object() || !j->contains("real") || !(*j)["real"].is_array()) return std::nullopt;
  std::vector<std::string> out;
  for (const auto& v : (*j)["real"])
    if (v.is_string()) out.push_back(v.get<std::string>());
  return out;
}

Json reply(const std::vector<std::string>& drop, const char* reason, std::size_t checked, std::int64_t flagged, double cost) {
  return Json{{"ok", true},
              {"drop", drop},
              {"reason", reason ? Json(reason) : Json(nullptr)},
              {"checked", static_cast<std::int64_t>(checked)},
              {"flagged", flagged},
              {"cost_usd", cost}};
}

}  // namespace

AuditVerdict audit_verdict(const std::vector<std::string>& names, const std::vector<std::vector<std::string>>& passes) {
  AuditVerdict v;
  // Each pass counts a name once, matched case-blind against the list sent.
  std::map<std::string, int> votes;
  for (const auto& pass : passes) {
    std::set<std::string> seen;
    for (const auto& n : pass) {
      std::string key = lower(trim_unicode(n));
      if (!key.empty() && seen.insert(key).second) ++votes[key];
    }
  }
  std::set<std::string> taken;
  for (const auto& n : names) {
    std::string key = lower(trim_unicode(n));
    auto it = votes.find(key);
    if (it == votes.end() || !taken.insert(key).second) continue;
    if (it->second == static_cast<int>(passes.size())) v.drop.push_back(n);
    else ++v.flagged;
  }
  // More than half of a list being real people is a check gone wrong, not a bad list.
  if (!names.empty() && v.drop.size() * 2 > names.size()) {
    v.runaway = true;
    v.drop.clear();
  }
  return v;
}

Json audit_glossary_names_command(const std::vector<std::string>& args) {
  std::string file, model, title;
  for (const auto& a : args) {
    if (a.starts_with("--model=")) model = a.substr(8);
    else if (a.starts_with("--book-title=")) title = a.substr(13);
    else if (file.empty()) file = a;
    else throw std::runtime_error(fmt::format("unexpected argument {}", a));
  }
  if (file.empty()) throw std::runtime_error("usage: audit-glossary-names <names.json> --model=<id> --book-title=<title>");
  auto text = read_file(file);
  if (!text) return Json{{"ok", false}, {"error", "the names could not be read"}};
  auto doc = parse_lenient(*text);
  if (!doc || !doc->is_array()) return Json{{"ok", false}, {"error", "the names are not a JSON list"}};
  std::vector<std::string> names;
  for (const auto& v : *doc)
    if (v.is_string() && !trim_unicode(v.get<std::string>()).empty()) names.push_back(v.get<std::string>());
  if (names.size() < kAuditMinimumNames) return reply({}, "too_few", names.size(), 0, 0);
  if (model.empty()) return Json{{"ok", false}, {"error", "No model was given for the check."}};
  auto ep = resolve_endpoint(model);
  if (!ep) return Json{{"ok", false}, {"error", ep.error()}};

  Json list = names;
  ChatRequest req;
  req.messages = {{"system", "TASK: audit-names\nYou check a glossary of names collected from a book" +
                                 (title.empty() ? std::string() : fmt::format(" titled \"{}\"", title)) +
                                 ". List only the entries that are real people who really exist or existed, or works "
                                 "that really were published. Invented characters and places are never listed. "
                                 "Answer with one JSON object {\"real\": [names exactly as given]} and nothing else."},
                  {"user", to_compact(list)}};
  req.json_answer = true;
  req.temperature = 0.0;
  std::vector<std::vector<std::string>> passes;
  double cost = 0;
  for (int i = 0; i < kPasses; ++i) {
    ChatResult r = chat_with_retries(*ep, req, nullptr, &cost);
    auto found = r.ok ? answered_names(r.content) : std::nullopt;
    if (!found) return reply({}, "failed", names.size(), 0, cost);
    passes.push_back(std::move(*found));
  }
  AuditVerdict v = audit_verdict(names, passes);
  if (v.runaway) return reply({}, "runaway", names.size(), v.flagged, cost);
  return reply(v.drop, nullptr, names.size(), v.flagged, cost);
}

}  // namespace orvik::engine
