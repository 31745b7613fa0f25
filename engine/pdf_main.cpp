// orvik-sidecar-pdf: the engine's PDF reader. `orvik-sidecar convert-pdf …` hands itself over to
// this executable (same process, same arguments), so that only this command loads poppler and
// the graphics libraries under it; it answers every other one-shot sub-command like the engine.
#include <csignal>

#include "common/panic.hpp"
#include "engine.hpp"
#include "oneshot/import_commands.hpp"
#include "platform/folders.hpp"

int main(int argc, char** argv) {
  orvik::platform::use_private_umask();
  orvik::install_panic_hook();
  orvik::set_thread_name("main");
  std::signal(SIGPIPE, SIG_IGN);
  orvik::engine::sub_commands()["convert-pdf"] = orvik::engine::convert_pdf_command;
  return orvik::engine::run_one_shot(argc, argv);
}
