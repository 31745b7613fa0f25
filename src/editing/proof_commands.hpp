#pragma once
namespace orvik::dispatch {
class CommandTable;
}
namespace orvik::editing {
// Proof & Fix, the structure pass and chapter detection (one-shot engine runs), the EPUB save
// dialog and the Stop of a run by its id.
void register_proof_commands(dispatch::CommandTable& t);
}  // namespace orvik::editing
