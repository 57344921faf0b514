// Entry point of the desktop application.
#include "desktop/assets.h"
#include "desktop/startup.h"
#include "platform/secret_service.h"

int main(int argc, char** argv) {
  // The secure store reaches the desktop's Secret Service through this.
  kovra_platform::register_secret_service();
  return kovra_desktop::startup(argc, argv,
                                kovra_desktop::standard_deps(kovra_desktop::assets::embedded()));
}
