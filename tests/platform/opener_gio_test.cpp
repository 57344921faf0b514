/*
 * Opens URIs through GIO on a throwaway desktop, where a shell script registered for https records
 * its argument. TestDesktop redirects the XDG lookups and must exist before the opener is used.
 * The script runs as a separate process, so opened() polls for its file.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "platform/shell.h"
#include "support/temp_dir.h"

namespace kovra_platform {
namespace {

// A desktop where the default handler of https links is a script that
// writes what it was given to a file.
struct TestDesktop {
  // Declared first because the guards build their paths from it; members are initialised in
  // declaration order.
  kovra_test::TempDir dir;
  kovra_test::EnvGuard data{"XDG_DATA_HOME", (dir / "data").string()};
  kovra_test::EnvGuard config{"XDG_CONFIG_HOME", (dir / "config").string()};
  // "none" is never created, so handlers installed on the machine stay out of the lookup.
  kovra_test::EnvGuard data_dirs{"XDG_DATA_DIRS", (dir / "none").string()};
  kovra_test::EnvGuard config_dirs{"XDG_CONFIG_DIRS", (dir / "none").string()};
  kovra_test::EnvGuard desktop{"XDG_CURRENT_DESKTOP", std::nullopt};
  kovra_test::EnvGuard bus{"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent"};

  TestDesktop() {
    std::filesystem::create_directories(dir / "data" / "applications");
    std::filesystem::create_directories(dir / "config");
    // The script writes a temporary name and then renames it, so opened() cannot read a
    // half-written file. The '%s' format keeps percent signs in the URI literal.
    kovra_test::write_file(dir / "record.sh", "#!/bin/sh\nprintf '%s' \"$1\" > \"" +
                                                  (dir / "opened.tmp").string() + "\" && mv \"" +
                                                  (dir / "opened.tmp").string() + "\" \"" +
                                                  (dir / "opened").string() + "\"\n");
    std::filesystem::permissions(dir / "record.sh", std::filesystem::perms::owner_all);
    kovra_test::write_file(
        dir / "data" / "applications" / "recorder.desktop",
        "[Desktop Entry]\nType=Application\nName=Recorder\nExec=" + (dir / "record.sh").string() +
            " %u\nMimeType=x-scheme-handler/https;\n");
    kovra_test::write_file(dir / "config" / "mimeapps.list",
                           "[Default Applications]\nx-scheme-handler/https=recorder.desktop\n");
  }

  std::optional<std::string> opened() {
    // 100 tries 50 ms apart give the handler about five seconds.
    for (int i = 0; i < 100; ++i) {
      if (std::filesystem::exists(dir / "opened")) return kovra_test::read_file(dir / "opened");
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return std::nullopt;
  }
};

TEST(GioOpener, HandsTheUriToTheDefaultHandlerAsOneArgument) {
  TestDesktop desktop;
  auto opener = make_gio_opener();
  // A shell would split this at & and run the $(…) part; decoding would turn %20 into a space.
  const std::string uri = "https://example.com/a?b=1&c=$(touch%20x)";
  ASSERT_TRUE(opener->open_uri(uri).ok());
  EXPECT_EQ(desktop.opened(), uri);
}

TEST(GioOpener, AMissingFileIsAnError) {
  TestDesktop desktop;
  auto opener = make_gio_opener();
  auto r = opener->open_uri("file://" + (desktop.dir / "missing.txt").string());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code(), kovra_core::ErrorCode::Internal);
  EXPECT_FALSE(r.error().message().empty());
}

}  // namespace
}  // namespace kovra_platform
