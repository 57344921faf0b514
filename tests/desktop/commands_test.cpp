/*
 * Takes page commands by name from lookup to reply. The standard table supplies names and modes
 * but no handlers, so a test sets those it needs before it moves the table into a Dispatcher,
 * together with the fixture's runtime. Dispatch returns false for an unknown name; otherwise it
 * checks the arguments, runs the handler on the calling thread or on the runtime's pool, by mode,
 * and hands a Reply to the callback. Results, returned errors and escaped exceptions arrive that
 * way, and to_wire turns the Reply into JSON. Shutting the runtime down cancels a request still
 * under way.
 */
#include "desktop/commands.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <set>
#include <thread>

#include "api/client.h"
#include "core/runtime/runtime.h"
#include "desktop/dispatcher.h"
#include "support/http_server.h"

namespace kovra_desktop {
namespace {

using commands::CommandTable;
using commands::Json;
using commands::Mode;
using commands::Reply;

TEST(CommandTable, HoldsEveryCommandOnceWithItsMode) {
  const CommandTable table = CommandTable::standard();
  ASSERT_EQ(table.all().size(), 156u);
  std::set<std::string_view> names;
  std::set<std::string_view> immediate;
  for (const auto& c : table.all()) {
    EXPECT_TRUE(names.insert(c.name).second) << c.name;
    // Both bounds are inclusive, so a name of 4 or 30 characters fails, as does one with a digit,
    // a capital or a hyphen.
    EXPECT_GE(c.name.size(), 5u) << c.name;
    EXPECT_LE(c.name.size(), 29u) << c.name;
    for (char ch : c.name) EXPECT_TRUE((ch >= 'a' && ch <= 'z') || ch == '_') << c.name;
    if (c.mode == Mode::Immediate) immediate.insert(c.name);
    EXPECT_FALSE(c.handler) << c.name << " must start as not available";
  }
  // Compared as a whole set, so a command that gains or loses the Immediate mode fails here,
  // whichever it is.
  EXPECT_EQ(immediate, (std::set<std::string_view>{"open_url", "open_path", "test_notification",
                                                   "dismiss_resource_link", "pending_resource_link",
                                                   "download_app_update", "check_app_update",
                                                   "get_app_update_status"}));
  EXPECT_EQ(table.find("install_app_update")->mode, Mode::Task);
  EXPECT_EQ(table.all().front().name, "open_url");
  EXPECT_EQ(table.all().back().name, "upload_resource_remote");
}

// A runtime of our own per test, so that no test leaves the process-wide
// one shut down.
struct DispatchTest : ::testing::Test {
  kovra_core::runtime::Runtime runtime;
  // Turns the callback into a blocking call, whichever thread answers. Use it with names the table
  // holds: an unknown one gets no reply, and get() would wait without end.
  Reply call(Dispatcher& d, std::string_view name, Json args) {
    std::promise<Reply> done;
    EXPECT_TRUE(d.dispatch(name, std::move(args), [&](Reply r) { done.set_value(std::move(r)); }));
    return done.get_future().get();
  }
};

TEST_F(DispatchTest, NamesMatchExactlyAndCaseSensitively) {
  Dispatcher d(CommandTable::standard(), runtime);
  bool replied = false;
  EXPECT_FALSE(d.dispatch("Open_url", Json::object({{"url", "https://a.example"}}),
                          [&](Reply) { replied = true; }));
  EXPECT_FALSE(d.dispatch("open_url ", Json::object(), [&](Reply) { replied = true; }));
  EXPECT_FALSE(replied);
  // The callback gets nothing for an unknown name. This reply is made separately, and its error is
  // a plain string, not a record with a code.
  EXPECT_EQ(Reply::not_found("Open_url").to_wire(),
            R"({"ok":false,"error":"command Open_url not found"})");
}

TEST_F(DispatchTest, ArgumentsAreCheckedInDeclarationOrderBeforeTheHandler) {
  struct Case {
    const char* command;
    const char* args;
    const char* refused_key;  // nullptr: the arguments pass
  };
  // The limits follow the integer type: an id may be 18446744073709551615 (2^64 - 1) but not -1, a
  // keyId of 9223372036854775808 (2^63) is too large, and so are 2147483648 minutes (2^31), while
  // -480 passes. A patch may be null but must be there; refresh_desktop_config accepts force as
  // null or missing. With period missing and the offset "x", period is the key named, as it is
  // checked first. An array in place of the object is refused under the command's key.
  const Case cases[] = {
      {"dismiss_resource_link", "{}", "id"},
      {"dismiss_resource_link", R"({"id":-1})", "id"},
      {"dismiss_resource_link", R"({"id":1.5})", "id"},
      {"dismiss_resource_link", R"({"id":"1"})", "id"},
      {"dismiss_resource_link", R"({"id":18446744073709551615})", nullptr},
      {"check_app_update", "{}", "force"},
      {"check_app_update", R"({"force":null})", "force"},
      {"check_app_update", R"({"force":false})", nullptr},
      {"refresh_desktop_config", "{}", nullptr},
      {"refresh_desktop_config", R"({"force":null})", nullptr},
      {"refresh_desktop_config", R"({"force":"yes"})", "force"},
      {"fetch_account_analytics", R"({"period":"7d","timezoneOffsetMinutes":2147483648})",
       "timezoneOffsetMinutes"},
      {"fetch_account_analytics", R"({"period":"7d","timezoneOffsetMinutes":-480})", nullptr},
      {"fetch_account_analytics", R"({"timezoneOffsetMinutes":"x"})", "period"},
      {"acknowledge_announcements", R"({"scope":"s","ids":["a",1]})", "ids"},
      {"update_settings", R"({"patch":null})", nullptr},
      {"update_settings", "{}", "patch"},
      {"create_user_key", R"({"req":null})", "req"},
      {"get_user_key", R"({"key_id":1})", "keyId"},
      {"get_user_key", R"({"keyId":9223372036854775808})", "keyId"},
      {"open_url", "[]", "url"},
  };
  // No handler is set, so arguments that pass end in the reply for a command not yet available.
  Dispatcher d(CommandTable::standard(), runtime);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " " + c.args);
    const Reply r = call(d, c.command, Json::parse(c.args));
    if (c.refused_key) {
      ASSERT_EQ(r.kind, Reply::Kind::ArgumentError);
      const std::string text = r.value.get<std::string>();
      // The key is searched for with its backquotes, so that "id" is not found inside another
      // word.
      EXPECT_NE(text.find("`" + std::string(c.refused_key) + "`"), std::string::npos) << text;
      EXPECT_NE(text.find(c.command), std::string::npos) << text;
    } else {
      // Reaches the (not yet built) handler.
      ASSERT_EQ(r.kind, Reply::Kind::Failed) << r.value.dump();
      EXPECT_EQ(
          r.value,
          Json::parse(
              R"({"code":"INTERNAL","message":"此功能尚未提供。This feature is not available yet.","params":{"command":")" +
              std::string(c.command) + R"("}})"));
    }
  }
}

TEST_F(DispatchTest, ImmediateCommandsAnswerOnTheDispatchingThreadTasksOnThePool) {
  CommandTable table = CommandTable::standard();
  std::thread::id immediate_thread, task_thread;
  table.set_handler("pending_resource_link",
                    [&](const commands::Args&) -> kovra_core::Result<Json> {
                      immediate_thread = std::this_thread::get_id();
                      return Json(nullptr);
                    });
  table.set_handler("get_snapshot", [&](const commands::Args&) -> kovra_core::Result<Json> {
    task_thread = std::this_thread::get_id();
    return Json::object({{"version", "x"}});
  });
  Dispatcher d(std::move(table), runtime);
  bool answered_before_return = false;
  // The callback sets a plain flag without a lock, which works because an immediate command
  // answers on this thread before dispatch returns.
  ASSERT_TRUE(d.dispatch("pending_resource_link", Json::object(), [&](Reply r) {
    answered_before_return = true;
    EXPECT_EQ(r.to_wire(), R"({"ok":true,"value":null})");
  }));
  EXPECT_TRUE(answered_before_return);
  EXPECT_EQ(immediate_thread, std::this_thread::get_id());

  const Reply r = call(d, "get_snapshot", Json::object());
  EXPECT_EQ(r.to_wire(), R"({"ok":true,"value":{"version":"x"}})");
  EXPECT_NE(task_thread, std::this_thread::get_id());
}

TEST_F(DispatchTest, TwoTasksStartedTogetherBothAnswerInTheOrderTheyFinish) {
  CommandTable table = CommandTable::standard();
  std::promise<void> release_first;
  std::shared_future<void> first_may_finish = release_first.get_future().share();
  table.set_handler("list_keys",
                    [first_may_finish](const commands::Args&) -> kovra_core::Result<Json> {
                      // Holds one worker until the other command has answered. On a runtime that
                      // ran one task at a time this would wait without end, so finishing at all
                      // shows that two run together.
                      first_may_finish.wait();
                      return Json("first");
                    });
  table.set_handler("fetch_models", [](const commands::Args&) -> kovra_core::Result<Json> {
    return Json("second");
  });
  Dispatcher d(std::move(table), runtime);
  std::mutex m;
  std::vector<std::string> order;
  std::promise<void> both;
  // Runs on whichever thread finishes a task, so the list is changed and counted under the lock,
  // and the copy in count is what the steps after it use.
  auto record = [&](Reply r) {
    std::size_t count;
    {
      std::lock_guard lock(m);
      order.push_back(r.value.get<std::string>());
      count = order.size();
    }
    // Outside the lock: once `both` is set the test's locals go away.
    if (count == 1) release_first.set_value();
    if (count == 2) both.set_value();
  };
  ASSERT_TRUE(d.dispatch("list_keys", Json::object(), record));
  ASSERT_TRUE(d.dispatch("fetch_models", Json::object(), record));
  both.get_future().wait();
  EXPECT_EQ(order, (std::vector<std::string>{"second", "first"}));
}

TEST_F(DispatchTest, HandlerFailuresBecomeErrorRecords) {
  CommandTable table = CommandTable::standard();
  table.set_handler("logout", [](const commands::Args&) -> kovra_core::Result<Json> {
    return kovra_core::KovraError(kovra_core::ErrorCode::RateLimited, "slow down")
        .with("retry_after_seconds", 5);
  });
  table.set_handler("list_keys", [](const commands::Args&) -> kovra_core::Result<Json> {
    throw std::runtime_error("escaped");
  });
  table.set_handler("fetch_models", [](const commands::Args&) -> kovra_core::Result<Json> {
    return Json(std::string("\xff\xfe"));  // not UTF-8: cannot be encoded
  });
  Dispatcher d(std::move(table), runtime);
  EXPECT_EQ(
      call(d, "logout", Json::object()).to_wire(),
      R"({"ok":false,"error":{"code":"RATE_LIMITED","message":"slow down","params":{"retry_after_seconds":5}}})");
  EXPECT_EQ(call(d, "list_keys", Json::object()).value,
            Json::parse(R"({"code":"INTERNAL","message":"escaped"})"));
  // The handler itself succeeded, so the failure appears when the reply is encoded: to_wire still
  // yields valid JSON, with ok false and a plain string as the error.
  const Json wire = Json::parse(call(d, "fetch_models", Json::object()).to_wire());
  EXPECT_FALSE(wire["ok"].get<bool>());
  EXPECT_TRUE(wire["error"].is_string());
}

// A command's request to the platform ends with its task: quitting (which
// shuts the runtime down) does not wait for a platform that never answers.
TEST_F(DispatchTest, QuittingEndsACommandsPlatformRequestAtOnce) {
  kovra_test::HttpServer server;
  std::promise<void> arrived;
  server.on("GET", "/api/app-account/quota", [&](const kovra_test::HttpRequest&) {
    arrived.set_value();
    kovra_test::HttpReply never;
    never.delay = std::chrono::minutes(5);
    return never;
  });
  kovra_api::client::ApiClientOptions options;
  options.http.use_system_proxy = false;
  // Long enough that only a cancellation can end the request before it.
  options.http.timeout = std::chrono::seconds(20);
  const auto client =
      kovra_api::client::ApiClient::create(server.url(""), server.url(""), options).value();

  CommandTable table = CommandTable::standard();
  table.set_handler("get_snapshot", [&](const commands::Args&) -> kovra_core::Result<Json> {
    auto quota = client.quota("token");
    if (!quota.ok()) return std::move(quota).error();
    return Json(quota->quota);
  });
  Dispatcher d(std::move(table), runtime);
  std::promise<Reply> done;
  ASSERT_TRUE(d.dispatch("get_snapshot", Json::object(),
                         [&](Reply r) { done.set_value(std::move(r)); }));
  // Without this wait the shutdown could come before the request was sent, and the test would not
  // show a request being broken off.
  arrived.get_future().wait();
  runtime.shutdown();
  const Reply r = done.get_future().get();
  ASSERT_EQ(r.kind, Reply::Kind::Failed) << r.to_wire();
  // The reply still arrives after the shutdown, and its reason tells a cancellation from the
  // 20-second timeout without measuring time.
  EXPECT_EQ(r.value["params"]["http_failure"], "cancelled") << r.to_wire();
}

TEST(CommandTable, SetHandlerRefusesUnknownNames) {
  CommandTable table = CommandTable::standard();
  // An unknown name is reported by the result, not by an exception, so a caller has to look at it
  // to notice a mistyped name.
  EXPECT_FALSE(table.set_handler("no_such_command", [](const commands::Args&) { return Json(); }));
  EXPECT_TRUE(table.set_handler("logout", [](const commands::Args&) { return Json(); }));
  EXPECT_TRUE(static_cast<bool>(table.find("logout")->handler));
}

}  // namespace
}  // namespace kovra_desktop
