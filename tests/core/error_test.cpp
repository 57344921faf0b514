/*
 * Checks the error codes, the error record built on them, and the result type that carries it
 * between functions. The code table ties every enum value to its number and its two names, and the
 * record tests follow details from being attached to being written as JSON or text. Conversions
 * from system errors, JSON exceptions and invalid UTF-8 are covered as well. The small functions
 * near the end exist only to exercise KOVRA_TRY, which hands an error on to the caller.
 */
#include "core/error.h"

#include <cctype>
#include <cerrno>
#include <iterator>
#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace {

using kovra_core::ErrorCode;
using kovra_core::KovraError;
using kovra_core::Result;
namespace error = kovra_core::error;

// The whole table, in declaration order: the wire names are what the page
// and stored records hold.
TEST(ErrorCodeTest, EveryCodeWithItsNumberAndBothNames) {
  struct Case {
    ErrorCode code;
    const char* wire;
    const char* display;
  };
  const Case cases[] = {
      {ErrorCode::OidcDisabled, "OIDC_DISABLED", "OidcDisabled"},
      {ErrorCode::IssuerRejected, "ISSUER_REJECTED", "IssuerRejected"},
      {ErrorCode::CaptivePortalSuspected, "CAPTIVE_PORTAL_SUSPECTED", "CaptivePortalSuspected"},
      {ErrorCode::StateMismatch, "STATE_MISMATCH", "StateMismatch"},
      {ErrorCode::TokenExchangeFailed, "TOKEN_EXCHANGE_FAILED", "TokenExchangeFailed"},
      {ErrorCode::IdTokenInvalid, "ID_TOKEN_INVALID", "IdTokenInvalid"},
      {ErrorCode::SessionRevoked, "SESSION_REVOKED", "SessionRevoked"},
      {ErrorCode::SessionExpired, "SESSION_EXPIRED", "SessionExpired"},
      {ErrorCode::RateLimited, "RATE_LIMITED", "RateLimited"},
      {ErrorCode::NetworkUnreachable, "NETWORK_UNREACHABLE", "NetworkUnreachable"},
      {ErrorCode::AuthFailed, "AUTH_FAILED", "AuthFailed"},
      {ErrorCode::ScopeReconsentRequired, "SCOPE_RECONSENT_REQUIRED", "ScopeReconsentRequired"},
      {ErrorCode::GroupUnavailable, "GROUP_UNAVAILABLE", "GroupUnavailable"},
      {ErrorCode::ApiError, "API_ERROR", "ApiError"},
      {ErrorCode::CodexNotInstalled, "CODEX_NOT_INSTALLED", "CodexNotInstalled"},
      {ErrorCode::CodexVersionTooOld, "CODEX_VERSION_TOO_OLD", "CodexVersionTooOld"},
      {ErrorCode::NodeInstallRequired, "NODE_INSTALL_REQUIRED", "NodeInstallRequired"},
      {ErrorCode::InstallPermissionRequired, "INSTALL_PERMISSION_REQUIRED", "InstallPermissionRequired"},
      {ErrorCode::DownloadFailed, "DOWNLOAD_FAILED", "DownloadFailed"},
      {ErrorCode::ChecksumMismatch, "CHECKSUM_MISMATCH", "ChecksumMismatch"},
      {ErrorCode::ConfigAmbiguous, "CONFIG_AMBIGUOUS", "ConfigAmbiguous"},
      {ErrorCode::ConfigRestoreFailed, "CONFIG_RESTORE_FAILED", "ConfigRestoreFailed"},
      {ErrorCode::DesktopConfigUnavailable, "DESKTOP_CONFIG_UNAVAILABLE", "DesktopConfigUnavailable"},
      {ErrorCode::DesktopConfigInvalid, "DESKTOP_CONFIG_INVALID", "DesktopConfigInvalid"},
      {ErrorCode::DesktopConfigUnsupported, "DESKTOP_CONFIG_UNSUPPORTED", "DesktopConfigUnsupported"},
      {ErrorCode::DesktopConfigChanged, "DESKTOP_CONFIG_CHANGED", "DesktopConfigChanged"},
      {ErrorCode::CredentialMissingInConfig, "CREDENTIAL_MISSING_IN_CONFIG", "CredentialMissingInConfig"},
      {ErrorCode::ChatgptTokenLeakRisk, "CHATGPT_TOKEN_LEAK_RISK", "ChatgptTokenLeakRisk"},
      {ErrorCode::OfficialAuthFallbackRefused, "OFFICIAL_AUTH_FALLBACK_REFUSED", "OfficialAuthFallbackRefused"},
      {ErrorCode::KeyRevokedRemotely, "KEY_REVOKED_REMOTELY", "KeyRevokedRemotely"},
      {ErrorCode::QuotaInsufficient, "QUOTA_INSUFFICIENT", "QuotaInsufficient"},
      {ErrorCode::ApiKeyInvalid, "API_KEY_INVALID", "ApiKeyInvalid"},
      {ErrorCode::GroupOrModelUnavailable, "GROUP_OR_MODEL_UNAVAILABLE", "GroupOrModelUnavailable"},
      {ErrorCode::DiskFull, "DISK_FULL", "DiskFull"},
      {ErrorCode::VaultUnavailable, "VAULT_UNAVAILABLE", "VaultUnavailable"},
      {ErrorCode::ProviderNotSet, "PROVIDER_NOT_SET", "ProviderNotSet"},
      {ErrorCode::CodexRunning, "CODEX_RUNNING", "CodexRunning"},
      {ErrorCode::OffsetPreconditionFailed, "OFFSET_PRECONDITION_FAILED", "OffsetPreconditionFailed"},
      {ErrorCode::Io, "IO", "Io"},
      {ErrorCode::Internal, "INTERNAL", "Internal"},
  };
  // Adding a code without a row here stops the build. Together with the number check below, this
  // keeps the table complete and free of repeats.
  static_assert(std::size(cases) == error::kErrorCodeCount);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.wire);
    // Rows stand in enum order counted from 0, so OidcDisabled is 0 and IssuerRejected is 1. A
    // code inserted in the middle needs its row at the same place.
    EXPECT_EQ(static_cast<std::size_t>(c.code), i);
    EXPECT_EQ(error::wire_name(c.code), c.wire);
    EXPECT_EQ(error::display_name(c.code), c.display);
    EXPECT_EQ(error::code_from_wire_name(c.wire), c.code);
    // The wire name is the display name with "_" before each inner capital.
    std::string derived;
    for (const char* p = c.display; *p != '\0'; ++p) {
      // The cast is needed because the character functions are undefined for negative values,
      // which a plain char can hold.
      if (p != c.display && std::isupper(static_cast<unsigned char>(*p))) derived += '_';
      derived += static_cast<char>(std::toupper(static_cast<unsigned char>(*p)));
    }
    EXPECT_EQ(derived, c.wire);
  }
  // The lookup is exact: neither lower case, a display name such as "Io", nor a trailing
  // underscore is accepted.
  for (const char* unknown : {"", "io", "Io", "CONFIG AMBIGUOUS", "INTERNAL_", "UNKNOWN"}) {
    EXPECT_EQ(error::code_from_wire_name(unknown), std::nullopt) << unknown;
  }
}

TEST(KovraErrorTest, JsonFormLeavesOutEmptyParams) {
  EXPECT_EQ(KovraError(ErrorCode::Io, "x").to_json_text(), R"({"code":"IO","message":"x"})");
}

TEST(KovraErrorTest, WithReplacesInPlaceAndKeepsTypes) {
  // Setting "a" again changes its value and even its type, from number to string, but it keeps its
  // place before "b".
  KovraError e = KovraError(ErrorCode::ApiError, "m").with("a", 1).with("b", true).with("a", "z");
  EXPECT_EQ(e.to_json_text(), R"({"code":"API_ERROR","message":"m","params":{"a":"z","b":true}})");

  const std::vector<std::string> procs = {"codex", "node"};
  // Each value has a type that could easily be converted wrongly. The big number is the largest
  // unsigned 64-bit value and would turn into -1 if it passed through a signed one, and a string
  // literal is a pointer that C++ would also accept as a bool.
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
  // Called on a named object, with returns a changed copy, so a shared base error can be extended
  // in several ways.
  KovraError b = a.with("k", 1);
  EXPECT_TRUE(a.params().empty());
  EXPECT_EQ(b.params().size(), 1u);
}

TEST(KovraErrorTest, IoClassification) {
  struct Case {
    int errnum;
    ErrorCode code;
  };
  // Only ENOSPC counts as a full disk; an exceeded quota, EDQUOT, stays a plain Io error.
  for (const Case& c : {Case{ENOSPC, ErrorCode::DiskFull}, Case{EACCES, ErrorCode::Io},
                        Case{ENOENT, ErrorCode::Io}, Case{EDQUOT, ErrorCode::Io}}) {
    const KovraError e = KovraError::io(c.errnum);
    EXPECT_EQ(e.code(), c.code) << c.errnum;
    // The number must appear in the message, because the details are empty and hold no other trace
    // of it.
    EXPECT_NE(e.message().find(std::to_string(c.errnum)), std::string::npos) << e.message();
    EXPECT_TRUE(e.params().empty());
    // Both ways in must agree for the same number. The system category is what marks that number
    // as an errno value.
    EXPECT_EQ(KovraError::from_io(std::error_code(c.errnum, std::system_category())), e);
  }
  EXPECT_EQ(KovraError::io_message("short write").code(), ErrorCode::Io);
}

TEST(KovraErrorTest, JsonErrorsAreInternal) {
  try {
    const auto parsed = nlohmann::json::parse("{");
    // Reached only if the broken text is accepted; without this line the test would then pass
    // without checking anything.
    FAIL() << parsed.dump();
  } catch (const nlohmann::json::exception& ex) {
    const KovraError e = KovraError::from_json(ex);
    EXPECT_EQ(e.code(), ErrorCode::Internal);
    EXPECT_EQ(e.message(), ex.what());
  }
}

TEST(KovraErrorTest, TextForm) {
  // The text form uses the display name, whereas JSON uses the wire name "IO".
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
  // C3 announces a second byte, but "(" cannot be one. Only the C3 is replaced and the bracket
  // survives.
  EXPECT_EQ(record["params"]["path"], "/tmp/\xEF\xBF\xBD(");
  // nlohmann's dump throws by default on invalid UTF-8, so this shows that the strings were
  // already repaired inside the record.
  EXPECT_NO_THROW((void)record.dump());
  EXPECT_NE(bad.to_json_text().find("\xEF\xBF\xBD"), std::string::npos);
}

// Both returns convert implicitly to the result type: an odd number becomes an error, an even one
// its half.
Result<int> half(int v) {
  if (v % 2 != 0) return KovraError(ErrorCode::Internal, "odd");
  return v / 2;
}

Result<int> quarter(int v) {
  // KOVRA_TRY gives the value on success; on an error it leaves this function at once with that
  // error, so the second halving does not run.
  const int h = KOVRA_TRY(half(v));
  return KOVRA_TRY(half(h));
}

Result<void> check_even(int v) {
  // The value is dropped here, but an error still ends the function, even though the two result
  // types differ.
  KOVRA_TRY(half(v));
  return {};
}

TEST(ResultTest, TryPropagates) {
  // 8 goes to 4 and then 2. 6 passes the first halving as 3 and fails in the second, so both uses
  // of the macro are tested.
  EXPECT_EQ(quarter(8).value(), 2);
  EXPECT_EQ(quarter(6).error().message(), "odd");
  EXPECT_TRUE(check_even(2).ok());
  EXPECT_FALSE(check_even(3).ok());
}

}  // namespace
