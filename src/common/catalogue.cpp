/*
 * Turns the embedded JSON document into a checked Catalogue and answers lookup, routing and
 * pricing questions from it. parse converts providers, then models, then runs check across both;
 * the helpers throw Bad with the place of the fault, and parse turns that into a failed Result.
 * Queries go through current(), which is the replacement while one is set and otherwise the
 * built-in catalogue, parsed on first use. Lookups search in document order and the first match
 * wins. The pointers they return point into that catalogue and last no longer than it does.
 */
#include "common/catalogue.hpp"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include <fmt/format.h>

#include "common/json.hpp"

namespace orvik::catalogue {

namespace text {
// config/catalogue.json, compiled in by config/embed.cmake.
extern const std::string_view catalogue_json;
}  // namespace text

namespace {

// A fault in the document, with where it lies.
struct Bad : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// A null member counts as present here, unlike in text_of, so the caller's own type test has to
// refuse it. The result refers into obj and must not outlive it.
const Json& member(const Json& obj, const char* name, const std::string& where) {
  auto it = obj.find(name);
  if (it == obj.end()) throw Bad(fmt::format("{}: `{}` is missing", where, name));
  return *it;
}

// Null counts as absent. Only presence and type are tested, so an empty text satisfies `required`.
std::string text_of(const Json& obj, const char* name, const std::string& where, bool required = true) {
  auto it = obj.find(name);
  if (it == obj.end() || it->is_null()) {
    if (required) throw Bad(fmt::format("{}: `{}` is missing", where, name));
    return {};
  }
  if (!it->is_string()) throw Bad(fmt::format("{}: `{}` must be a text", where, name));
  return it->get<std::string>();
}

bool flag_of(const Json& obj, const char* name, const std::string& where) {
  auto it = obj.find(name);
  if (it == obj.end() || it->is_null()) return false;
  if (!it->is_boolean()) throw Bad(fmt::format("{}: `{}` must be true or false", where, name));
  return it->get<bool>();
}

double number_of(const Json& obj, const char* name, const std::string& where) {
  const Json& v = member(obj, name, where);
  // The type test stands first: converting a text to a double would throw the JSON library's own
  // error, which lacks the place. Zero passes, so a price may be free.
  if (!v.is_number() || !std::isfinite(v.get<double>()) || v.get<double>() < 0)
    throw Bad(fmt::format("{}: `{}` must be a number of 0 or more", where, name));
  return v.get<double>();
}

std::vector<std::string> texts_of(const Json& obj, const char* name, const std::string& where) {
  std::vector<std::string> out;
  auto it = obj.find(name);
  if (it == obj.end() || it->is_null()) return out;
  if (!it->is_array()) throw Bad(fmt::format("{}: `{}` must be a list of texts", where, name));
  for (const auto& v : *it) {
    // An empty entry is refused because, as a prefix, it would match any id.
    if (!v.is_string() || v.get_ref<const std::string&>().empty())
      throw Bad(fmt::format("{}: `{}` must be a list of texts", where, name));
    out.push_back(v.get<std::string>());
  }
  return out;
}

// Days from 1970-01-01 to a civil date (proleptic Gregorian).
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, so January and February belong to the year before and a leap day
  // comes last in its year.
  y -= m <= 2;
  // An era is 400 years, or 146097 days. Taking 399 off a negative year makes the division round
  // down instead of towards zero.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  // March is month 0 here. For 16 August the month is 5, (153 * 5 + 2) / 5 gives the 153 days from
  // 1 March to 1 August, and the day adds 15, making 168.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 719468 is the count for 1970-01-01 itself: era 4 gives 584388 and the day within the era is
  // 135080, so that date comes out as 0.
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// "2026-08-16T16:00:00Z" as seconds since 1970.
double moment_of(const Json& obj, const char* name, const std::string& where) {
  std::string s = text_of(obj, name, where);
  unsigned y, mo, d, h, mi, se;
  char z = 0;
  // sscanf stops after its seventh conversion and would not notice text behind the Z, so the
  // length is tested as well.
  if (s.size() != 20 || std::sscanf(s.c_str(), "%4u-%2u-%2uT%2u:%2u:%2u%c", &y, &mo, &d, &h, &mi, &se, &z) != 7 ||
      z != 'Z' || mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || se > 59)
    throw Bad(fmt::format("{}: `{}` must be a moment like 2026-08-16T16:00:00Z", where, name));
  return static_cast<double>(days_from_civil(y, mo, d) * 86400 + h * 3600 + mi * 60 + se);
}

Prices prices_of(const Json& v, const std::string& where) {
  if (!v.is_object()) throw Bad(fmt::format("{}: prices must be an object", where));
  return Prices{number_of(v, "input", where), number_of(v, "output", where), number_of(v, "cache_write", where),
                number_of(v, "cache_read", where)};
}

// None means unpriced, which price_for keeps apart from prices of zero. When the member is given,
// all four numbers must be there.
std::optional<Prices> optional_prices(const Json& obj, const char* name, const std::string& where) {
  auto it = obj.find(name);
  if (it == obj.end() || it->is_null()) return std::nullopt;
  return prices_of(*it, fmt::format("{} {}", where, name));
}

// An entry of a list: an object with its id, after which `where` names it by that id.
std::string entry_id(const Json& e, const char* kind, std::size_t index, std::string& where) {
  where = fmt::format("{} {}", kind, index + 1);
  // Until the id is known, a fault is placed by position counted from 1, as in "provider 1".
  if (!e.is_object()) throw Bad(where + ": must be an object");
  std::string id = text_of(e, "id", where);
  where = fmt::format("{} {}", kind, id);
  return id;
}

Provider provider_of_json(const Json& p, std::size_t index) {
  std::string where;
  Provider out;
  // This goes first because it fills `where`, which the later messages use.
  out.id = entry_id(p, "provider", index, where);
  out.family = text_of(p, "family", where);
  out.key_env = text_of(p, "key_env", where);
  out.own_endpoint = flag_of(p, "own_endpoint", where);
  // The address may be left out only when the server is the user's own.
  out.api_base = text_of(p, "api_base", where, !out.own_endpoint);
  out.chat_path = text_of(p, "chat_path", where, false);
  out.strip_prefix = flag_of(p, "strip_prefix", where);
  out.model_prefixes = texts_of(p, "model_prefixes", where);
  out.model_ids = texts_of(p, "model_ids", where);
  // With neither list strict_match could never choose this provider.
  if (out.model_prefixes.empty() && out.model_ids.empty()) throw Bad(where + ": names none of its models");
  // The `lenient` object itself must be present though its two lists may be absent; check() then
  // refuses a reading that misses the provider's own models.
  const Json& lenient = member(p, "lenient", where);
  out.lenient_heads = texts_of(lenient, "heads", where + " lenient");
  out.lenient_bare_prefixes = texts_of(lenient, "bare_prefixes", where + " lenient");
  out.label = text_of(member(p, "labels", where), "name", where + " labels");
  if (auto b = p.find("batch"); b != p.end() && !b->is_null()) {
    if (!b->is_object()) throw Bad(where + ": `batch` must be an object or null");
    BatchQueue q;
    // flag_of reads an absent member as false, so it is asked only when the member exists;
    // otherwise the default of true in BatchQueue stands. A null here still reads as false.
    if (auto r = b->find("recoverable_without_progress"); r != b->end()) q.recoverable_without_progress = flag_of(*b, "recoverable_without_progress", where);
    out.batch = q;
  }
  if (auto b = p.find("balance"); b != p.end() && !b->is_null()) {
    out.balance = text_of(*b, "kind", where + " balance");
    // Only a live balance needs a path to read it from.
    if (out.balance == "live") out.balance_path = text_of(*b, "path", where + " balance");
    else if (out.balance != "manual") throw Bad(where + ": a balance is \"manual\" or \"live\"");
  }
  if (auto k = p.find("key_test"); k != p.end() && !k->is_null()) {
    KeyTest t;
    t.method = text_of(*k, "method", where + " key_test");
    if (t.method != "GET" && t.method != "POST") throw Bad(where + ": a key test is a GET or a POST");
    t.path = text_of(*k, "path", where + " key_test");
    t.auth = text_of(*k, "auth", where + " key_test");
    if (auto h = k->find("headers"); h != k->end()) {
      if (!h->is_object()) throw Bad(where + ": key_test headers must be an object");
      for (const auto& [name, value] : h->items()) {
        if (!value.is_string()) throw Bad(where + ": key_test headers must be texts");
        t.headers.emplace_back(name, value.get<std::string>());
      }
    }
    // The body may be any JSON value and is kept as serialised text; null means no body.
    if (auto body = k->find("body"); body != k->end() && !body->is_null()) t.body = body->dump();
    out.key_test = std::move(t);
  }
  if (auto c = p.find("price_clock"); c != p.end() && !c->is_null()) {
    std::string cw = where + " price_clock";
    PriceClock clock;
    clock.flat_until = moment_of(*c, "flat_until", cw);
    clock.weekends_offpeak_from = moment_of(*c, "weekends_offpeak_from", cw);
    clock.offpeak_factor = number_of(*c, "offpeak_factor", cw);
    const Json& hours = member(*c, "peak_hours_utc", cw);
    if (!hours.is_array()) throw Bad(cw + ": `peak_hours_utc` must be a list of [start, end] hours");
    for (const auto& w : hours) {
      // Shape and types are tested before the numbers are taken. The end may be 24, and the start
      // must lie below it, so a window across midnight is written as two: [22, 24] and [0, 2].
      if (!w.is_array() || w.size() != 2 || !w[0].is_number_integer() || !w[1].is_number_integer() ||
          w[0].get<int>() < 0 || w[1].get<int>() > 24 || w[0].get<int>() >= w[1].get<int>())
        throw Bad(cw + ": `peak_hours_utc` must be a list of [start, end] hours");
      clock.peak_hours.emplace_back(w[0].get<int>(), w[1].get<int>());
    }
    out.clock = std::move(clock);
  }
  return out;
}

Model model_of_json(const Json& m, std::size_t index) {
  std::string where;
  Model out;
  out.id = entry_id(m, "model", index, where);
  out.provider = text_of(m, "provider", where);
  out.prices = optional_prices(m, "prices", where);
  out.flat_prices = optional_prices(m, "flat_prices", where);
  if (auto s = m.find("scheduled_prices"); s != m.end() && !s->is_null()) {
    if (!s->is_array()) throw Bad(where + ": `scheduled_prices` must be a list");
    for (const auto& d : *s) {
      if (!d.is_object()) throw Bad(where + ": a scheduled price must be an object");
      // Document order is kept, not sorted by date, and price_for depends on that order.
      out.scheduled.push_back(DatedPrices{moment_of(d, "from", where), prices_of(member(d, "prices", where), where)});
    }
  }
  return out;
}

// With the prefix "o#", "o1-mini" matches and "omni" does not, since "#" needs a digit in its
// place. Text after the prefix is ignored.
bool matches_bare(std::string_view id, std::string_view prefix) {
  if (id.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (prefix[i] == '#' ? !(id[i] >= '0' && id[i] <= '9') : id[i] != prefix[i]) return false;
  }
  return true;
}

// Expects an id already trimmed and in lower case, since it compares bytes as they are. A "/"
// settles which reading applies: an id with an unknown head gets nullptr and is never tried
// against the bare prefixes.
const Provider* lenient_match(const Catalogue& c, std::string_view id) {
  if (auto slash = id.find('/'); slash != std::string_view::npos) {
    std::string_view head = id.substr(0, slash);
    for (const auto& p : c.providers)
      if (std::find(p.lenient_heads.begin(), p.lenient_heads.end(), head) != p.lenient_heads.end()) return &p;
    return nullptr;
  }
  for (const auto& p : c.providers)
    for (const auto& b : p.lenient_bare_prefixes)
      if (matches_bare(id, b)) return &p;
  return nullptr;
}

// Case matters here. Each provider's prefixes and ids are tried before the next provider's, so an
// earlier provider's prefix wins over a later one's full id.
const Provider* strict_match(const Catalogue& c, std::string_view id) {
  for (const auto& p : c.providers) {
    for (const auto& pre : p.model_prefixes)
      if (id.starts_with(pre)) return &p;
    if (std::find(p.model_ids.begin(), p.model_ids.end(), id) != p.model_ids.end()) return &p;
  }
  return nullptr;
}

// Holds the rules that span entries, so it needs both lists complete. Lookups return the first
// match, so a second entry under the same key could never be found; repeats are refused instead.
void check(const Catalogue& c) {
  // Compares every pair and gives the first key found twice, or nothing.
  auto twice = [](auto begin, auto end, auto key) {
    for (auto a = begin; a != end; ++a)
      for (auto b = a + 1; b != end; ++b)
        if (key(*a) == key(*b)) return std::optional<std::string>(key(*a));
    return std::optional<std::string>();
  };
  if (auto d = twice(c.providers.begin(), c.providers.end(), [](const Provider& p) { return p.id; }))
    throw Bad(fmt::format("provider {} is listed twice", *d));
  if (auto d = twice(c.providers.begin(), c.providers.end(), [](const Provider& p) { return p.family; }))
    throw Bad(fmt::format("family {} is named twice", *d));
  if (auto d = twice(c.providers.begin(), c.providers.end(), [](const Provider& p) { return p.key_env; }))
    throw Bad(fmt::format("the variable {} is named twice", *d));
  if (auto d = twice(c.models.begin(), c.models.end(), [](const Model& m) { return m.id; }))
    throw Bad(fmt::format("model {} is listed twice", *d));
  for (const auto& p : c.providers) {
    // The looser reading reaches every model the exact one names.
    auto covered = [&](const std::string& id) {
      const Provider* l = lenient_match(c, id);
      // A match by some other provider is not enough: route() would then send the model elsewhere
      // than provider_of_model says.
      return l && l->id == p.id;
    };
    for (const auto& pre : p.model_prefixes) {
      // A prefix ending in "/" is only a head, so a letter is added to make a model id of it.
      std::string sample = pre.ends_with('/') ? pre + "x" : pre;
      if (!covered(sample)) throw Bad(fmt::format("provider {}: its lenient reading misses the prefix {}", p.id, pre));
    }
    for (const auto& id : p.model_ids)
      if (!covered(id)) throw Bad(fmt::format("provider {}: its lenient reading misses {}", p.id, id));
  }
  for (const auto& m : c.models) {
    const Provider* p = strict_match(c, m.id);
    // This also proves that the named provider exists, because strict_match returns only listed
    // ones.
    if (!p || p->id != m.provider) throw Bad(fmt::format("model {}: its id is not one of provider {}'s", m.id, m.provider));
    // Without a clock there is no flat period, so price_for would never use these prices.
    if (m.flat_prices && !p->clock) throw Bad(fmt::format("model {}: flat prices need a price clock", m.id));
  }
}

// Null means the built-in catalogue is in force. The pointer does not own what it points to; the
// ScopedCatalogue does.
std::atomic<const Catalogue*> g_replacement{nullptr};

// The function-local static is initialised once, even when several threads arrive together. The
// program stops on a fault, as no query could be answered without the catalogue.
const Catalogue& builtin() {
  static const Catalogue c = [] {
    auto parsed = parse(text::catalogue_json);
    if (!parsed) {
      std::string line = "[catalogue] the built-in catalogue cannot be read: " + parsed.error() + "\n";
      std::fwrite(line.data(), 1, line.size(), stderr);
      std::abort();
    }
    return std::move(*parsed);
  }();
  return c;
}

}  // namespace

Result<Catalogue> parse(std::string_view json_text) {
  auto doc = parse_strict(json_text);
  if (!doc) return fail("catalogue: " + doc.error());
  try {
    if (!doc->is_object()) throw Bad("the catalogue must be an object");
    Catalogue c;
    c.batch_price_factor = number_of(*doc, "batch_price_factor", "catalogue");
    const Json& providers = member(*doc, "providers", "catalogue");
    const Json& models = member(*doc, "models", "catalogue");
    if (!providers.is_array() || !models.is_array()) throw Bad("catalogue: providers and models must be lists");
    for (std::size_t i = 0; i < providers.size(); ++i) c.providers.push_back(provider_of_json(providers[i], i));
    for (std::size_t i = 0; i < models.size(); ++i) c.models.push_back(model_of_json(models[i], i));
    check(c);
    return c;
  } catch (const Bad& e) {
    return fail(std::string("catalogue: ") + e.what());
  } catch (const std::exception& e) {
    // Errors thrown by the libraries rather than by the helpers end as the same kind of failure.
    return fail(std::string("catalogue: ") + e.what());
  }
}

std::string_view builtin_text() { return text::catalogue_json; }

const Catalogue& current() {
  // The acquire load pairs with the release half of the exchange in ScopedCatalogue, so a thread
  // that sees the pointer also sees the filled catalogue.
  if (const Catalogue* r = g_replacement.load(std::memory_order_acquire)) return *r;
  return builtin();
}

// `held` is declared before `before`, so it is complete when its address is published. Keeping the
// former pointer lets guards nest, provided they end in reverse order.
ScopedCatalogue::ScopedCatalogue(Catalogue replacement)
    : held(std::move(replacement)), before(g_replacement.exchange(&held, std::memory_order_acq_rel)) {}

// References and pointers taken from the replacement must be dropped by now, since `held` goes
// with the guard.
ScopedCatalogue::~ScopedCatalogue() { g_replacement.store(before, std::memory_order_release); }

std::vector<std::string> provider_ids() {
  std::vector<std::string> out;
  for (const auto& p : current().providers) out.push_back(p.id);
  return out;
}

const Provider* provider(std::string_view id) {
  for (const auto& p : current().providers)
    if (p.id == id) return &p;
  return nullptr;
}

const Provider* provider_of_family(std::string_view family) {
  for (const auto& p : current().providers)
    if (p.family == family) return &p;
  return nullptr;
}

const Model* model(std::string_view id) {
  for (const auto& m : current().models)
    if (m.id == id) return &m;
  return nullptr;
}

std::string provider_of_model(std::string_view model_id) {
  const Provider* p = strict_match(current(), model_id);
  return p ? p->id : std::string("unknown");
}

const Provider* route(std::string_view model_id) {
  std::string id;
  std::string_view t = model_id;
  while (!t.empty() && std::isspace(static_cast<unsigned char>(t.front()))) t.remove_prefix(1);
  while (!t.empty() && std::isspace(static_cast<unsigned char>(t.back()))) t.remove_suffix(1);
  // The cast keeps bytes above 127 within what tolower accepts. " O1-Mini " becomes "o1-mini".
  for (char ch : t) id += static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return lenient_match(current(), id);
}

// Gives the family, where provider_of_model gives the id. When no provider reads them, "abc/def"
// is recorded as "abc" and "abc" as "other".
std::string recorded_provider(std::string_view normalized_id) {
  if (const Provider* p = lenient_match(current(), normalized_id)) return p->family;
  if (auto slash = normalized_id.find('/'); slash != std::string_view::npos) return std::string(normalized_id.substr(0, slash));
  return "other";
}

Period period(const PriceClock& clock, double at) {
  if (at < clock.flat_until) return Period::flat;
  auto secs = static_cast<std::int64_t>(std::floor(at));
  // Rounds down for moments before 1970 too: second -1 falls on day -1, not day 0.
  std::int64_t days = secs >= 0 ? secs / 86400 : (secs - 86399) / 86400;
  // Adding 11 is 4 for the Thursday plus 7 to keep the sum positive: day 0 gives 4, and day -1
  // gives 10 % 7 = 3, a Wednesday.
  int weekday = static_cast<int>(((days % 7) + 11) % 7);  // 1970-01-01 was a Thursday; Sunday is 0
  // Tested before the hours, so a weekend overrides the peak windows once the rule has begun.
  if (at >= clock.weekends_offpeak_from && (weekday == 0 || weekday == 6)) return Period::offpeak;
  int hour = static_cast<int>((secs - days * 86400) / 3600);
  // The end hour is outside its window: with [9, 12), 11:59 is peak and 12:00 is off-peak.
  for (const auto& [from, to] : clock.peak_hours)
    if (hour >= from && hour < to) return Period::peak;
  return Period::offpeak;
}

std::optional<Prices> price_for(std::string_view model_id, double at) {
  const Model* m = model(model_id);
  if (!m) return std::nullopt;
  const Provider* p = provider(m->provider);
  // The flat period comes first, so flat prices win even over a scheduled change that has already
  // begun.
  if (m->flat_prices && p && p->clock && period(*p->clock, at) == Period::flat) return m->flat_prices;
  const DatedPrices* begun = nullptr;
  // The last begun entry in list order wins, not the one with the latest date, so the document
  // must list changes from oldest to newest. With changes at 100 and 200, a call at 150 takes the
  // first.
  for (const auto& s : m->scheduled)
    if (s.from <= at) begun = &s;
  if (begun) return begun->prices;
  return m->prices;
}

double cost_usd(std::string_view model_id, const Tokens& t, bool batch, double at) {
  auto pr = price_for(model_id, at);
  if (!pr) return 0.0;
  double factor = batch ? current().batch_price_factor : 1.0;
  const Model* m = model(model_id);
  const Provider* p = m ? provider(m->provider) : nullptr;
  // The factors multiply: a batch at 0.5 in an off-peak hour at 0.5 costs a quarter. Peak and flat
  // periods leave the factor alone.
  if (p && p->clock && period(*p->clock, at) == Period::offpeak) factor *= p->clock->offpeak_factor;
  // Prices are per million tokens: 2000 input at 3 and 1000 output at 15 make 21000, or 0.021
  // dollars, and 0.0105 with a batch factor of 0.5. The input count must exclude cached tokens, or
  // they would be charged twice.
  return (t.input * pr->input + t.output * pr->output + t.cache_write * pr->cache_write + t.cache_read * pr->cache_read) *
         factor / 1e6;
}

}  // namespace orvik::catalogue
