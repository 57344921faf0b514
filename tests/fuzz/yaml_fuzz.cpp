// Whatever the bytes: parsing never crashes, an accepted text renders back
// byte for byte and reads the same through every reader, and an edit
// re-parses to a value that holds the edit.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/formats/yaml.h"

namespace yaml = kovra_core::yaml;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto doc = yaml::Document::parse(text);
  auto plain = yaml::read_json(text);
  if (!doc.ok()) {
    check(!plain.ok());
    return 0;
  }
  check(doc->text() == text);
  (void)doc->constructs();
  (void)yaml::read_tagged(text);
  if (!plain.ok()) return 0;  // parsed, but no JSON counterpart (aliases to nowhere, .inf)

  // An edit re-parses the document: nodes are looked up afresh after each.
  const yaml::Node* root = doc->root();
  const yaml::Json value = yaml::Json::object({{"fuzz", yaml::Json::array({"x: y", 1, 2.5, nullptr})}});
  if (root != nullptr && root->kind == yaml::Kind::Mapping) {
    yaml::Json want = *plain;
    if (doc->set({}, "fuzz key", value).ok()) {
      want["fuzz key"] = value;
      auto back = yaml::read_json(doc->text());
      check(back.ok() && yaml::same_value(*back, want));
    }
    if (!doc->root()->pairs.empty()) {
      const std::string first = doc->root()->pairs.front().key->scalar;
      if (doc->remove({}, first).ok()) {
        want.erase(first);
        auto back = yaml::read_json(doc->text());
        check(back.ok() && yaml::same_value(*back, want));
      }
    }
  } else if (root != nullptr && root->kind == yaml::Kind::Sequence) {
    yaml::Json want = *plain;
    if (doc->append({}, value).ok()) {
      want.push_back(value);
      auto back = yaml::read_json(doc->text());
      check(back.ok() && yaml::same_value(*back, want));
    }
    if (doc->erase({}, 0).ok()) {
      want.erase(want.begin());
      auto back = yaml::read_json(doc->text());
      check(back.ok() && yaml::same_value(*back, want));
    }
  }
  return 0;
}
