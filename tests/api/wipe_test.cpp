// The account API client leaves no copy of the bearer token or of a reply
// body (which can hold a revealed key) in the heap blocks it frees. The test
// replaces the global allocation functions of this test program: while a
// thread watches, every block that thread frees is searched for the secrets.
// They sit on malloc and free, so that under the address sanitizer its own
// allocator still checks every block (the checks of new against delete are
// given up in this program alone).
#include <gtest/gtest.h>

#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <new>
#include <string>

#include "api/client.h"
#include "core/store/secret.h"
#include "fake_platform.h"

// The replacements below pair malloc with free; the compiler sees only the
// new and delete expressions that reach them.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace {

// Fixed buffers: nothing here may allocate.
struct Watch {
  bool on = false;
  char needles[4][96] = {};
  int hits[4] = {};
};
thread_local Watch watch;

void scan(const void* block, std::size_t size) {
  if (!watch.on || block == nullptr) return;
  for (int i = 0; i < 4; ++i) {
    const std::size_t n = std::strlen(watch.needles[i]);
    if (n > 0 && memmem(block, size, watch.needles[i], n) != nullptr) ++watch.hits[i];
  }
}

}  // namespace

void* operator new(std::size_t size) {
  void* p = std::malloc(size == 0 ? 1 : size);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}
void operator delete(void* p) noexcept {
  if (p != nullptr) scan(p, malloc_usable_size(p));
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
  if (p != nullptr) scan(p, malloc_usable_size(p));
  std::free(p);
}

namespace {

using kovra_api::client::ApiClient;
using kovra_test::envelope;
using kovra_test::FakePlatform;
using kovra_test::json_reply;
using kovra_test::kToken;

constexpr const char* kRevealed = "sk-revealed-0123456789abcdef";

// Where the scan's own check keeps its block, so that the allocation stays.
std::string* volatile kept = nullptr;

// The freed blocks of `run` holding the token, or the reply's raw text
// around the revealed key (which only the reply body holds).
std::pair<int, int> freed_copies(const std::function<void()>& run) {
  watch = Watch{};
  std::snprintf(watch.needles[0], sizeof watch.needles[0], "%s", kToken);
  std::snprintf(watch.needles[1], sizeof watch.needles[1], "\"key\":\"%s\"", kRevealed);
  watch.on = true;
  run();
  watch.on = false;
  return {watch.hits[0], watch.hits[1]};
}

TEST(AccountApiSecrets, NoFreedBlockHoldsTheTokenOrARevealedKey) {
  // The scan itself: a copy of the token freed unwiped is found.
  const int seen = freed_copies([] {
                     kept = new std::string(kToken);
                     delete kept;
                   }).first;
  ASSERT_GT(seen, 0) << "the heap scan found no freed copy";

  FakePlatform platform;
  const std::string key_data = std::string(R"({"key":")") + kRevealed + "\"}";
  platform.reply("POST", "/api/app-account/keys/42/key", json_reply(200, envelope(key_data)));
  platform.reply("POST", "/api/app-account/cli-key",
                 json_reply(200, envelope(std::string(R"({"key_id":7,"key":")") + kRevealed +
                                          R"(","name":"cli","group":"default","status":1,"created_time":1})")));
  platform.reply("GET", "/api/app-account/announcements",
                 json_reply(200, envelope(R"([{"id":"a","title":"T","content":"C"}])")));
  platform.reply("GET", "/v1/models",
                 json_reply(200, std::string(R"({"data":[{"id":"m"}],"key":")") + kRevealed +
                                     "\"}"));
  const ApiClient client = platform.client();

  struct Case {
    const char* name;
    std::function<void()> run;
  };
  const Case cases[] = {
      {"key reveal",
       [&] {
         auto key = client.request_json<kovra_api::client::RevealedUserKey>(
             "POST", "/api/app-account/keys/42/key", kToken);
         ASSERT_TRUE(key.ok()) << key.error().to_string();
         EXPECT_EQ(key->key, kRevealed);
         kovra_core::wipe(key->key);
       }},
      {"command-line key",
       [&] {
         kovra_api::types::MintKeyRequest request;
         auto key = client.mint_cli_key(kToken, request);
         ASSERT_TRUE(key.ok()) << key.error().to_string();
         ASSERT_TRUE(key->key.has_value());
         kovra_core::wipe(*key->key);
       }},
      {"announcements", [&] { ASSERT_TRUE(client.announcements(kToken).ok()); }},
      {"relay models", [&] { ASSERT_TRUE(client.relay_models(kToken).ok()); }},
  };
  for (const Case& c : cases) {
    const auto [token_copies, body_copies] = freed_copies(c.run);
    EXPECT_EQ(token_copies, 0) << c.name << ": freed blocks held the bearer token";
    EXPECT_EQ(body_copies, 0) << c.name << ": freed blocks held the reply body";
  }
}

}  // namespace

