#include "desktop/open_target.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <future>

#include "core/runtime/runtime.h"
#include "desktop/dispatcher.h"
#include "desktop/shell_commands.h"
#include "fakes.h"
#include "support/temp_dir.h"

namespace kovra_desktop {
namespace {

using commands::Json;
using commands::Reply;

TEST(OpenTarget, OnlyWebLinksOpen) {
  struct Case {
    const char* text;
    const char* opened;  // nullptr: refused
  };
  const Case cases[] = {
      {"https://example.com/a b", "https://example.com/a%20b"},
      {"HTTP://Example.COM", "http://example.com/"},
      {"mailto:help@example.com", nullptr},
      {"file:///etc/passwd", nullptr},
      {"javascript:alert(1)", nullptr},
      {"kovradesktop://v1/import", nullptr},
      {"/usr/bin/xterm", nullptr},
      {"smb://server/share", nullptr},
      {"http://", nullptr},
      {"", nullptr},
      {"https://bank.example@attacker.example/", nullptr},
      {"https://user:secret@example.com/", nullptr},
      {"https://:secret@example.com/", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = open_target::web_url(c.text);
    if (c.opened) {
      ASSERT_TRUE(r.ok()) << r.error().to_string();
      EXPECT_EQ(*r, c.opened);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().code(), kovra_core::ErrorCode::Internal);
    }
  }
}

TEST(OpenTarget, ProgramsOpenTheirFolderMissingPathsAreRefused) {
  kovra_test::TempDir dir;
  const std::string root = dir.path().string();
  kovra_test::write_file(dir / "notes.txt", "hello");
  kovra_test::write_file(dir / "run.sh", "#!/bin/sh\necho hi\n");
  kovra_test::write_file(dir / "tool",
                         "\x7f"
                         "ELF");
  ::chmod((dir / "tool").c_str(), 0755);
  kovra_test::write_file(dir / "app.Desktop", "[Desktop Entry]\n");
  std::filesystem::create_directory(dir / "sub dir");
  // Not executable by their bits, but run by their handlers when opened.
  kovra_test::write_file(dir / "tool.jar", std::string("PK\x03\x04", 4) + "META-INF/");
  kovra_test::write_file(dir / "setup.exe", std::string("MZ\x90\x00\x03\x00", 6));
  kovra_test::write_file(dir / "SETUP.EXE", std::string("MZ\x90\x00\x03\x00", 6));
  kovra_test::write_file(dir / "installer", std::string("MZ\x90\x00\x03\x00", 6) +
                                                "This program cannot be run in DOS mode.");
  kovra_test::write_file(dir / "notes.zip", std::string("PK\x03\x04", 4));

  const std::string folder = open_target::file_uri(root);
  struct Case {
    std::string path;
    std::optional<std::string> uri;
  };
  const Case cases[] = {
      {root + "/notes.txt", folder + "/notes.txt"},
      {root + "/sub dir", folder + "/sub%20dir"},
      {root + "/run.sh", folder},
      {root + "/tool", folder},
      {root + "/app.Desktop", folder},
      {root + "/tool.jar", folder},
      {root + "/setup.exe", folder},
      {root + "/SETUP.EXE", folder},
      {root + "/installer", folder},
      {root + "/notes.zip", folder + "/notes.zip"},
      {root + "/missing", std::nullopt},
      {"notes.txt", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto r = open_target::path_uri(c.path);
    if (c.uri) {
      ASSERT_TRUE(r.ok()) << r.error().to_string();
      EXPECT_EQ(*r, *c.uri);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().code(), kovra_core::ErrorCode::Internal);
    }
  }
  EXPECT_EQ(open_target::file_uri("/a%b/ü#?"), "file:///a%25b/%C3%BC%23%3F");
}

TEST(ShellCommands, OpenCommandsGoThroughTheOpenerOnlyWhenAllowed) {
  kovra_test::CallLog log;
  kovra_test::FakeOpener opener(log);
  resource_links::ResourceLinks links;
  commands::CommandTable table = commands::CommandTable::standard();
  register_shell_commands(table, {nullptr, &links, nullptr, &opener});
  kovra_core::runtime::Runtime rt;
  Dispatcher d(std::move(table), rt);
  auto call = [&](std::string_view name, const char* args) {
    std::optional<Reply> reply;
    EXPECT_TRUE(d.dispatch(name, Json::parse(args), [&](Reply r) { reply = std::move(r); }));
    return *reply;  // immediate commands answer before dispatch returns
  };
  EXPECT_EQ(call("open_url", "{}").kind, Reply::Kind::ArgumentError);
  EXPECT_EQ(call("open_url", R"({"url":"file:///bin/sh"})").kind, Reply::Kind::Failed);
  EXPECT_EQ(call("open_url", R"({"url":"https://example.com"})").to_wire(),
            R"({"ok":true,"value":null})");
  EXPECT_EQ(call("open_path", R"({"path":"/"})").to_wire(), R"({"ok":true,"value":null})");
  opener.refuse_with = "no handler for this";
  EXPECT_EQ(call("open_url", R"({"url":"https://example.com"})").to_wire(),
            R"({"ok":false,"error":{"code":"INTERNAL","message":"no handler for this"}})");
  EXPECT_EQ(log.entries(),
            (std::vector<std::string>{"open https://example.com/", "open file:///"}));

  // The resource-link commands.
  EXPECT_EQ(call("pending_resource_link", "{}").to_wire(), R"({"ok":true,"value":null})");
  ASSERT_TRUE(links.offer("kovradesktop://v1/import?x"));
  EXPECT_EQ(call("dismiss_resource_link", "{}").kind, Reply::Kind::ArgumentError);
  EXPECT_EQ(call("pending_resource_link", "{}").to_wire(),
            R"({"ok":true,"value":{"id":1,"url":"kovradesktop://v1/import?x"}})");
  EXPECT_EQ(call("dismiss_resource_link", R"({"id":1})").to_wire(), R"({"ok":true,"value":null})");
  EXPECT_EQ(links.size(), 0u);
}

}  // namespace
}  // namespace kovra_desktop
