#pragma once
// The glossary editor's engine commands (saving, occurrence counts, the name audit). Each checks
// what the page sent, stages a JSON input where it has one, runs the engine once and answers its
// reply unchanged: an `ok` false reply is a successful answer too.
#include <string>

#include "common/async.hpp"
#include "common/json.hpp"
#include "common/result.hpp"
#include "sidecar/oneshot.hpp"

namespace orvik::dispatch {
class CommandTable;
}

namespace orvik::editing {

void register_glossary_commands(dispatch::CommandTable& t);

// The engine runs, built after the checks ("invalid epub_id: {}", the library root's message).
Result<sidecar::OneShot> count_occurrences_run(const std::string& epub_id);
// `staged` is the staged file's path as one argument.
sidecar::OneShot audit_names_run(const std::string& staged, const std::string& model, const std::string& book_title);
sidecar::OneShot save_glossary_run(const std::string& epub_id, const std::string& staged);

// The two staging commands: the text is staged as received, the file removed on every path
// before the answer. `cmd` stands in for the engine command in tests.
Task<Result<Json>> save_glossary(std::string epub_id, std::string glossary_json);
Task<Result<Json>> audit_glossary_names(std::string names_json, std::string model, std::string book_title);
Task<Result<Json>> save_glossary_with(std::string epub_id, std::string glossary_json,
                                      std::function<Result<sidecar::EngineCommand>(const sidecar::OneShot&)> cmd);
Task<Result<Json>> audit_glossary_names_with(std::string names_json, std::string model, std::string book_title,
                                             std::function<Result<sidecar::EngineCommand>(const sidecar::OneShot&)> cmd);

}  // namespace orvik::editing
