#pragma once
// The headless page's port across starts: `headless_port.json` in the app data folder holds the
// port of the last start. A page's address is its origin, and the browser keeps the page's
// storage (the accepted terms, the view, the model) per origin: starting on the same port again
// keeps them.
#include <cstdint>
#include <filesystem>

#include "common/result.hpp"

namespace orvik::app {

std::filesystem::path headless_port_path();

// The port of the last start, or 0 when none is known (no store, or one that is not a port).
std::uint16_t remembered_headless_port();

// Replaces the store atomically; a port already stored is not written again.
Status remember_headless_port(std::uint16_t port);

}  // namespace orvik::app
