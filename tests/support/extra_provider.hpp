#pragma once
// The built-in catalogue with one more provider, a plain one (no account API of its own), and its
// model from tests/support/extra_provider.json: what adding a provider to config/catalogue.json
// makes of the program.
#include <stdexcept>

#include "common/catalogue.hpp"
#include "common/json.hpp"
#include "support/test_env.hpp"

namespace orvik::test {

inline Json extra_provider_fixture() {
  return Json::parse(slurp(std::filesystem::path(ORVIK_SOURCE_DIR) / "tests/support/extra_provider.json"));
}

inline catalogue::Catalogue catalogue_with_extra_provider() {
  Json doc = Json::parse(catalogue::builtin_text());
  Json extra = extra_provider_fixture();
  doc["providers"].push_back(extra["provider"]);
  for (const auto& m : extra["models"]) doc["models"].push_back(m);
  auto c = catalogue::parse(doc.dump());
  if (!c) throw std::runtime_error(c.error());
  return *c;
}

}  // namespace orvik::test
