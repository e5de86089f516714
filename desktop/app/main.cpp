// QuillBeam desktop entry point: the main routine with the window host.
#include "desktop/app/host_loader.h"
#include "desktop/src/main/startup.h"

int main(int argc, char** argv) { qb::desktop::run_app(argc, argv, &qb::desktop::app::run_host); }
