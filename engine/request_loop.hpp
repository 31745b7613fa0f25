#pragma once

namespace orvik::engine {

// Long-running mode: one request per line on `in_fd` until "shutdown" or end of input.
int run_long_running(int in_fd);

}  // namespace orvik::engine
