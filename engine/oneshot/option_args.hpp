#pragma once
// Arguments of the import sub-commands, which take options with values ("--mode book") as well as
// bare flags: options come before a lone "--" and must be known; the rest is positional.
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace orvik::engine {

struct OptionArgs {
  std::vector<std::string> positional;
  std::map<std::string, std::string> values;
  std::set<std::string> flags;

  std::string value(const std::string& key, const std::string& fallback = "") const {
    auto it = values.find(key);
    return it == values.end() ? fallback : it->second;
  }
  bool has(const std::string& key) const { return values.count(key) || flags.count(key); }
};

// Throws (the frame turns it into the error reply) for an unknown option or a missing value.
inline OptionArgs parse_option_args(const std::vector<std::string>& args, const std::set<std::string>& with_value,
                                    const std::set<std::string>& bare) {
  OptionArgs out;
  bool options = true;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (options && a == "--") {
      options = false;
    } else if (options && a.size() > 2 && a.starts_with("--")) {
      if (with_value.count(a)) {
        if (i + 1 >= args.size()) throw std::runtime_error("option " + a + " needs a value");
        out.values[a] = args[++i];
      } else if (bare.count(a)) {
        out.flags.insert(a);
      } else {
        throw std::runtime_error("unknown option " + a);
      }
    } else {
      out.positional.push_back(a);
    }
  }
  return out;
}

}  // namespace orvik::engine
