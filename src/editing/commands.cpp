#include "editing/commands.hpp"

#include "editing/glossary_commands.hpp"

namespace orvik::editing {

void register_editing_commands(app::CommandTable& t) { register_glossary_commands(t); }

}  // namespace orvik::editing
