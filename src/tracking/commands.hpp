#pragma once
#include <string>

#include "common/json.hpp"
#include "common/result.hpp"
#include "dispatch/dispatcher.hpp"
#include "tracking/progress_stream.hpp"

namespace orvik::tracking {

// subscribe_progress, the run, batch and glossary-chain reads, the run lists and the two marks.
void register_tracking_commands(dispatch::CommandTable& table);

// What subscribe_progress does once its channel is known: starts the stream for the job against
// the resolved state database and answers null at once.
Result<Json> subscribe_with_sink(std::string job_id, StreamSink sink);

}  // namespace orvik::tracking
