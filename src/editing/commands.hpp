#pragma once
namespace orvik::app {
class CommandTable;
}
namespace orvik::editing {
// Proof & Fix, the structure pass and chapter detection.
void register_editing_commands(app::CommandTable& t);
}  // namespace orvik::editing
