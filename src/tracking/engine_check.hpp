#pragma once
// Whether the application holds an engine process, as the progress stream's engine check asks it.
#include "tracking/progress_stream.hpp"

namespace orvik::tracking {

// Reads the application-wide engine state: an engine process held, or a restart under way, counts
// as held; a poisoned lock counts as none held. Takes the lock only for that look.
EngineCheck app_engine_check();

}  // namespace orvik::tracking
