#pragma once
#include "dispatch/dispatcher.hpp"

namespace orvik::ereader {

// start_ereader_send, ereader_send_status and stop_ereader_send.
void register_ereader_commands(dispatch::CommandTable& table);

}  // namespace orvik::ereader
