// An item store in memory for the chunk and vault tests: records every
// operation and fails the ones a test picks.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/store/vault_chunks.h"

namespace kovra_test {

class MemoryStore : public kovra_core::vault::chunks::Store {
 public:
  enum class Op { Get, Set, Remove };
  struct Fault {
    kovra_core::KovraError error;
    // A set that reports the failure but has written the value anyway.
    bool written_anyway = false;
  };
  // Asked before each operation; a Fault makes it fail.
  std::function<std::optional<Fault>(Op, std::string_view name)> fault;
  // Applied to every value a set stores (to simulate a store that garbles).
  std::function<std::string(std::string_view name, std::string_view value)> garble;

  std::map<std::string, std::string> items;
  // "get NAME", "set NAME", "remove NAME", in the order they happened.
  std::vector<std::string> log;

  kovra_core::Result<std::optional<kovra_core::SecretString>> get(std::string_view name) override {
    log.push_back("get " + std::string(name));
    if (auto f = fault ? fault(Op::Get, name) : std::nullopt) return f->error;
    auto it = items.find(std::string(name));
    if (it == items.end()) return std::optional<kovra_core::SecretString>{};
    return std::optional<kovra_core::SecretString>(
        kovra_core::SecretString(std::string_view(it->second)));
  }

  kovra_core::Result<void> set(std::string_view name, std::string_view value) override {
    log.push_back("set " + std::string(name));
    const auto f = fault ? fault(Op::Set, name) : std::nullopt;
    if (f && !f->written_anyway) return f->error;
    items[std::string(name)] = garble ? garble(name, value) : std::string(value);
    if (f) return f->error;
    return {};
  }

  kovra_core::Result<void> remove(std::string_view name) override {
    log.push_back("remove " + std::string(name));
    if (auto f = fault ? fault(Op::Remove, name) : std::nullopt) return f->error;
    items.erase(std::string(name));
    return {};
  }

  kovra_core::Result<void> clear() override {
    log.push_back("clear");
    items.clear();
    return {};
  }

  // Items whose names start with `prefix`.
  std::vector<std::string> names_with(std::string_view prefix) const {
    std::vector<std::string> out;
    for (const auto& [name, value] : items) {
      if (name.starts_with(prefix)) out.push_back(name);
    }
    return out;
  }
  // Position of an entry in the log, or -1.
  int position(std::string_view entry) const {
    for (std::size_t i = 0; i < log.size(); ++i) {
      if (log[i] == entry) return static_cast<int>(i);
    }
    return -1;
  }
};

}  // namespace kovra_test
