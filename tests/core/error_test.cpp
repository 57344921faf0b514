#include "core/error.h"

#include <cerrno>

#include <gtest/gtest.h>

namespace {

using kovra_core::ErrorCode;
using kovra_core::KovraError;
using kovra_core::Result;
namespace error = kovra_core::error;

TEST(ErrorCodeTest, NamesFollowDisplayNames) {
  struct Case {
    ErrorCode code;
    const char* wire;
    const char* display;
  };
  const Case cases[] = {
      {ErrorCode::OidcDisabled, "OIDC_DISABLED", "OidcDisabled"},
      {ErrorCode::CaptivePortalSuspected, "CAPTIVE_PORTAL_SUSPECTED", "CaptivePortalSuspected"},
      {ErrorCode::ChatgptTokenLeakRisk, "CHATGPT_TOKEN_LEAK_RISK", "ChatgptTokenLeakRisk"},
      {ErrorCode::OffsetPreconditionFailed, "OFFSET_PRECONDITION_FAILED",
       "OffsetPreconditionFailed"},
      {ErrorCode::DiskFull, "DISK_FULL", "DiskFull"},
      {ErrorCode::Io, "IO", "Io"},
      {ErrorCode::Internal, "INTERNAL", "Internal"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(error::wire_name(c.code), c.wire);
    EXPECT_EQ(error::display_name(c.code), c.display);
    EXPECT_EQ(error::code_from_wire_name(c.wire), c.code);
  }
  EXPECT_EQ(static_cast<int>(ErrorCode::Internal), 39);
  // Every code has a distinct wire name that maps back to it.
  for (std::size_t i = 0; i < error::kErrorCodeCount; ++i) {
    const auto code = static_cast<ErrorCode>(i);
    EXPECT_EQ(error::code_from_wire_name(error::wire_name(code)), code);
  }
}

TEST(KovraErrorTest, JsonFormLeavesOutEmptyParams) {
  EXPECT_EQ(KovraError(ErrorCode::Io, "x").to_json_text(), R"({"code":"IO","message":"x"})");
}

TEST(KovraErrorTest, WithReplacesInPlaceAndKeepsTypes) {
  KovraError e = KovraError(ErrorCode::ApiError, "m").with("a", 1).with("b", true).with("a", "z");
  EXPECT_EQ(e.to_json_text(), R"({"code":"API_ERROR","message":"m","params":{"a":"z","b":true}})");

  const std::vector<std::string> procs = {"codex", "node"};
  KovraError f = KovraError(ErrorCode::CodexRunning, "r")
                     .with("neg", std::int64_t{-5})
                     .with("big", std::uint64_t{18446744073709551615ULL})
                     .with("port", std::uint16_t{8080})
                     .with("processes", procs)
                     .with("literal", "text");
  EXPECT_EQ(f.params().dump(),
            R"({"neg":-5,"big":18446744073709551615,"port":8080,"processes":["codex","node"],)"
            R"("literal":"text"})");
}

TEST(KovraErrorTest, CopiesAreIndependent) {
  KovraError a(ErrorCode::Io, "x");
  KovraError b = a.with("k", 1);
  EXPECT_TRUE(a.params().empty());
  EXPECT_EQ(b.params().size(), 1u);
}

TEST(KovraErrorTest, IoClassification) {
  struct Case {
    int errnum;
    ErrorCode code;
  };
  for (const Case& c : {Case{ENOSPC, ErrorCode::DiskFull}, Case{EACCES, ErrorCode::Io},
                        Case{ENOENT, ErrorCode::Io}, Case{EDQUOT, ErrorCode::Io}}) {
    const KovraError e = KovraError::io(c.errnum);
    EXPECT_EQ(e.code(), c.code) << c.errnum;
    EXPECT_NE(e.message().find(std::to_string(c.errnum)), std::string::npos) << e.message();
    EXPECT_TRUE(e.params().empty());
    EXPECT_EQ(KovraError::from_io(std::error_code(c.errnum, std::system_category())), e);
  }
  EXPECT_EQ(KovraError::io_message("short write").code(), ErrorCode::Io);
}

TEST(KovraErrorTest, JsonErrorsAreInternal) {
  try {
    const auto parsed = nlohmann::json::parse("{");
    FAIL() << parsed.dump();
  } catch (const nlohmann::json::exception& ex) {
    const KovraError e = KovraError::from_json(ex);
    EXPECT_EQ(e.code(), ErrorCode::Internal);
    EXPECT_EQ(e.message(), ex.what());
  }
}

TEST(KovraErrorTest, TextForm) {
  EXPECT_EQ(KovraError(ErrorCode::Io, "m").to_string(), "Io: m");
  EXPECT_EQ(KovraError(ErrorCode::ConfigAmbiguous, "两个").to_string(), "ConfigAmbiguous: 两个");
}

TEST(KovraErrorTest, InvokeErrorSurvivesInvalidUtf8) {
  const KovraError good(ErrorCode::Io, "x");
  EXPECT_EQ(good.into_invoke_error(), good.to_json());
  // Invalid UTF-8 in the message or a detail still gives the whole record,
  // each bad byte read as U+FFFD.
  const KovraError bad = KovraError(ErrorCode::Io, std::string("bad \xff byte"))
                             .with("path", std::string("/tmp/\xC3("));
  const auto record = bad.into_invoke_error();
  ASSERT_TRUE(record.is_object()) << record.dump();
  EXPECT_EQ(record["code"], "IO");
  EXPECT_EQ(record["message"], "bad \xEF\xBF\xBD byte");
  EXPECT_EQ(record["params"]["path"], "/tmp/\xEF\xBF\xBD(");
  EXPECT_NO_THROW((void)record.dump());
  EXPECT_NE(bad.to_json_text().find("\xEF\xBF\xBD"), std::string::npos);
}

Result<int> half(int v) {
  if (v % 2 != 0) return KovraError(ErrorCode::Internal, "odd");
  return v / 2;
}

Result<int> quarter(int v) {
  const int h = KOVRA_TRY(half(v));
  return KOVRA_TRY(half(h));
}

Result<void> check_even(int v) {
  KOVRA_TRY(half(v));
  return {};
}

TEST(ResultTest, TryPropagates) {
  EXPECT_EQ(quarter(8).value(), 2);
  EXPECT_EQ(quarter(6).error().message(), "odd");
  EXPECT_TRUE(check_even(2).ok());
  EXPECT_FALSE(check_even(3).ok());
}

}  // namespace
