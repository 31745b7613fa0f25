#pragma once
#include <optional>

#include "dispatch/dispatcher.hpp"
#include "shell/shell.hpp"

namespace orvik::app {

// set_dock_progress, toggle_devtools, reveal_in_finder, notify_job_done.
void register_window_commands(dispatch::CommandTable& table);

struct DockProgress {
  shell::ProgressState state;
  std::optional<int> percent;
};
// running false → none; a finite percent → normal, rounded half away from zero and clamped to
// 0..100; otherwise indeterminate.
DockProgress dock_progress_of(bool running, std::optional<double> percent);

}  // namespace orvik::app
