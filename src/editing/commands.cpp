#include "editing/commands.hpp"

#include "editing/compare_commands.hpp"
#include "editing/glossary_commands.hpp"
#include "editing/proof_commands.hpp"

namespace orvik::editing {

// Each topic of the folder registers its own commands.
void register_editing_commands(dispatch::CommandTable& t) {
  register_proof_commands(t);
  register_compare_commands(t);
  register_glossary_commands(t);
}

}  // namespace orvik::editing
