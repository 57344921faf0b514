/*
 * Binds the page's MCP commands to library operations. Each handler reads its arguments on the
 * calling side and hands them to a command body, which wraps one library call in a closure. A
 * shared runner executes that closure on the blocking pool and then lists the library, so changes
 * and plain listings answer in the same shape. No library object is kept between commands.
 */
#include "desktop/mcp_commands.h"

#include <functional>
#include <utility>

#include "desktop/resource_frame.h"

namespace kovra_desktop::mcp_commands {

using kovra_app::mcp::Catalog;
using kovra_app::mcp::McpLibrary;

namespace {

// One job: the change (if any) on a fresh library, then the listing.
Result<Json> run(std::function<Result<void>(const McpLibrary&)> change) {
  // The closure is moved into the job and owns its strings, so nothing refers back to the caller's
  // stack while the pool thread works.
  return resource_frame::on_blocking_pool<Json>([change = std::move(change)]() -> Result<Json> {
    const McpLibrary library = McpLibrary::standard();
    // A failed change returns here, before the listing, so the page gets the error and no
    // catalogue. An empty function means there is nothing to change.
    if (change) KOVRA_TRY(change(library));
    Catalog catalog = KOVRA_TRY(library.list());
    return kovra_core::json::write(catalog);
  });
}

}  // namespace

// The null pointer becomes an empty std::function, which the runner skips.
Result<Json> list_local_mcp() { return run(nullptr); }

Result<Json> import_local_mcp(std::string id, std::string source) {
  return run([id = std::move(id), source = std::move(source)](const McpLibrary& lib) -> Result<void> {
    // Only failure matters here: what a successful import answers is dropped, as the fresh listing
    // replaces it.
    KOVRA_TRY(lib.import(id, source));
    return kovra_core::ok();
  });
}

Result<Json> toggle_local_mcp(std::string id, std::string source, bool enabled) {
  return run([id = std::move(id), source = std::move(source), enabled](const McpLibrary& lib) {
    return lib.set_enabled(id, source, enabled);
  });
}

Result<Json> remove_local_mcp(std::string id, std::string source) {
  return run([id = std::move(id), source = std::move(source)](const McpLibrary& lib) {
    return lib.remove(id, source);
  });
}

Result<Json> save_local_mcp(kovra_app::mcp::SaveServer input) {
  return run([input = std::move(input)](const McpLibrary& lib) -> Result<void> {
    KOVRA_TRY(lib.save(input));
    return kovra_core::ok();
  });
}

Result<Json> settle_local_mcp_journal(bool keep_current) {
  return run([keep_current](const McpLibrary& lib) -> Result<void> {
    KOVRA_TRY(lib.settle_journal(keep_current ? kovra_app::local_transaction::Settle::keep_current
                                              : kovra_app::local_transaction::Settle::put_back));
    return kovra_core::ok();
  });
}

void register_mcp_commands(commands::CommandTable& table) {
  using commands::Args;
  table.set_handler("list_local_mcp", [](const Args&) { return list_local_mcp(); });
  table.set_handler("import_local_mcp", [](const Args& a) {
    // Reading into named locals fixes the order, id before source; as arguments of one call their
    // order of evaluation would be unspecified.
    std::string id = a.text("id");
    std::string source = a.text("source");
    return import_local_mcp(std::move(id), std::move(source));
  });
  table.set_handler("toggle_local_mcp", [](const Args& a) {
    std::string id = a.text("id");
    std::string source = a.text("source");
    const bool enabled = a.boolean("enabled");
    return toggle_local_mcp(std::move(id), std::move(source), enabled);
  });
  table.set_handler("remove_local_mcp", [](const Args& a) {
    std::string id = a.text("id");
    std::string source = a.text("source");
    return remove_local_mcp(std::move(id), std::move(source));
  });
  table.set_handler("save_local_mcp", [](const Args& a) {
    return save_local_mcp(a.record<kovra_app::mcp::SaveServer>("input"));
  });
  table.set_handler("settle_local_mcp_journal", [](const Args& a) {
    // The page's name for this argument is camel case, unlike the C++ parameter it fills.
    return settle_local_mcp_journal(a.boolean("keepCurrent"));
  });
}

}  // namespace kovra_desktop::mcp_commands
