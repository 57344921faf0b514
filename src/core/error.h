// The one error value of the system, and the Result type every fallible
// function returns. Errors never travel as exceptions between modules: code
// that calls a throwing library catches at its own edge and converts here.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

namespace kovra_core::error {

// Declaration order is part of the contract: the numbers are never sent, but
// the table of names below is indexed by them.
enum class ErrorCode : std::uint8_t {
  OidcDisabled,
  IssuerRejected,
  CaptivePortalSuspected,
  StateMismatch,
  TokenExchangeFailed,
  IdTokenInvalid,
  SessionRevoked,
  SessionExpired,
  RateLimited,
  NetworkUnreachable,
  AuthFailed,
  ScopeReconsentRequired,
  GroupUnavailable,
  ApiError,
  CodexNotInstalled,
  CodexVersionTooOld,
  NodeInstallRequired,
  InstallPermissionRequired,
  DownloadFailed,
  ChecksumMismatch,
  ConfigAmbiguous,
  ConfigRestoreFailed,
  DesktopConfigUnavailable,
  DesktopConfigInvalid,
  DesktopConfigUnsupported,
  DesktopConfigChanged,
  CredentialMissingInConfig,
  ChatgptTokenLeakRisk,
  OfficialAuthFallbackRefused,
  KeyRevokedRemotely,
  QuotaInsufficient,
  ApiKeyInvalid,
  GroupOrModelUnavailable,
  DiskFull,
  VaultUnavailable,
  ProviderNotSet,
  CodexRunning,
  OffsetPreconditionFailed,
  Io,
  Internal,
};

inline constexpr std::size_t kErrorCodeCount = 40;

// "CONFIG_AMBIGUOUS": the form used on the wire and in JSON.
std::string_view wire_name(ErrorCode code);
// "ConfigAmbiguous": the form used in the text form of an error.
std::string_view display_name(ErrorCode code);
// Reverse of wire_name, for tests and tools; unknown names give nullopt.
std::optional<ErrorCode> code_from_wire_name(std::string_view name);

class KovraError {
 public:
  using Json = nlohmann::ordered_json;

  KovraError(ErrorCode code, std::string message) : code_(code), message_(std::move(message)) {}

  static KovraError make(ErrorCode code, std::string message) {
    return KovraError(code, std::move(message));
  }

  // Operating-system I/O errors: errno 28 (no space left) is DISK_FULL,
  // everything else IO. The message is the system's description followed by
  // the error number, so a report still names the exact failure.
  static KovraError io(int errnum);
  static KovraError io(const std::error_code& ec);
  // An I/O failure that carries no error number (a short write, say).
  static KovraError io_message(std::string message);
  // io(errno) for the call that just failed.
  static KovraError last_os_error();
  static KovraError from_io(int errnum) { return io(errnum); }
  static KovraError from_io(const std::error_code& ec) { return io(ec); }

  // JSON reading or writing failures are INTERNAL with the reader's text.
  static KovraError from_json(const std::exception& e);
  static KovraError from_json(std::string message);

  // Adds or replaces one detail value; a replaced key keeps its position.
  // Accepts a JSON value, text, integers, booleans and lists of texts.
  template <class V>
  KovraError with(std::string_view key, V&& value) && {
    set(key, to_param(std::forward<V>(value)));
    return std::move(*this);
  }
  template <class V>
  KovraError with(std::string_view key, V&& value) const& {
    KovraError copy = *this;
    copy.set(key, to_param(std::forward<V>(value)));
    return copy;
  }
  KovraError& set(std::string_view key, Json value);

  ErrorCode code() const { return code_; }
  const std::string& message() const { return message_; }
  const Json& params() const { return params_; }
  // nullptr when the key is absent.
  const Json* param(std::string_view key) const;

  // "ConfigAmbiguous: message".
  std::string to_string() const;
  // {"code","message"[,"params"]}; params left out when empty.
  Json to_json() const;
  std::string to_json_text() const;
  // What the command bridge hands to the page for a failed command.
  Json into_invoke_error() const;

  bool operator==(const KovraError& other) const = default;

 private:
  static Json to_param(Json value) { return value; }
  static Json to_param(const char* value) { return Json(std::string(value)); }
  static Json to_param(std::string_view value) { return Json(std::string(value)); }
  static Json to_param(const std::string& value) { return Json(value); }
  static Json to_param(std::string&& value) { return Json(std::move(value)); }
  static Json to_param(const std::vector<std::string>& value) { return Json(value); }
  // Integers and booleans; a template so that a string literal can never
  // pick the bool overload by pointer conversion.
  template <class T>
    requires(std::is_integral_v<T> && !std::is_same_v<T, char>)
  static Json to_param(T value) {
    return Json(value);
  }

  ErrorCode code_;
  std::string message_;
  Json params_ = Json::object();
};

}  // namespace kovra_core::error

namespace kovra_core {

using error::ErrorCode;
using error::KovraError;

// A value or a KovraError.
template <class T>
class [[nodiscard]] Result {
 public:
  using value_type = T;

  Result(const T& value) : v_(std::in_place_index<0>, value) {}
  Result(T&& value) : v_(std::in_place_index<0>, std::move(value)) {}
  Result(KovraError error) : v_(std::in_place_index<1>, std::move(error)) {}
  template <class U>
    requires(std::is_constructible_v<T, U&&> && !std::is_same_v<std::remove_cvref_t<U>, T> &&
             !std::is_same_v<std::remove_cvref_t<U>, KovraError> &&
             !std::is_same_v<std::remove_cvref_t<U>, Result>)
  Result(U&& value) : v_(std::in_place_index<0>, T(std::forward<U>(value))) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

  const KovraError& error() const& { return std::get<1>(v_); }
  KovraError&& error() && { return std::get<1>(std::move(v_)); }

  T value_or(T fallback) const& { return ok() ? value() : std::move(fallback); }

 private:
  std::variant<T, KovraError> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  using value_type = void;

  Result() = default;
  Result(KovraError error) : error_(std::move(error)) {}

  bool ok() const { return !error_.has_value(); }
  explicit operator bool() const { return ok(); }
  void value() const {}
  const KovraError& error() const& { return *error_; }
  KovraError&& error() && { return std::move(*error_); }

 private:
  std::optional<KovraError> error_;
};

inline Result<void> ok() { return {}; }

}  // namespace kovra_core

// Evaluates a Result expression; on failure returns its error from the
// enclosing function, otherwise yields the value.
#define KOVRA_TRY(expr)                               \
  __extension__({                                     \
    auto&& kovra_try_result_ = (expr);                \
    if (!kovra_try_result_.ok())                      \
      return std::move(kovra_try_result_).error();    \
    std::move(kovra_try_result_).value();             \
  })
