// The account commands over the real application object, and their absence
// over anything else.
#include "desktop/account_commands.h"

#include <gtest/gtest.h>

#include "desktop/real_app_state.h"
#include "support/temp_dir.h"

namespace {

using kovra_desktop::commands::Args;
using kovra_desktop::commands::CommandTable;
using kovra_desktop::commands::Json;

// Calls the handler directly, without the dispatcher. An unknown name and a command with no
// handler both give the same Internal error, so neither can pass for an answer.
kovra_core::Result<Json> call(const CommandTable& table, std::string_view name, const Json& args) {
  const auto* command = table.find(name);
  if (command == nullptr || !command->handler) {
    return kovra_core::KovraError(kovra_core::ErrorCode::Internal, "no handler");
  }
  return command->handler(Args(name, args));
}

// An AppState that is not a RealAppState, with just enough behind it to be passed to the
// registration.
class NotTheApp final : public kovra_desktop::AppState {
 public:
  kovra_core::Result<Json> snapshot() override { return Json::object(); }
  std::unique_ptr<kovra_desktop::EventSubscription> subscribe() override { return nullptr; }
  std::optional<kovra_desktop::ShellSettings> try_shell_settings() override { return {}; }
};

TEST(AccountCommandsTest, AnswerThroughTheApplicationObject) {
  kovra_test::TempDir dir;
  // Both variables are set before create(), so what it reads from them points into the temporary
  // folder.
  kovra_test::EnvGuard data("KOVRA_DATA_DIR", (dir / "data").string());
  kovra_test::EnvGuard vault("KOVRA_VAULT_FILE", (dir / "vault.json").string());
  auto state = kovra_desktop::RealAppState::create();
  ASSERT_TRUE(state.ok()) << state.error().to_string();
  // The stored session is not JSON, yet the logout below must still succeed and leave the account
  // signed out.
  ASSERT_TRUE((*state)->app()->vault->set("oidc-session", "not json").ok());
  CommandTable table = CommandTable::standard();
  kovra_desktop::register_account_commands(table, *state);
  // Subscribed before the logout, so that the event it raises reaches this subscription and is the
  // first one read.
  auto events = (*state)->subscribe();

  EXPECT_EQ(*call(table, "logout", Json::object()), Json(nullptr));
  EXPECT_FALSE((*state)->app()->signed_in());
  kovra_core::runtime::CancelToken cancel;
  const kovra_desktop::EventItem item = events->next(cancel);
  ASSERT_EQ(item.kind, kovra_desktop::EventItem::Kind::Event);
  EXPECT_EQ(item.event.dump(), R"({"kind":"auth_changed","signed_in":false})");

  // Signed out by now: announcements ask for a login, while the account list is simply empty and
  // cancelling an unknown handle answers null.
  auto announcements = call(table, "get_announcements", Json::object());
  ASSERT_FALSE(announcements.ok());
  EXPECT_EQ(announcements.error().message(), "请先登录账户");
  EXPECT_EQ(*call(table, "list_official_accounts", Json::object()), Json::array());
  EXPECT_EQ(*call(table, "cancel_official_auth", Json{{"handle", "unknown"}}), Json(nullptr));
  auto balance =
      call(table, "query_provider_balance", Json{{"id", "p"}, {"expectedRevision", "r"}});
  ASSERT_FALSE(balance.ok());
  EXPECT_EQ(balance.error().message(), "服务商已移除。");
  // Commands of later work stay unavailable.
  EXPECT_FALSE(table.find("fetch_account")->handler);
}

TEST(AccountCommandsTest, StayUnavailableWithoutTheApplicationObject) {
  CommandTable table = CommandTable::standard();
  kovra_desktop::register_account_commands(table, std::make_shared<NotTheApp>());
  for (const char* name : {"logout", "get_announcements", "start_official_auth"}) {
    // The names stay in the table with an empty handler; find() returning null would break this
    // line.
    EXPECT_FALSE(table.find(name)->handler) << name;
  }
}

}  // namespace
