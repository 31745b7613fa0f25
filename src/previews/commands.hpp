#pragma once
// Previews and polish runs: the commands of the previews (one-chapter runs and their results) and
// of the polish runs, each group registered from its own file.
#include "dispatch/dispatcher.hpp"

namespace orvik::previews {

void register_previews_commands(dispatch::CommandTable& t);

}  // namespace orvik::previews
