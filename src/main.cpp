#include "app/app.hpp"
#include "platform/folders.hpp"

int main(int argc, char** argv) {
  // Everything the application creates in its data folder is private to the user.
  orvik::platform::use_private_umask();
  return orvik::app::run(argc, argv);
}
