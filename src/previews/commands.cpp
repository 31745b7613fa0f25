/*
 * Fills one command table by passing it in turn to the registrars for polish, polish-check and
 * preview commands.
 */
#include "previews/commands.hpp"

#include "previews/polish_checks.hpp"
#include "previews/polish_commands.hpp"
#include "previews/preview_commands.hpp"

namespace orvik::previews {

void register_previews_commands(dispatch::CommandTable& t) {
  register_polish_commands(t);
  register_polish_check_commands(t);
  register_preview_commands(t);
}

}  // namespace orvik::previews
