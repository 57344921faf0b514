// Entry point of the desktop application.
#include "desktop/assets.h"
#include "desktop/startup.h"

int main(int argc, char** argv) {
  return kovra_desktop::startup(argc, argv,
                                kovra_desktop::standard_deps(kovra_desktop::assets::embedded()));
}
