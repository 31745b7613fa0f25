#include "lib/app.hpp"

#ifdef ORVIK_HAVE_GTK
#include "shell/gtk/gtk_shell.hpp"
#endif

int main(int argc, char** argv) {
#ifdef ORVIK_HAVE_GTK
  return orvik::app::run(argc, argv, orvik::shell::make_gtk_shell);
#else
  return orvik::app::run(argc, argv);
#endif
}
