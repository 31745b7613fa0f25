#include "editing/commands.hpp"

#include "app/dispatcher.hpp"
#include "editing/compare_commands.hpp"

namespace orvik::editing {

void register_editing_commands(app::CommandTable& t) { register_compare_commands(t); }

}  // namespace orvik::editing
