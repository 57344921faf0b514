// Entry point of the application. The desktop shell is not built yet; until
// it is, this prints what the build holds and where the application keeps
// its files, so that `make run` shows something true.
#include <cstdio>

#include "platform/secret_service.h"

int main() {
  // The secure store reaches the desktop's Secret Service through this.
  kovra_platform::register_secret_service();
  std::printf("Kovra Desktop %s\n", KOVRA_VERSION);
  std::printf(
      "The window, tray and page are not built yet. This build has the foundation\n"
      "library (errors, JSON records, digests, encodings) and its tests: run `make test`.\n");
  return 0;
}
