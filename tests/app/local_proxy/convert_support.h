// Helpers of the conversion tests: fixtures, the refusal, and the
// normalisation of generated identifiers and times.
#pragma once

#include <filesystem>
#include <functional>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <re2/re2.h>

#include "app/local_proxy/convert.h"

namespace kovra_test::local_proxy {

using Json = kovra_app::local_proxy::convert::Json;

inline std::filesystem::path fixture_dir() {
  return std::filesystem::path(KOVRA_FIXTURES_DIR) / "local_proxy";
}

inline std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

inline Json fixture(const std::string& name) { return Json::parse(read_file(fixture_dir() / name)); }

inline Json j(const char* text) { return Json::parse(text); }

// Identifiers made by id() ("msg_1760000000000000_12") and Responses
// creation times vary between runs; goldens hold "msg_ID" and 0.
inline std::string normalise(std::string text) {
  static const RE2 ids(R"(\b(call|chatcmpl|msg|fc|resp)_\d{10,}_\d+)");
  static const RE2 created(R"("created_at": ?\d+)");
  RE2::GlobalReplace(&text, ids, R"(\1_ID)");
  RE2::GlobalReplace(&text, created, R"("created_at":0)");
  return text;
}

// Compares with a golden file; KOVRA_UPDATE_GOLDEN=1 writes it instead.
inline void expect_golden(const std::string& name, const std::string& actual) {
  const auto path = fixture_dir() / "canonical" / name;
  if (std::getenv("KOVRA_UPDATE_GOLDEN") != nullptr) {
    std::ofstream(path, std::ios::binary) << actual;
    return;
  }
  ASSERT_TRUE(std::filesystem::exists(path)) << path;
  EXPECT_EQ(read_file(path), actual) << "golden " << name;
}

// A row of the text converters' tables: a text, and whether the converter
// that reads it as text writes it (else the conversion of its values does).
struct TextRow {
  const char* name;
  std::string text;
  bool taken;
};

// A table row: the format, the input document, and the exact compact text
// expected (after normalise()), or nullptr for the refusal.
struct Case {
  const char* name;
  const char* format;
  const char* input;
  const char* expected;
};

inline void run(const std::vector<Case>& cases,
                const std::function<kovra_core::Result<Json>(const char*, Json)>& f) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = f(c.format, Json::parse(c.input));
    if (c.expected == nullptr) {
      ASSERT_FALSE(result.ok()) << "accepted: " << result->dump();
      EXPECT_EQ(result.error(), kovra_app::local_proxy::convert::refusal());
      continue;
    }
    ASSERT_TRUE(result.ok()) << result.error().message();
    EXPECT_EQ(normalise(result->dump()), c.expected);
  }
}

#define EXPECT_REFUSED(expr)                                                              \
  do {                                                                                    \
    auto kovra_result_ = (expr);                                                          \
    ASSERT_FALSE(kovra_result_.ok()) << #expr;                                            \
    EXPECT_EQ(kovra_result_.error(), kovra_app::local_proxy::convert::refusal()) << #expr; \
  } while (0)

}  // namespace kovra_test::local_proxy
