#pragma once
// Previews and polish runs: the commands of the previews (one-chapter runs and their results) and
// of the polish runs, each group registered from its own file.
#include "app/dispatcher.hpp"

namespace orvik::previews {

void register_previews_commands(app::CommandTable& t);

}  // namespace orvik::previews
