#pragma once
#include "dispatch/dispatcher.hpp"

namespace orvik::ui_stores {

// ui_flag_get, ui_flag_set, ui_pref_get_num and ui_pref_set_num.
void register_ui_store_commands(dispatch::CommandTable& table);

}  // namespace orvik::ui_stores
