// A second process for the secure-store tests: opens the store the way the
// application does and runs one operation.
//
//   kovra_vault_cli backend          prints "keychain" or "file", then the file path
//   kovra_vault_cli get NAME         prints the value; exit 3 when absent
//   kovra_vault_cli set NAME         stores standard input as the value
//   kovra_vault_cli remove NAME
//   kovra_vault_cli raw-get NAME     one item of the Secret Service, no chunking
//
// Failures print the error's JSON form on standard error and exit 2.
#include <cstdio>
#include <iostream>
#include <iterator>
#include <string>

#include "core/store/vault.h"
#include "platform/secret_service.h"

namespace {

int fail(const kovra_core::KovraError& e) {
  std::cerr << e.to_json_text();
  return 2;
}

int print(const kovra_core::Result<std::optional<kovra_core::SecretString>>& r) {
  if (!r.ok()) return fail(r.error());
  if (!r.value()) return 3;
  std::cout << r.value()->view();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  kovra_platform::register_secret_service();
  const std::string command = argc > 1 ? argv[1] : "";
  if (command == "backend") {
    const auto vault = kovra_core::vault::Vault::open();
    std::cout << vault.backend_name() << "\n" << vault.file_path().string() << "\n";
    return 0;
  }
  if (argc != 3) {
    std::cerr
        << "usage: kovra_vault_cli backend | get NAME | set NAME | remove NAME | raw-get NAME\n";
    return 64;
  }
  const std::string name = argv[2];
  if (command == "raw-get") {
    kovra_platform::SecretServiceStore store;
    return print(store.get(name));
  }
  const auto vault = kovra_core::vault::Vault::open();
  if (command == "get") return print(vault.get(name));
  kovra_core::Result<void> r;
  if (command == "set") {
    const std::string value{std::istreambuf_iterator<char>(std::cin),
                            std::istreambuf_iterator<char>()};
    r = vault.set(name, value);
  } else if (command == "remove") {
    r = vault.remove(name);
  } else {
    std::cerr << "unknown command " << command << "\n";
    return 64;
  }
  return r.ok() ? 0 : fail(r.error());
}
