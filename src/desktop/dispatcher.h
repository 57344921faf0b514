// Dispatch of one page command: find the name, run the handler in its mode,
// and answer exactly once.
#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "core/runtime/runtime.h"
#include "desktop/commands.h"

namespace kovra_desktop {

class Dispatcher {
 public:
  using ReplyFn = std::function<void(commands::Reply)>;

  Dispatcher(commands::CommandTable table, kovra_core::runtime::Runtime& runtime);

  // False when no command has this exact name; `reply` is then not called
  // (the bridge answers with its own not-found error). Otherwise `reply` is
  // called exactly once: before returning for immediate commands, later from
  // the pool for the others.
  bool dispatch(std::string_view name, commands::Json args, ReplyFn reply);
  // The same with the arguments as the page sent them (JSON text), so that
  // a repeated field is refused; text that is not one JSON document is a
  // refusal too.
  bool dispatch_text(std::string_view name, std::string args_text, ReplyFn reply);

  // Checks the arguments and runs the handler on the calling thread. A
  // handler that throws answers INTERNAL with the fault's text, and is logged.
  static commands::Reply run(const commands::Command& command, const commands::Json& args);
  static commands::Reply run(const commands::Command& command, const kovra_core::json::Doc& args);

  const commands::CommandTable& table() const { return table_; }

 private:
  template <class Arguments>
  void start(const commands::Command& command, Arguments args, ReplyFn reply);

  commands::CommandTable table_;
  kovra_core::runtime::Runtime& runtime_;
};

}  // namespace kovra_desktop
