#include "previews/commands.hpp"

#include "previews/polish_commands.hpp"

namespace orvik::previews {

void register_previews_commands(app::CommandTable& t) { register_polish_commands(t); }

}  // namespace orvik::previews
