#pragma once
// The run starters: start_translation, start_batch_translation, start_glossary and recover_batch.
// Each reads its arguments, checks every book id it forwards and the paths it is given, makes the
// run's job id and hands one request line to the engine through the one starter sequence
// (sidecar::start_on_engine). The engine owns the run from then on.
#include <optional>
#include <string>

#include "common/result.hpp"
#include "dispatch/dispatcher.hpp"
#include "protocol/requests.hpp"

namespace orvik::runs {

// "invalid epub_id: {}" unless absent or 12 characters of 0-9 and a-f. The engine turns these ids
// into folder names under the library root.
Status check_book_id(const std::optional<std::string>& id);
// "epub_path must be absolute: {}" unless absent or an absolute path. The engine runs with its own
// working folder, so a relative path would name some other file.
Status check_book_path(const std::optional<std::string>& path);

// The request of each starter, built from the page's arguments; its `job_id` is left empty for
// the command to fill. Arguments are read in their fixed order (a missing or ill-typed one throws
// the dispatcher's ArgError); then the book ids, the book path and the output path are checked, in
// that order. The output path in the request is the checked path, not the one the page sent.
Result<protocol::StartRequest> start_translation_request(const dispatch::Args& a);
Result<protocol::StartBatchRequest> start_batch_translation_request(const dispatch::Args& a);
Result<protocol::StartGlossaryRequest> start_glossary_request(const dispatch::Args& a);
Result<protocol::RecoverBatchRequest> recover_batch_request(const dispatch::Args& a);

}  // namespace orvik::runs
