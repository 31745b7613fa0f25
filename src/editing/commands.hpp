#pragma once
namespace orvik::app {
class CommandTable;
}
namespace orvik::editing {
// The editing screens' commands: the glossary editor and the polish panel's checks.
void register_editing_commands(app::CommandTable& t);
}  // namespace orvik::editing
