#include "tracking/engine_check.hpp"

#include "sidecar/link.hpp"

namespace orvik::tracking {

EngineCheck app_engine_check() {
  // The stream's own handle of the engine state.
  sidecar::SidecarState state = sidecar::app_sidecar_state();
  return [state] {
    auto guard = state->lock();
    if (!guard) return false;  // a broken lock reads as no engine
    return (*guard)->child != nullptr || (*guard)->respawning;
  };
}

}  // namespace orvik::tracking
