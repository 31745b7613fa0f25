#pragma once
// Results: a value or the human-readable message that the page shows unchanged.
#include <expected>
#include <string>

namespace orvik {

template <class T>
using Result = std::expected<T, std::string>;

using Status = std::expected<void, std::string>;

inline std::unexpected<std::string> fail(std::string message) {
  return std::unexpected<std::string>(std::move(message));
}

}  // namespace orvik
