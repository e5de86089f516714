// QuillBeam desktop entry point: the main routine with the window host.
#include "desktop/src/host/gtk/run_host.h"
#include "desktop/src/main/startup.h"

int main(int argc, char** argv) { qb::desktop::run_app(argc, argv, &qb::desktop::host::run_host); }
