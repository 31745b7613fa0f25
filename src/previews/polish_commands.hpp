#pragma once
// The polish commands: start_polish, start_polish_batch, start_polish_preview (one request line to
// the long-running engine each, answering the new job id) and get_polish_preview_content.
#include "dispatch/dispatcher.hpp"
#include "common/result.hpp"
#include "protocol/requests.hpp"

namespace orvik::previews {

// The request of each starter from the page's arguments, `job_id` left empty. Arguments are read
// in their fixed order (a missing or ill-typed one throws the dispatcher's ArgError); then the book
// id is checked, then the output path. The output path in the request is the checked one.
Result<protocol::StartPolishRequest> start_polish_request(const dispatch::Args& a);
Result<protocol::StartPolishBatchRequest> start_polish_batch_request(const dispatch::Args& a);
Result<protocol::StartPolishPreviewRequest> start_polish_preview_request(const dispatch::Args& a);

void register_polish_commands(dispatch::CommandTable& t);

}  // namespace orvik::previews
