#include "core/error.h"

#include <cerrno>
#include <cstring>

namespace kovra_core::error {
namespace {

constexpr std::string_view kDisplayNames[kErrorCodeCount] = {
    "OidcDisabled",
    "IssuerRejected",
    "CaptivePortalSuspected",
    "StateMismatch",
    "TokenExchangeFailed",
    "IdTokenInvalid",
    "SessionRevoked",
    "SessionExpired",
    "RateLimited",
    "NetworkUnreachable",
    "AuthFailed",
    "ScopeReconsentRequired",
    "GroupUnavailable",
    "ApiError",
    "CodexNotInstalled",
    "CodexVersionTooOld",
    "NodeInstallRequired",
    "InstallPermissionRequired",
    "DownloadFailed",
    "ChecksumMismatch",
    "ConfigAmbiguous",
    "ConfigRestoreFailed",
    "DesktopConfigUnavailable",
    "DesktopConfigInvalid",
    "DesktopConfigUnsupported",
    "DesktopConfigChanged",
    "CredentialMissingInConfig",
    "ChatgptTokenLeakRisk",
    "OfficialAuthFallbackRefused",
    "KeyRevokedRemotely",
    "QuotaInsufficient",
    "ApiKeyInvalid",
    "GroupOrModelUnavailable",
    "DiskFull",
    "VaultUnavailable",
    "ProviderNotSet",
    "CodexRunning",
    "OffsetPreconditionFailed",
    "Io",
    "Internal",
};

// The wire name is derived from the display name once, so the two tables can
// never disagree: an underscore before each inner capital, all upper case.
struct WireNames {
  std::string names[kErrorCodeCount];
  WireNames() {
    for (std::size_t i = 0; i < kErrorCodeCount; ++i) {
      std::string out;
      const std::string_view display = kDisplayNames[i];
      for (std::size_t j = 0; j < display.size(); ++j) {
        const char c = display[j];
        if (j > 0 && c >= 'A' && c <= 'Z') out.push_back('_');
        out.push_back(c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c);
      }
      names[i] = std::move(out);
    }
  }
};

const WireNames& wire_names() {
  static const WireNames names;
  return names;
}

std::string os_error_text(int errnum) {
  char buf[256];
  // GNU strerror_r returns a pointer that may or may not be buf.
  const char* text = strerror_r(errnum, buf, sizeof buf);
  return std::string(text) + " (os error " + std::to_string(errnum) + ")";
}

}  // namespace

std::string_view wire_name(ErrorCode code) {
  return wire_names().names[static_cast<std::size_t>(code)];
}

std::string_view display_name(ErrorCode code) {
  return kDisplayNames[static_cast<std::size_t>(code)];
}

std::optional<ErrorCode> code_from_wire_name(std::string_view name) {
  for (std::size_t i = 0; i < kErrorCodeCount; ++i) {
    if (wire_names().names[i] == name) return static_cast<ErrorCode>(i);
  }
  return std::nullopt;
}

KovraError KovraError::io(int errnum) {
  return KovraError(errnum == ENOSPC ? ErrorCode::DiskFull : ErrorCode::Io, os_error_text(errnum));
}

KovraError KovraError::io(const std::error_code& ec) {
  if (ec.category() == std::system_category() || ec.category() == std::generic_category()) {
    return io(ec.value());
  }
  return KovraError(ErrorCode::Io, ec.message());
}

KovraError KovraError::io_message(std::string message) {
  return KovraError(ErrorCode::Io, std::move(message));
}

KovraError KovraError::last_os_error() { return io(errno); }

KovraError KovraError::from_json(const std::exception& e) {
  return KovraError(ErrorCode::Internal, e.what());
}

KovraError KovraError::from_json(std::string message) {
  return KovraError(ErrorCode::Internal, std::move(message));
}

KovraError& KovraError::set(std::string_view key, Json value) {
  // ordered_json's operator[] replaces an existing entry where it stands.
  params_[std::string(key)] = std::move(value);
  return *this;
}

const KovraError::Json* KovraError::param(std::string_view key) const {
  auto it = params_.find(std::string(key));
  return it == params_.end() ? nullptr : &*it;
}

std::string KovraError::to_string() const {
  std::string out(display_name(code_));
  out += ": ";
  out += message_;
  return out;
}

KovraError::Json KovraError::to_json() const {
  Json out = Json::object();
  out["code"] = std::string(wire_name(code_));
  out["message"] = message_;
  if (!params_.empty()) out["params"] = params_;
  return out;
}

std::string KovraError::to_json_text() const {
  // Messages come from outside text too; an invalid UTF-8 sequence is written
  // as U+FFFD rather than failing the whole error report.
  return to_json().dump(-1, ' ', false, Json::error_handler_t::replace);
}

KovraError::Json KovraError::into_invoke_error() const {
  try {
    // The record as the bridge will write it: invalid UTF-8 in the message or
    // a detail becomes U+FFFD, so the page always gets code and message.
    return Json::parse(to_json_text());
  } catch (const std::exception& e) {
    return Json(std::string(e.what()));
  }
}

}  // namespace kovra_core::error
