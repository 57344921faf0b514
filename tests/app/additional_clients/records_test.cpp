/*
 * Feeds JSON text to the request reader in its object and array forms, then writes a result and
 * compares the exact text.
 */
#include "app/additional_clients/records.h"

#include <gtest/gtest.h>

namespace kovra_app::additional_clients {
namespace {

namespace json = kovra_core::json;

TEST(ConfigureRecords, RequestReaderCases) {
  auto full = json::read_text<ConfigureRequest>(
      R"({"tool":"gemini","model":null,"relay_line_id":"l2","extra":[1],)"
      R"("credential_ref":{"source":"s","issuer":"i","subject":"u"}})");
  ASSERT_TRUE(full.ok()) << full.error().to_string();
  EXPECT_EQ(full->tool, "gemini");
  EXPECT_EQ(full->model, std::nullopt);
  EXPECT_EQ(full->relay_line_id, "l2");
  ASSERT_TRUE(full->credential_ref.has_value());
  EXPECT_EQ(full->credential_ref->subject, "u");

  // In the array form values are matched by position: index 1 is the tool and index 3 the model,
  // and null leaves an optional place unset.
  auto array = json::read_text<ConfigureRequest>(R"([null,"workbuddy",null,"gpt-4o",null])");
  ASSERT_TRUE(array.ok()) << array.error().to_string();
  EXPECT_EQ(array->tool, "workbuddy");
  EXPECT_EQ(array->model, "gpt-4o");

  // Each text must fail as a whole: no tool, a repeated key, a wrong type for a field, or an array
  // whose only entry is null.
  for (const char* bad : {R"({"model":"m"})", R"({"tool":"gemini","tool":"gemini"})",
                          R"({"tool":1})", R"({"tool":"gemini","model":5})",
                          R"({"tool":"gemini","relay_line_id":[]})", R"([null])"}) {
    EXPECT_FALSE(json::read_text<ConfigureRequest>(bad).ok()) << bad;
  }
}

TEST(ConfigureRecords, ResultKeyOrder) {
  ConfigureResult r{"gemini", "gemini-2.5-pro", "https://relay.example", "done"};
  EXPECT_EQ(json::write(r).dump(),
            R"({"tool":"gemini","model":"gemini-2.5-pro","relay_base_url":"https://relay.example","message":"done"})");
}

}  // namespace
}  // namespace kovra_app::additional_clients
