// A small application that updates itself, built twice with two versions
// for the end-to-end update test. It prints "version <v>"; given a feed
// endpoint, a CA file and a public key it checks, downloads, verifies and
// installs the update into its own folder and restarts there with the same
// arguments; a copy that finds itself current prints "current".
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "desktop/updater.h"

namespace up = kovra_desktop::updater;

namespace {

up::Status settle(up::AppUpdates& u, up::Phase from) {
  for (int i = 0; i < 3000; ++i) {
    const up::Status s = u.status();
    if (s.phase != from) return s;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return u.status();
}

}  // namespace

int main(int argc, char** argv) {
  std::printf("version %s\n", KOVRA_PROBE_VERSION);
  std::fflush(stdout);
  if (argc < 4) return 0;

  up::Deps deps;
  deps.current_version = KOVRA_PROBE_VERSION;
  deps.config = [endpoint = std::string(argv[1]), key = std::string(argv[3])] {
    return std::optional<up::UpdaterConfig>(up::UpdaterConfig{key, {endpoint}});
  };
  deps.http.ca_file = argv[2];
  deps.http.use_system_proxy = false;
  deps.arch = "x86_64";
  auto updates = up::AppUpdates::create(std::move(deps));

  (void)updates->start_check(true);
  up::Status s = settle(*updates, up::Phase::Checking);
  if (s.phase == up::Phase::Current) {
    std::printf("current\n");
    return 0;
  }
  if (s.phase != up::Phase::Available) {
    std::printf("check: %s\n", s.to_json().dump().c_str());
    return 2;
  }
  (void)updates->download();
  s = settle(*updates, up::Phase::Downloading);
  if (s.phase != up::Phase::Ready) {
    std::printf("download: %s\n", s.to_json().dump().c_str());
    return 3;
  }
  std::fflush(stdout);
  s = updates->install();  // returns only when the install or the restart failed
  std::printf("install: %s\n", s.to_json().dump().c_str());
  return 4;
}
