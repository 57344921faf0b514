// The automatic key: its journal across lost replies and refusals, the
// choice of its name, paging of the key list, and the credential chosen for
// connecting tools in one step.
#include <gtest/gtest.h>

#include "app/accounts/auto_key.h"
#include "app/accounts/credentials.h"
#include "core/digest.h"
#include "app/accounts/keys_support.h"

namespace {

using namespace std::chrono_literals;
using kovra_api::types::UserKey;
using kovra_app::AccountIdentity;
using kovra_app::CredentialRef;
using kovra_core::ErrorCode;
using kovra_test::FakeKeys;
using kovra_test::HttpReply;
using kovra_test::json_reply;
using kovra_test::KeysFixture;

// Drives get_or_create_auto_key_locked and auto_credential_for_tools_locked with a fake key
// service and a vault. The vault holds a journal entry for an account and a set of tools:
// "pending" while a creation is unconfirmed, "ready:" and the id once the key is known. The tests
// set that entry or the outcome of the next create, then check the returned key, the entry and the
// number of creates, which exposes a duplicate key. The first tests take the helpers for journal
// names, key names, groups and refusals on their own.
const std::vector<std::string> kTools = {"codex", "claude"};

// Gives the vault entry name for the account "u-1" at the fixture's issuer. Another subject or set
// of tools gives another entry, so a test must pass the tools it used in the call.
std::string journal(const KeysFixture& f, const std::vector<std::string>& tools = kTools) {
  return *kovra_app::auto_key_journal(AccountIdentity{f.issuer(), "u-1"}, tools);
}

// Works for any Result type. The ASSERT returns from this helper only, so the calling test goes on
// after a failure.
template <class T>
void expect_error(const kovra_core::Result<T>& r, ErrorCode code, std::string_view message) {
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code(), code) << r.error().to_string();
  EXPECT_EQ(r.error().message(), message);
}

// The name is a prefix and the SHA-256 of a compact JSON text, so a change in that text would lose
// track of existing entries. The tools are sorted and repeats dropped before hashing, which makes
// {"claude", "codex", "codex"} equal to {"codex", "claude"}.
TEST(AutoKeyJournal, NamesPerAccountAndSetOfTools) {
  const AccountIdentity id{"iss", "u1"};
  EXPECT_EQ(*kovra_app::auto_key_journal(id, {"codex", "claude"}),
            "assistant-auto-key-v2-" + kovra_core::digest::sha256_hex(R"([["iss","u1"],["claude","codex"]])"));
  EXPECT_EQ(*kovra_app::auto_key_journal(id, {"claude", "codex", "codex"}),
            *kovra_app::auto_key_journal(id, {"codex", "claude"}));
  EXPECT_NE(*kovra_app::auto_key_journal(id, {"codex"}), *kovra_app::auto_key_journal(id, {"codex", "claude"}));
  // A missing subject is written as null, not left out.
  EXPECT_EQ(*kovra_app::auto_key_journal({"iss", std::nullopt}, {"codex"}),
            "assistant-auto-key-v2-" + kovra_core::digest::sha256_hex(R"([["iss",null],["codex"]])"));
  // The older name is made from the account alone, so one such entry covers all sets of tools.
  EXPECT_EQ(*kovra_app::legacy_auto_key_journal(id),
            "assistant-auto-key-v1-" + kovra_core::digest::sha256_hex(R"(["iss","u1"])"));
}

// Names are compared without regard to case or trailing spaces.
TEST(AutoKeyName, SkipsTakenNamesWhateverTheirCase) {
  auto named = [](std::vector<std::string> names) {
    std::vector<UserKey> keys;
    for (auto& n : names) {
      UserKey k;
      k.name = n;
      keys.push_back(k);
    }
    return kovra_app::next_auto_key_name(keys);
  };
  EXPECT_EQ(named({}), "Kovra Auto");
  // "kovra auto" takes the plain name and "Kovra Auto #2 " takes number 2, which leaves 3.
  EXPECT_EQ(named({"kovra auto", "Kovra Auto #2 "}), "Kovra Auto #3");
  // The lowest free number is used, so the gap at 2 is filled before 4 is tried.
  EXPECT_EQ(named({"Kovra Auto", "Kovra Auto #3"}), "Kovra Auto #2");
  // "#1" is a different name from the plain one, so the plain one is still free.
  EXPECT_EQ(named({"KOVRA AUTO #1"}), "Kovra Auto");
}

// The group is either the exact text "auto" or a JSON array with that one element. Case, a leading
// space or a second element rules it out, and "[auto]" is not valid JSON.
TEST(AutoKeyGroup, ExactlyAutoOrAOneElementArray) {
  struct Case {
    const char* group;
    bool automatic;
  } cases[] = {{"auto", true},    {R"(["auto"])", true},  {"Auto", false},
               {" auto", false},  {R"(["auto","default"])", false}, {"[auto]", false},
               {"", false},       {R"([])", false}};
  for (const auto& c : cases) {
    UserKey k;
    k.group = c.group;
    EXPECT_EQ(kovra_app::has_auto_group(k), c.automatic) << c.group;
  }
}

// True means that the platform certainly made no key, so the journal entry may be dropped. A
// missing status, a status given as text, a "body" parameter or a true "unexpected_response"
// leaves the outcome open. A false "unexpected_response" counts like none at all. Even status 200
// can be a refusal, while 402 and 500 are not taken as one.
TEST(AutoKeyRefusal, OnlyPlainRefusalsWithKnownStatuses) {
  using kovra_core::KovraError;
  const KovraError base(ErrorCode::ApiError, "refused");
  struct Case {
    KovraError error;
    bool refused;
  } cases[] = {
      {base.with("status", 409), true},
      {base.with("status", 429), true},
      {base.with("status", 200), true},
      {base.with("status", 402), false},
      {base.with("status", 500), false},
      {base, false},
      {base.with("status", 409).with("body", "<html>"), false},
      {base.with("status", 409).with("unexpected_response", true), false},
      {base.with("status", 409).with("unexpected_response", false), true},
      {base.with("status", "409"), false},
  };
  for (const auto& c : cases) EXPECT_EQ(kovra_app::rejected_key_creation(c.error), c.refused) << c.error.to_json_text();
}

TEST(AutoKey, FirstUseCreatesOneKeyAndRecordsIt) {
  KeysFixture f;
  auto key = kovra_app::get_or_create_auto_key_locked(f.ctx, kTools);
  ASSERT_TRUE(key.ok()) << key.error().to_string();
  EXPECT_EQ(key->name, "Kovra Auto");
  EXPECT_EQ(key->group, "auto");
  EXPECT_TRUE(key->editable_fingerprint);
  EXPECT_EQ(f.keys.creates(), 1u);
  EXPECT_EQ(f.entry(journal(f)), "ready:" + std::to_string(key->id));
  // The fake holds a single key at this point, so the first entry is the one just created.
  const auto body = kovra_core::json::Json::parse(f.keys.keys().begin()->second.dump());
  EXPECT_EQ(body["name"], "Kovra Auto");

  // The next call reuses it.
  auto again = kovra_app::get_or_create_auto_key_locked(f.ctx, {"claude", "codex", "codex"});
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->id, key->id);
  // The second call named the tools in another order and with a repeat; the count stays at 1
  // because both calls lead to the same journal entry.
  EXPECT_EQ(f.keys.creates(), 1u);
}

// The two existing keys take the plain name and number 2, in other spellings, so the request must
// ask for number 3. The first one counts although it is in another group.
TEST(AutoKey, CreateRequestBody) {
  KeysFixture f;
  f.keys.add(1, "kovra auto", "default");
  f.keys.add(2, "Kovra Auto #2 ", "auto");
  ASSERT_TRUE(kovra_app::get_or_create_auto_key_locked(f.ctx, kTools).ok());
  const auto creates = f.platform.requests();
  // The platform records other requests as well, such as those for the key list, so the create is
  // picked out by method and path.
  const auto it = std::find_if(creates.begin(), creates.end(), [](const auto& r) {
    return r.method == "POST" && r.path == "/api/app-account/keys";
  });
  ASSERT_NE(it, creates.end());
  // Compared as text, so a changed member order or an added member fails too.
  EXPECT_EQ(it->body,
            R"({"name":"Kovra Auto #3","expired_time":-1,"remain_quota":0,"unlimited_quota":true,)"
            R"("model_limits_enabled":false,"model_limits":"","allow_ips":null,"group":"auto",)"
            R"("cross_group_retry":false})");
}

// The platform creates the key but the reply is lost, so the caller sees a network error while the
// key exists. The next call must find that key and not make a second one.
TEST(AutoKey, ALostCreateReplyIsAdoptedNotRepeated) {
  KeysFixture f(kovra_test::StoreKind::File, 1500ms);
  f.keys.add(1, "other", "default");
  f.keys.create_outcome = FakeKeys::Create::LostReply;
  auto lost = kovra_app::get_or_create_auto_key_locked(f.ctx, kTools);
  ASSERT_FALSE(lost.ok());
  EXPECT_EQ(lost.error().code(), ErrorCode::NetworkUnreachable) << lost.error().to_string();
  // The entry keeps the name that was asked for, which lets the next call recognise the key in the
  // list.
  EXPECT_EQ(f.entry(journal(f)), "pending:Kovra Auto");
  EXPECT_EQ(f.keys.size(), 2u);  // the platform made it

  // From here a create would succeed, so a wrongly repeated one would show up as a second create
  // and a third key.
  f.keys.create_outcome = FakeKeys::Create::Ok;
  auto adopted = kovra_app::get_or_create_auto_key_locked(f.ctx, kTools);
  ASSERT_TRUE(adopted.ok()) << adopted.error().to_string();
  EXPECT_EQ(adopted->name, "Kovra Auto");
  EXPECT_EQ(f.keys.creates(), 1u);
  EXPECT_EQ(f.keys.size(), 2u);
  EXPECT_EQ(f.entry(journal(f)), "ready:" + std::to_string(adopted->id));
}

// The entry says "pending" without a name. With no candidate the creation may still have happened,
// and with two it is unclear which key is meant, so both counts end in the same error.
TEST(AutoKey, AnUnconfirmedCreationIsNeverGuessed) {
  for (int count : {0, 2}) {
    KeysFixture f;
    ASSERT_TRUE(f.vault->set(journal(f), "pending").ok());
    // The group is written as a one-element array, which must count as automatic just like the
    // plain text.
    for (int i = 0; i < count; ++i) f.keys.add(10 + i, "Kovra Auto", R"(["auto"])");
    // With a count of 0 this key would be the single match and be adopted if the group were not
    // checked.
    f.keys.add(20, "Kovra Auto", "default");  // not in the automatic group
    expect_error(kovra_app::get_or_create_auto_key_locked(f.ctx, kTools), ErrorCode::ConfigAmbiguous,
                 "上次 auto 密钥创建结果尚未确认，已避免重复创建。请刷新密钥列表后重试，或手动选择已有密钥。");
    EXPECT_EQ(f.keys.creates(), 0u);
    // The entry must survive the refusal; without it the next call would start afresh and could
    // create a duplicate.
    EXPECT_EQ(f.entry(journal(f)), "pending");
  }
}

// A conflict is a certain refusal and removes the entry. After a server error or a reply that is
// no envelope the key may exist, so the entry stays.
TEST(AutoKey, CreateFailuresKeepOrDropTheJournal) {
  struct Case {
    FakeKeys::Create outcome;
    bool kept;
  } cases[] = {{FakeKeys::Create::Conflict, false},
               {FakeKeys::Create::ServerError, true},
               {FakeKeys::Create::NotEnvelope, true}};
  for (const auto& c : cases) {
    KeysFixture f;
    f.keys.create_outcome = c.outcome;
    auto r = kovra_app::get_or_create_auto_key_locked(f.ctx, kTools);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(f.entry(journal(f)).has_value(), c.kept) << r.error().to_json_text();
    if (!c.kept) {
      // Refused for certain: the next call creates again.
      f.keys.create_outcome = FakeKeys::Create::Ok;
      auto next = kovra_app::get_or_create_auto_key_locked(f.ctx, kTools);
      ASSERT_TRUE(next.ok()) << next.error().to_string();
      // The fake counts attempts, so the refused one and the successful one make 2.
      EXPECT_EQ(f.keys.creates(), 2u);
    }
  }
}

// A bare number, a "ready:" number and a number with a plus sign all lead to key 42, and each is
// rewritten in the "ready:" form.
TEST(AutoKey, StoredIdsAreReusedOrRefused) {
  KeysFixture f;
  f.keys.add(42, "mine", "default");
  for (const char* value : {"42", "ready:42", "+42"}) {
    ASSERT_TRUE(f.vault->set(journal(f), value).ok());
    auto r = kovra_app::get_or_create_auto_key_locked(f.ctx, kTools);
    ASSERT_TRUE(r.ok()) << value << r.error().to_string();
    EXPECT_EQ(r->id, 42);
    EXPECT_EQ(f.entry(journal(f)), "ready:42");
  }
  // Zero, a negative id, a missing id and unknown words are refused instead of being treated as no
  // entry, which would create another key. "pendingx" shows that beginning with "pending" is not
  // enough.
  for (const char* value : {"0", "ready:", "done", "ready:-3", "pendingx"}) {
    ASSERT_TRUE(f.vault->set(journal(f), value).ok());
    expect_error(kovra_app::get_or_create_auto_key_locked(f.ctx, kTools), ErrorCode::ConfigAmbiguous,
                 "本机自动密钥记录无效，请手动选择已有密钥。");
  }
  // The key was deleted: the fetch error, and nothing is created.
  ASSERT_TRUE(f.vault->set(journal(f), "ready:42").ok());
  // The entry still names key 42, so the failed fetch is reported and the recorded key is not
  // quietly replaced by a new one.
  f.keys.remove(42);
  auto gone = kovra_app::get_or_create_auto_key_locked(f.ctx, kTools);
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(f.keys.creates(), 0u);
}

// Only the older entry exists at the start. Its id is used and copied to the entry for this set of
// tools, while the older one stays as it was.
TEST(AutoKey, OlderEntryIsReadAndLeftInPlace) {
  KeysFixture f;
  f.keys.add(7, "old", "default");
  const std::string legacy = *kovra_app::legacy_auto_key_journal({f.issuer(), "u-1"});
  ASSERT_TRUE(f.vault->set(legacy, "ready:7").ok());
  auto r = kovra_app::get_or_create_auto_key_locked(f.ctx, kTools);
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  EXPECT_EQ(r->id, 7);
  EXPECT_EQ(f.entry(journal(f)), "ready:7");
  EXPECT_EQ(f.entry(legacy), "ready:7");
}

TEST(AutoKey, UnusableOrForeignKeys) {
  KeysFixture f;
  f.keys.add(5, "disabled", "default", {{"status", 2}});
  ASSERT_TRUE(f.vault->set(journal(f), "5").ok());
  expect_error(kovra_app::get_or_create_auto_key_locked(f.ctx, kTools), ErrorCode::ApiKeyInvalid,
               "所选密钥已停用或不可用");
  // The key asked for is 6 but the reply describes 9. Its other members make it usable, so the
  // differing id alone must cause the refusal.
  f.platform.reply("GET", "/api/app-account/keys/6",
                   json_reply(200, kovra_test::envelope(R"({"id":9,"status":1,"unlimited_quota":true})")));
  ASSERT_TRUE(f.vault->set(journal(f), "6").ok());
  expect_error(kovra_app::get_or_create_auto_key_locked(f.ctx, kTools), ErrorCode::ApiError,
               "平台返回的密钥编号与本机保存的选择不一致");
  // The entry for key 6 is still in the vault, yet the missing sign-in is what gets reported.
  f.sign_out();
  expect_error(kovra_app::get_or_create_auto_key_locked(f.ctx, kTools), ErrorCode::AuthFailed,
               "请登录后继续自动配置。");
}

// Builds the data of one list page. page(2, 100, 250, "") reports page 2 of size 100, a total of
// 250 and an empty item list. `items` is inserted as it stands, so several objects need their own
// commas.
std::string page(std::int64_t p, std::int64_t size, std::int64_t total, const std::string& items) {
  return kovra_test::envelope(R"({"page":)" + std::to_string(p) + R"(,"page_size":)" + std::to_string(size) +
                              R"(,"total":)" + std::to_string(total) + R"(,"items":[)" + items + "]}");
}

// The end of the list is worked out from page number and page size: in the first row three pages
// of 100 cover 250, although they hold only three items. The row with repeated ids stops at page
// 2, which adds nothing new. A total of 1000000 would need 10000 pages, so the row with fresh ids
// ends at the cap of 1000. A page size of 0 is refused after the first request.
TEST(AutoKeyPaging, ReadsToTheTotalAndStopsOnAPageWithNothingNew) {
  const std::string paging = "密钥列表分页不完整，已停止自动创建，请刷新后重试。";
  struct Case {
    std::function<std::optional<HttpReply>(std::int64_t, std::int64_t)> pages;
    std::size_t requests;
    bool ok;
  } cases[] = {
      // Total 250 with page size 100: pages 1 to 3.
      {[](std::int64_t p, std::int64_t) -> std::optional<HttpReply> {
         return json_reply(200, page(p, 100, 250, R"({"id":)" + std::to_string(p) + "}"));
       },
       3, true},
      // A page with no items before the total is reached.
      {[](std::int64_t p, std::int64_t) -> std::optional<HttpReply> {
         return json_reply(200, page(p, 100, 250, p == 1 ? R"({"id":1})" : ""));
       },
       2, false},
      // A platform that repeats the same ids for ever.
      {[](std::int64_t p, std::int64_t) -> std::optional<HttpReply> {
         return json_reply(200, page(p, 100, 1'000'000, R"({"id":1},{"id":2})"));
       },
       2, false},
      // New ids on every page but a total that is never reached.
      {[](std::int64_t p, std::int64_t) -> std::optional<HttpReply> {
         return json_reply(200, page(p, 100, 1'000'000, R"({"id":)" + std::to_string(p) + "}"));
       },
       1000, false},
      // A page size of 0 reported.
      {[](std::int64_t p, std::int64_t) -> std::optional<HttpReply> {
         return json_reply(200, page(p, 0, 5, R"({"id":)" + std::to_string(p) + "}"));
       },
       1, false},
  };
  for (const auto& c : cases) {
    KeysFixture f;
    f.keys.page_reply = c.pages;
    auto r = kovra_app::get_or_create_auto_key_locked(f.ctx, kTools);
    EXPECT_EQ(f.keys.list_requests(), c.requests);
    if (c.ok) {
      EXPECT_TRUE(r.ok()) << r.error().to_string();
    } else {
      // A list that was read in part may hide a taken name, so nothing is created. The entry is
      // absent as well, so a failed listing doesn't leave a "pending" behind that would block the
      // next call.
      expect_error(r, ErrorCode::ApiError, paging);
      EXPECT_EQ(f.keys.creates(), 0u);
      EXPECT_FALSE(f.entry(journal(f)));
    }
  }
}

// ---- Credential for connecting tools in one step ------------------------------

TEST(AutoCredential, SavedKeysOfTheToolsMustAgree) {
  KeysFixture f;
  f.keys.add(7, "seven");
  f.keys.add(9, "nine");
  // Only "codex" has a saved key; "claude" has none, which does not count as a disagreement.
  f.change_settings([&](auto& s) { s.configuration_keys["codex"] = f.user_ref(7); });
  auto chosen = kovra_app::auto_credential_for_tools_locked(f.ctx, {"codex", "claude"});
  ASSERT_TRUE(chosen.ok()) << chosen.error().to_string();
  EXPECT_EQ(chosen->credential_ref, f.user_ref(7));
  ASSERT_TRUE(chosen->key);
  EXPECT_EQ(chosen->key->id, 7);

  // "claude" is stored under "claude_code".
  f.change_settings([&](auto& s) { s.configuration_keys["claude_code"] = f.user_ref(9); });
  // Keys 7 and 9 now stand against each other, and the call reports that instead of picking one.
  expect_error(kovra_app::auto_credential_for_tools_locked(f.ctx, {"codex", "claude"}),
               ErrorCode::ConfigAmbiguous, "所选工具保存了不同密钥，请分别配置，或明确选择本次共用的密钥。");

  // Another account's choice is ignored, as if none were saved.
  auto foreign = f.user_ref(9);
  // The signed-in account is "u-1", so this choice belongs to someone else and can't conflict with
  // key 7.
  foreign.subject = "u-2";
  f.change_settings([&](auto& s) { s.configuration_keys["claude_code"] = foreign; });
  EXPECT_EQ(kovra_app::auto_credential_for_tools_locked(f.ctx, {"codex", "claude"})->credential_ref,
            f.user_ref(7));

  // The applied binding stands in for a missing selection.
  f.change_settings([&](auto& s) {
    // Clears the saved selections, since otherwise the binding would not be needed.
    s.configuration_keys.clear();
    kovra_core::settings::AppliedBinding b;
    b.credential_ref = f.user_ref(9);
    s.agents["claude_code"].applied_binding = b;
  });
  EXPECT_EQ(kovra_app::auto_credential_for_tools_locked(f.ctx, {"claude"})->credential_ref, f.user_ref(9));
  EXPECT_EQ(f.keys.creates(), 0u);
}

// Both credentials are returned without a key record, because neither is looked up in the
// account's key list.
TEST(AutoCredential, PastedKeyAndDefaultKeyNeedNoKeyRecord) {
  KeysFixture f;
  // Has no id, only a local handle, and must come back unchanged.
  CredentialRef pasted{"external", f.issuer(), "", std::nullopt, std::string(64, 'a')};
  f.change_settings([&](auto& s) { s.configuration_keys["gemini"] = pasted; });
  auto r = kovra_app::auto_credential_for_tools_locked(f.ctx, {"gemini"});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->credential_ref, pasted);
  EXPECT_FALSE(r->key);

  // The default key takes both parts: its text in the vault and, in the settings below, the
  // source, the account and the id that go with it.
  ASSERT_TRUE(f.vault->set("cli-key", "sk-default").ok());
  f.change_settings([&](auto& s) {
    s.cli_key_source = "cli";
    s.cli_key_issuer = f.issuer();
    s.cli_key_subject = "u-1";
    s.cli_key_id = 3;
  });
  // "codex" has no selection of its own here, so the default key is used, ahead of creating an
  // automatic one.
  auto d = kovra_app::auto_credential_for_tools_locked(f.ctx, {"codex"});
  ASSERT_TRUE(d.ok()) << d.error().to_string();
  EXPECT_EQ(d->credential_ref.source, "cli");
  // The handle is the SHA-256 of the key's text, so the reference does not contain the key itself.
  EXPECT_EQ(d->credential_ref.local_handle, kovra_core::digest::sha256_hex("sk-default"));
  EXPECT_FALSE(d->key);
  EXPECT_EQ(f.keys.creates(), 0u);
}

// With no saved selection, no applied binding and no default key, the automatic key is made and
// recorded under the journal name of both tools.
TEST(AutoCredential, FallsBackToTheAutomaticKey) {
  KeysFixture f;
  auto r = kovra_app::auto_credential_for_tools_locked(f.ctx, {"codex", "claude"});
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  ASSERT_TRUE(r->key);
  EXPECT_EQ(r->credential_ref, f.user_ref(r->key->id));
  EXPECT_EQ(f.entry(journal(f)), "ready:" + std::to_string(r->key->id));

  // A saved personal key with no valid id, and unknown tools.
  f.change_settings([&](auto& s) {
    auto bad = f.user_ref(1);
    // A saved choice with id 0 is an error the user has to settle; falling back to the automatic
    // key would hide it.
    bad.id = 0;
    s.configuration_keys["codex"] = bad;
  });
  expect_error(kovra_app::auto_credential_for_tools_locked(f.ctx, {"codex"}), ErrorCode::ApiKeyInvalid,
               "保存的密钥编号无效，请重新选择。");
  // Taken before the calls so that the comparison below shows that the list of tools is checked
  // before any request goes out. One unknown tool refuses the whole list, and an empty list is
  // refused too.
  const auto before = f.platform.requests().size();
  for (std::vector<std::string> tools : {std::vector<std::string>{"codex", "vim"}, std::vector<std::string>{}}) {
    expect_error(kovra_app::auto_credential_for_tools_locked(f.ctx, tools), ErrorCode::ConfigAmbiguous,
                 "请选择有效的编程工具");
  }
  EXPECT_EQ(f.platform.requests().size(), before);
  f.sign_out();
  // Removes the entry with id 0, so that the error below can come only from the missing sign-in.
  f.change_settings([](auto& s) { s.configuration_keys.clear(); });
  expect_error(kovra_app::auto_credential_for_tools_locked(f.ctx, {"codex"}), ErrorCode::AuthFailed,
               "请登录后继续自动配置。");
}

}  // namespace
