#include "tracking/engine_check.hpp"

namespace orvik::tracking {

EngineCheck app_engine_check() {
  // No engine link in this build yet: no engine process is ever held.
  return [] { return false; };
}

}  // namespace orvik::tracking
