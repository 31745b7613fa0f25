#pragma once
// The commands of the editing screens (Proof & Fix, Compare & Edit, the glossary editor).
namespace orvik::app {
class CommandTable;
}

namespace orvik::editing {

void register_editing_commands(app::CommandTable& t);

}  // namespace orvik::editing
