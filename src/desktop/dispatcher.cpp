/*
 * Runs page commands by name and hands the outcome to a reply callback. Arguments are checked
 * against the command's specs first; then the handler runs, and its result, error or exception
 * becomes a Reply. The command's mode decides whether this happens on the calling thread, the task
 * pool or the blocking pool. Jobs point into the command table, so the dispatcher must outlive the
 * jobs it has started.
 */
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

namespace {

// A body that breaks down still answers: the page's call must settle.
Reply internal_fault(const Command& command, std::string_view what) {
  spdlog::error("command {} broke down: {}", command.name, what);
  return Reply::failed(KovraError(ErrorCode::Internal, std::string(what)));
}

// Turns each way a handler can end into a Reply, so that no exception from it reaches the pool or
// the calling thread.
Reply run_handler(const Command& command, const Args& args) {
  if (!command.handler) return Reply::failed(commands::not_available(command.name));
  try {
    kovra_core::Result<Json> result = command.handler(args);
    if (!result) return Reply::failed(result.error());
    return Reply::ok(std::move(*result));
  } catch (const ArgumentError& e) {
    // ArgumentError does not derive from std::exception; without its own clause, a bad argument
    // would be reported as an internal fault.
    return Reply::argument_error(e.text);
  } catch (const std::exception& e) {
    return internal_fault(command, e.what());
  } catch (...) {
    return internal_fault(command, "unexpected failure");
  }
}

}  // namespace

Reply Dispatcher::run(const Command& command, const Json& args) {
  if (auto problem = commands::check_arguments(command.name, command.args, args)) {
    return Reply::argument_error(std::move(*problem));
  }
  return run_handler(command, Args(command.name, args));
}

// Keeps the document's nodes instead of plain JSON, which is what lets the check and the record
// getters refuse repeated keys.
Reply Dispatcher::run(const Command& command, const kovra_core::json::Doc& args) {
  const kovra_core::json::Node root = args.root();
  if (auto problem = commands::check_arguments(command.name, command.args, root)) {
    return Reply::argument_error(std::move(*problem));
  }
  return run_handler(command, Args(command.name, root));
}

namespace {

void log_reply(const Command& command, const Reply& reply) {
  switch (reply.kind) {
    case Reply::Kind::Ok:
      spdlog::debug("command {} ok", command.name);
      break;
    case Reply::Kind::Failed:
      // Logs the code alone; the error's message and a successful result's value stay out of the
      // log.
      spdlog::debug("command {} failed: {}", command.name,
                    reply.value.value("code", std::string("?")));
      break;
    default:
      spdlog::debug("command {} refused: {}", command.name, reply.value.dump());
      break;
  }
}

}  // namespace

namespace {

Reply run_with(const Command& command, const Json& args) { return Dispatcher::run(command, args); }
Reply run_with(const Command& command, const std::shared_ptr<const kovra_core::json::Doc>& args) {
  return Dispatcher::run(command, *args);
}

}  // namespace

template <class Arguments>
void Dispatcher::start(const Command& command, Arguments args, ReplyFn reply) {
  const Command* held = &command;
  if (command.mode == Mode::Immediate) {
    // `reply` is called before dispatch() returns, on the caller's own thread.
    Reply r = run_with(command, args);
    log_reply(command, r);
    reply(std::move(r));
    return;
  }
  // The job takes over the arguments and the callback, since the caller's frame may be gone when
  // it runs.
  auto job = [held, args = std::move(args), reply = std::move(reply)]() mutable {
    Reply r = run_with(*held, args);
    log_reply(*held, r);
    reply(std::move(r));
  };
  if (command.mode == Mode::Blocking) {
    runtime_.run_blocking(std::move(job));
  } else {
    runtime_.spawn(std::move(job));
  }
}

// False means the name is unknown and `reply` was not called, so the caller has to answer. True
// means the call was accepted, not that it succeeded.
bool Dispatcher::dispatch(std::string_view name, Json args, ReplyFn reply) {
  const Command* command = table_.find(name);
  if (!command) return false;
  start(*command, std::move(args), std::move(reply));
  return true;
}

bool Dispatcher::dispatch_text(std::string_view name, std::string args_text, ReplyFn reply) {
  const Command* command = table_.find(name);
  if (!command) return false;
  // A call without arguments may send blank text, which is not valid JSON; it is read as an empty
  // object, so required arguments are still reported as missing.
  if (args_text.find_first_not_of(" \t\r\n") == std::string::npos) args_text = "{}";
  kovra_core::Result<kovra_core::json::Doc> doc = kovra_core::json::parse(args_text);
  if (!doc.ok()) {
    reply(Reply::argument_error("invalid args for command `" + std::string(name) +
                                "`: " + doc.error().message()));
    // Still true: the command exists and its reply has already been given.
    return true;
  }
  // Shared, never copied: the record of repeated keys points into this tree.
  start(*command, std::make_shared<const kovra_core::json::Doc>(std::move(*doc)),
        std::move(reply));
  return true;
}

}  // namespace kovra_desktop
