#include "app/app.hpp"

int main(int argc, char** argv) { return orvik::app::run(argc, argv); }
