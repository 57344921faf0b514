// A small stand-in for the desktop clients' file services: each client owns
// one JSON file in a temporary folder, written atomically with its undo
// record, fingerprinted by its SHA-256. Faults are injected through hooks.
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "agents/additional_clients/undo.h"
#include "app/additional_clients/configure.h"
#include "app/additional_clients/rules.h"
#include "core/atomic.h"
#include "core/digest.h"
#include "core/formats/json.h"

namespace kovra_test {

namespace ac = kovra_app::additional_clients;
using kovra_agents::additional_clients::ConfigUndo;
using kovra_agents::additional_clients::UndoFile;

// Owns one folder and hands the configure flow a table of callbacks that read and write the files
// in it. The callbacks capture this object's address, so it must outlive whatever holds the table.
struct SmallWriter {
  std::filesystem::path dir;
  // Counts attempts, not successes: it goes up before the file is read or written, so zero means
  // that no write was even begun.
  std::atomic<int> writes{0};
  // Called before the fingerprint is taken; an error fails it.
  std::function<kovra_core::Result<void>()> fingerprint_fault;

  std::filesystem::path file(std::string_view client) const {
    return dir / (std::string(client) + ".json");
  }

  // Gives nullopt for a missing file and otherwise the digest of its bytes. The fault hook runs
  // first, so it may also change the file before it is read.
  kovra_core::Result<std::optional<std::string>> fingerprint(std::string_view client) const {
    if (fingerprint_fault) KOVRA_TRY(fingerprint_fault());
    auto content = KOVRA_TRY(kovra_agents::additional_clients::read(file(client)));
    if (!content) return std::optional<std::string>();
    return std::optional<std::string>(kovra_core::digest::sha256_hex(*content));
  }

  kovra_core::Result<ConfigUndo> write(std::string_view client, std::string_view base,
                                       std::string_view key, std::string_view model) {
    ++writes;
    const std::filesystem::path path = file(client);
    // Read before the write, because the undo record needs the earlier bytes. With no earlier file
    // this is nullopt, and a rollback then removes the file.
    auto original = KOVRA_TRY(kovra_agents::additional_clients::read(path));
    kovra_core::json::Json doc = kovra_core::json::Json::object();
    doc["base_url"] = std::string(base);
    doc["key"] = std::string(key);
    doc["model"] = std::string(model);
    // One string goes both to disk and into the record, so the two match byte for byte.
    const std::string written = doc.dump(2);
    KOVRA_TRY(kovra_core::atomic::write_atomic(path, written, true));
    return ConfigUndo({UndoFile{path, original, written}});
  }

  ac::ClientFiles files() {
    ac::ClientFiles f;
    f.fingerprint = [this](std::string_view client) { return fingerprint(client); };
    f.apply_with_receipt = [this](std::string_view client, std::string_view base,
                                  std::string_view key, std::string_view model,
                                  const std::vector<std::string>&,
                                  const std::optional<std::string>& expected,
                                  const std::optional<ConfigUndo>&) -> kovra_core::Result<ConfigUndo> {
      // No expected fingerprint means no check. If one is given and the file has since vanished,
      // nullopt differs from it and the write is refused.
      if (expected && KOVRA_TRY(fingerprint(client)) != expected) {
        return ac::failure("客户端配置已变化，请刷新后重试。");
      }
      return write(client, base, key, model);
    };
    f.workbuddy_inspect = [this]() -> kovra_core::Result<std::optional<ac::WorkbuddyTarget>> {
      ac::WorkbuddyTarget t;
      t.path = file("workbuddy");
      // Captures the writer rather than the target, which is moved out on return.
      t.apply_with_previous = [this](std::string_view base, std::string_view key,
                                     std::string_view model, const std::optional<ConfigUndo>&) {
        return write("workbuddy", base, key, model);
      };
      return std::optional<ac::WorkbuddyTarget>(std::move(t));
    };
    f.workbuddy_target_fingerprint = [this] { return fingerprint("workbuddy"); };
    // Antigravity's gateway takes the relay origin without a "/v1beta" suffix.
    f.antigravity_validate_relay = [](std::string_view base) -> kovra_core::Result<std::string> {
      std::string out(base);
      while (!out.empty() && out.back() == '/') out.pop_back();
      if (out.ends_with("/v1beta")) out.resize(out.size() - 7);
      return out;
    };
    f.antigravity_ensure_no_conflicts = [] { return kovra_core::ok(); };
    f.desktop_model_supported = [](std::string_view m) { return m.starts_with("claude-"); };
    f.claude_model_catalog = [](std::string_view, const std::vector<std::string>& models) {
      std::vector<std::string> out;
      // Keeps the order of the input; with no match the result is an empty list.
      for (const auto& m : models) {
        if (m.starts_with("claude-")) out.push_back(m);
      }
      return out;
    };
    return f;
  }
};

}  // namespace kovra_test
