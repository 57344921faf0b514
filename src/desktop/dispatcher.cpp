#include "desktop/dispatcher.h"

#include <spdlog/spdlog.h>

namespace kovra_desktop {

using commands::Args;
using commands::ArgumentError;
using commands::Command;
using commands::Json;
using commands::Mode;
using commands::Reply;
using kovra_core::KovraError;
using kovra_core::error::ErrorCode;

Dispatcher::Dispatcher(commands::CommandTable table, kovra_core::runtime::Runtime& runtime)
    : table_(std::move(table)), runtime_(runtime) {}

Reply Dispatcher::run(const Command& command, const Json& args) {
  if (auto problem = commands::check_arguments(command.name, command.args, args)) {
    return Reply::argument_error(std::move(*problem));
  }
  if (!command.handler) return Reply::failed(commands::not_available(command.name));
  try {
    kovra_core::Result<Json> result = command.handler(Args(command.name, args));
    if (!result) return Reply::failed(result.error());
    return Reply::ok(std::move(*result));
  } catch (const ArgumentError& e) {
    return Reply::argument_error(e.text);
  } catch (const std::exception& e) {
    // A handler must not throw; if one does, the page still gets an answer.
    return Reply::failed(KovraError(ErrorCode::Internal, e.what()));
  }
}

namespace {

void log_reply(const Command& command, const Reply& reply) {
  switch (reply.kind) {
    case Reply::Kind::Ok:
      spdlog::debug("command {} ok", command.name);
      break;
    case Reply::Kind::Failed:
      spdlog::debug("command {} failed: {}", command.name,
                    reply.value.value("code", std::string("?")));
      break;
    default:
      spdlog::debug("command {} refused: {}", command.name, reply.value.dump());
      break;
  }
}

}  // namespace

bool Dispatcher::dispatch(std::string_view name, Json args, ReplyFn reply) {
  const Command* command = table_.find(name);
  if (!command) return false;
  if (command->mode == Mode::Immediate) {
    Reply r = run(*command, args);
    log_reply(*command, r);
    reply(std::move(r));
    return true;
  }
  auto job = [command, args = std::move(args), reply = std::move(reply)]() mutable {
    Reply r = run(*command, args);
    log_reply(*command, r);
    reply(std::move(r));
  };
  if (command->mode == Mode::Blocking) {
    runtime_.run_blocking(std::move(job));
  } else {
    runtime_.spawn(std::move(job));
  }
  return true;
}

}  // namespace kovra_desktop
