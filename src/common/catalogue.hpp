#pragma once
// The model providers and models Orvik knows, read from config/catalogue.json (compiled into the
// application and the engine; the page's tables are generated from the same file). Who a model
// belongs to, where its provider is reached, which key and environment variable it needs and what
// a call costs are all answered here, so a provider is added by adding it to that file.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.hpp"

namespace orvik::catalogue {

// US dollars per million tokens.
struct Prices {
  double input = 0;
  double output = 0;
  double cache_write = 0;
  double cache_read = 0;
};

struct DatedPrices {
  double from = 0;  // seconds since 1970 (UTC)
  Prices prices;
};

// A provider's price clock (UTC): its flat-period prices until `flat_until`; then full price in
// the peak hours and `offpeak_factor` of it in every other hour; from `weekends_offpeak_from` on,
// Saturday and Sunday are off-peak all day.
struct PriceClock {
  double flat_until = 0;
  std::vector<std::pair<int, int>> peak_hours;  // [start hour, end hour)
  double weekends_offpeak_from = 0;
  double offpeak_factor = 1;
};
enum class Period { flat, peak, offpeak };

// How a key is tried: a request to `path` on the provider's API address, the key sent as a bearer
// token ("bearer") or in the header `auth` names, with fixed headers and body.
struct KeyTest {
  std::string method = "GET";
  std::string path;
  std::string auth;
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::string> body;
};

struct BatchQueue {
  // Whether a batch that finished no request can be taken up again.
  bool recoverable_without_progress = true;
};

struct Provider {
  std::string id;       // the key store's name, and the name of a key in the environment
  std::string family;   // the recorded provider of its runs and the page's family
  std::string key_env;  // the environment variable its key reaches the engine in
  std::string api_base;   // scheme and host of its public API; empty for the own endpoint
  std::string chat_path;  // the chat-completions address below api_base
  std::string label;
  bool strip_prefix = false;  // the service knows a model by its id after the first "/"
  bool own_endpoint = false;  // the user's own chat-completions server
  std::vector<std::string> model_prefixes, model_ids;
  // The looser reading of the engine and of recorded runs (lower case): an id with "/" whose head
  // is one of `heads`, or one without "/" that begins with a bare prefix ("#" stands for a digit).
  std::vector<std::string> lenient_heads, lenient_bare_prefixes;
  std::optional<BatchQueue> batch;
  std::string balance;       // "manual", "live", or empty: none
  std::string balance_path;  // where a live balance is read
  std::optional<KeyTest> key_test;
  std::optional<PriceClock> clock;
};

struct Model {
  std::string id;
  std::string provider;
  std::optional<Prices> prices;  // none: unpriced
  std::optional<Prices> flat_prices;
  std::vector<DatedPrices> scheduled;  // in effect from their moment; of those begun, the last wins
};

struct Catalogue {
  std::vector<Provider> providers;  // in the key store's order
  std::vector<Model> models;
  double batch_price_factor = 0.5;
};

// Reads and checks a catalogue document.
Result<Catalogue> parse(std::string_view json_text);

// The text of config/catalogue.json as compiled in.
std::string_view builtin_text();
// The built-in catalogue (read once), or the one a test put in its place.
const Catalogue& current();
// Tests: `replacement` stands in for the built-in catalogue while the guard lives.
struct ScopedCatalogue {
  explicit ScopedCatalogue(Catalogue replacement);
  ~ScopedCatalogue();
  ScopedCatalogue(const ScopedCatalogue&) = delete;
  ScopedCatalogue& operator=(const ScopedCatalogue&) = delete;
  Catalogue held;
  const Catalogue* before;
};

// The provider ids in their order.
std::vector<std::string> provider_ids();
const Provider* provider(std::string_view id);
const Provider* provider_of_family(std::string_view family);
const Model* model(std::string_view id);

// The provider of a model id by the catalogue's prefixes and ids, matched exactly: "unknown" when
// none claims it.
std::string provider_of_model(std::string_view model_id);

// The looser reading (trimmed, lower case) that the engine routes requests by: also "o1",
// "anthropic/…", "google/…". nullptr when no provider reads the id.
const Provider* route(std::string_view model_id);

// The provider a recorded run counts under, on an id already trimmed and lower-cased: the family
// of the provider that reads it loosely; else the text before the first "/"; else "other".
std::string recorded_provider(std::string_view normalized_id);

// The period of `clock` at `at` (seconds since 1970).
Period period(const PriceClock& clock, double at);
// The prices of a model in force at `at`: its flat prices while its provider's clock is flat,
// else the last dated change that has begun, else its listed prices; none for an unpriced id.
std::optional<Prices> price_for(std::string_view model_id, double at);

struct Tokens {
  double input = 0;  // outside the cache
  double output = 0;
  double cache_write = 0;
  double cache_read = 0;
};
// Dollars for a call of `model_id` made at `at`: 0 when unpriced; a batch takes the batch factor,
// and an off-peak hour of its provider's clock its off-peak factor.
double cost_usd(std::string_view model_id, const Tokens& tokens, bool batch, double at);

}  // namespace orvik::catalogue
