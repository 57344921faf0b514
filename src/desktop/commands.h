// The page's commands: the table of every command name with its mode and its
// page arguments, typed argument access, and the reply forms.
//
// Every name is registered from the start. A command whose work is not built
// yet answers kNotAvailable; the module that builds it installs its handler
// with CommandTable::set_handler and nothing else changes.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.h"
#include "core/formats/json.h"

namespace kovra_desktop::commands {

using Json = nlohmann::ordered_json;
using kovra_core::KovraError;
using kovra_core::Result;

// Immediate: answered on the dispatching (main) thread; must stay short.
// Task: run on the task pool. Blocking: run on the blocking pool (file and
// process work that holds a thread for long).
enum class Mode : std::uint8_t { Immediate, Task, Blocking };

enum class ArgKind : std::uint8_t {
  Text,
  Bool,
  I32,
  I64,
  U64,
  TextList,
  Record,  // any JSON value but null (records, tagged enumerations)
  Value,   // any JSON value, null included
};

struct ArgSpec {
  std::string_view key;  // camelCase, as the page sends it
  ArgKind kind;
  bool optional;  // may be absent or null
};

// The answer of a command that is registered but not built yet.
inline constexpr std::string_view kNotAvailableMessage =
    "此功能尚未提供。This feature is not available yet.";
KovraError not_available(std::string_view command);

// A page argument that is missing or of the wrong type. Thrown by Args and
// caught by the dispatcher, which answers with the text; never leaves this
// module.
struct ArgumentError {
  std::string text;
};

// Checks `args` against `specs` in declaration order; the first failure's
// text, or nullopt.
std::optional<std::string> check_arguments(std::string_view command,
                                           const std::vector<ArgSpec>& specs, const Json& args);
// The same, and a page argument given twice is refused.
std::optional<std::string> check_arguments(std::string_view command,
                                           const std::vector<ArgSpec>& specs,
                                           const kovra_core::json::Node& root);

// The refusal text for an argument whose value the decoder refused.
std::string argument_text(std::string_view command, std::string_view key, std::string_view reason);
// A record reader's reason with the offending value left out ("invalid type:
// string \"x\", expected a boolean" gives "invalid type: string, expected a
// boolean"): an argument error never repeats what the page sent, which may
// be a secret.
std::string without_value(std::string_view reason);

// Typed access to a command's page arguments. Getters throw ArgumentError.
// Given the parsed document (`root`), records also refuse repeated fields.
class Args {
 public:
  Args(std::string_view command, const Json& args) : command_(command), args_(args) {}
  Args(std::string_view command, const kovra_core::json::Node& root)
      : command_(command), args_(root.value()), root_(root) {}

  std::string text(std::string_view key) const;
  std::optional<std::string> opt_text(std::string_view key) const;
  bool boolean(std::string_view key) const;
  std::optional<bool> opt_boolean(std::string_view key) const;
  std::int32_t i32(std::string_view key) const;
  std::int64_t i64(std::string_view key) const;
  std::uint64_t u64(std::string_view key) const;
  std::vector<std::string> text_list(std::string_view key) const;
  // The raw value (records are decoded by their own module).
  const Json& value(std::string_view key) const;
  std::string_view command() const { return command_; }

  // A record argument read with its codec: a missing field, a field of the
  // wrong type or (with the document) a repeated field is a refusal.
  template <class T>
  T record(std::string_view key) const {
    std::optional<T> v = opt_record<T>(key);
    if (!v) fail(key, "");
    return std::move(*v);
  }
  template <class T>
  std::optional<T> opt_record(std::string_view key) const {
    const Json* v = find(key);
    if (!v) return std::nullopt;
    const kovra_core::json::Node node = root_ ? root_->child(*v) : kovra_core::json::Node(*v);
    kovra_core::Result<T> read = kovra_core::json::read<T>(node);
    if (!read.ok()) {
      throw ArgumentError{argument_text(command_, key, without_value(read.error().message()))};
    }
    return std::move(*read);
  }

 private:
  const Json* find(std::string_view key) const;
  [[noreturn]] void fail(std::string_view key, std::string_view what) const;

  std::string_view command_;
  const Json& args_;
  std::optional<kovra_core::json::Node> root_;
};

using Handler = std::function<Result<Json>(const Args&)>;

struct Command {
  std::string_view name;
  Mode mode;
  std::vector<ArgSpec> args;
  Handler handler;  // empty: not available yet
};

class CommandTable {
 public:
  // Every command of the application, each answering kNotAvailable.
  static CommandTable standard();

  // nullptr for a name that is not registered (exact, case-sensitive).
  const Command* find(std::string_view name) const;
  // Installs the body of a registered command; false for an unknown name.
  bool set_handler(std::string_view name, Handler handler);
  const std::vector<Command>& all() const { return commands_; }

 private:
  std::vector<Command> commands_;  // registration order
  std::unordered_map<std::string_view, std::size_t> index_;
};

// How a call ended, and its wire form for the page's bridge:
// {"ok":true,"value":…} or {"ok":false,"error":record-or-text}.
struct Reply {
  enum class Kind : std::uint8_t { Ok, Failed, ArgumentError, NotFound };
  Kind kind = Kind::Ok;
  Json value;  // result, error record, or text

  static Reply ok(Json value) { return {Kind::Ok, std::move(value)}; }
  static Reply failed(const KovraError& error) { return {Kind::Failed, error.to_json()}; }
  static Reply argument_error(std::string text) {
    return {Kind::ArgumentError, Json(std::move(text))};
  }
  static Reply not_found(std::string_view command);

  // Serialising a result can fail (text that is not UTF-8); the reply then
  // carries the failure's text.
  std::string to_wire() const;
};

}  // namespace kovra_desktop::commands
