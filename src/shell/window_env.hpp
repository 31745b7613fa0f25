#pragma once
// What the window back end is told through the environment before it loads.

#include <string>
#include <vector>

namespace orvik::shell {

// Whether GL can run on a GPU here: a DRM render node exists and software rendering is not forced.
bool gpu_rendering_available();

// On a machine with no GPU render node everything is drawn in software anyway. There GDK's probe
// for GL visuals and WebKit's GPU-buffer renderer only load the software GL driver, once each, on
// the way to the window's first paint. This asks both to leave GL alone (GDK_GL=disable,
// WEBKIT_DISABLE_DMABUF_RENDERER=1), unless the user has set either variable. It changes the
// environment, so it runs before the process starts any thread. Answers the names it set, which
// the window back end leaves out of the environment of the programs it opens.
std::vector<std::string> prepare_software_window_env();

}  // namespace orvik::shell
