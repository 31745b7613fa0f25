#pragma once
// A sub-command's arguments: options are the arguments that begin with "--" and come before a
// lone "--"; everything else, and everything after "--", is positional and taken strictly by
// position (a path that begins with "-" is still a path once it follows "--").
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace orvik::engine {

struct SubArgs {
  std::vector<std::string> positional;
  std::set<std::string> flags;
};

// Throws (the frame turns it into the error reply) for an option not in `known`.
inline SubArgs split_sub_args(const std::vector<std::string>& args, const std::set<std::string>& known) {
  SubArgs out;
  bool options = true;
  for (const auto& a : args) {
    if (options && a == "--") {
      options = false;
    } else if (options && a.size() > 2 && a.starts_with("--")) {
      if (!known.count(a)) throw std::runtime_error("unknown option " + a);
      out.flags.insert(a);
    } else {
      out.positional.push_back(a);
    }
  }
  return out;
}

}  // namespace orvik::engine
