#pragma once
namespace orvik::dispatch {
class CommandTable;
}
namespace orvik::editing {
// Every command of the editing screens (Proof & Fix, Compare & Edit, the glossary editor).
void register_editing_commands(dispatch::CommandTable& t);
}  // namespace orvik::editing
