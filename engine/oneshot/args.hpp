#pragma once
// A sub-command's arguments: options are the arguments that begin with "--" and come before a
// lone "--"; everything else, and everything after "--", is positional and taken strictly by
// position (a path that begins with "-" is still a path once it follows "--").
#include <map>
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

// Options that take a value ("--epub-id <id>"), in any order, and the positional arguments. An
// option's value is taken as it is, the empty text included. Throws for an unknown option or one
// without its value.
struct NamedArgs {
  std::map<std::string, std::string> named;
  std::vector<std::string> positional;
};

inline NamedArgs named_args(const std::vector<std::string>& args, const std::set<std::string>& known) {
  NamedArgs out;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a.size() > 2 && a.starts_with("--")) {
      if (!known.count(a)) throw std::runtime_error("unknown option " + a);
      if (i + 1 >= args.size()) throw std::runtime_error("option " + a + " needs a value");
      out.named[a] = args[++i];
    } else {
      out.positional.push_back(a);
    }
  }
  return out;
}

}  // namespace orvik::engine
