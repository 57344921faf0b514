#include "core/redact.h"

#include <span>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <re2/re2.h>

namespace {

namespace redact = kovra_core::redact;

struct MaskCase {
  const char* name;
  std::string in;
  std::string out;
};

void expect_masked(std::span<const MaskCase> cases) {
  for (const MaskCase& c : cases) {
    EXPECT_EQ(redact::full_mask(c.in), c.out) << c.name;
  }
}

TEST(FullMaskTest, ReplacesSecretLikeRuns) {
  const std::string jwt =
      "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjM0NTY3ODkwIn0.dozjgNryP4J3jVmNHl0w5N_"
      "XgL0n3I9PlFUP0THsR8U";
  const MaskCase cases[] = {
      {"bearer inside header", "Authorization: Bearer abcdefghijklmnop",
       "Authorization: [REDACTED]"},
      {"header with one value", "Authorization: abcdefghijklmnopqrstuvwx", "[REDACTED]"},
      {"basic scheme stops the run", "Authorization: Basic dXNlcjpwYXNzd29yZA",
       "Authorization: Basic dXNlcjpwYXNzd29yZA"},
      {"line break is white space", "Bearer\nabcdefghijk", "[REDACTED]"},
      {"several white-space characters", "Authorization:\t \r\nabcdefgh", "[REDACTED]"},
      {"non-breaking space is white space", "Bearer\u00A0abcdefghij", "[REDACTED]"},
      {"bearer value too short", "Bearer abc1234", "Bearer abc1234"},
      {"bearer without white space", "Bearerabcdefghijkl", "Bearerabcdefghijkl"},
      {"bearer keeps dots", "token: Bearer abc.def.ghi.jkl!", "token: [REDACTED]!"},
      {"capital bearer", "BEARER ABCDEFGHIJ", "[REDACTED]"},
      {"openai key", "key=sk-proj-abcdEFGH_1234;", "key=[REDACTED];"},
      {"capital openai key", "SK-ABCDEFGHIJKL", "[REDACTED]"},
      {"exactly eight after prefix", "sk-abcdefgh", "[REDACTED]"},
      {"seven after prefix", "sk-abcdefg", "sk-abcdefg"},
      {"openai key stops at dot", "sk-abcdefgh12.more", "[REDACTED].more"},
      {"bearer alternative wins at its start", "Bearer sk-abcdefghij.x", "[REDACTED]"},
      {"adjacent matches", "sk-aaaaaaaa sk-bbbbbbbb,sk-cccccccc",
       "[REDACTED] [REDACTED],[REDACTED]"},
      // A secret starts a word: the same letters inside one are words.
      {"inside a word", "disk-usage-report", "disk-usage-report"},
      {"package name", "task-master-ai", "task-master-ai"},
      {"option", "--disk-cache-dir=/tmp/x", "--disk-cache-dir=/tmp/x"},
      {"hyphenated word", "risk-assessment", "risk-assessment"},
      {"bearer inside a word", "xBearer abcdefghijk", "xBearer abcdefghijk"},
      {"token prefix inside a word", "graphf_abcdefghij", "graphf_abcdefghij"},
      {"jwt inside a word", "keyeyJabcdefghij.abcdefghij.abcdefghij",
       "keyeyJabcdefghij.abcdefghij.abcdefghij"},
      {"key after a hyphen", "--key-sk-abcdefghij", "--key-[REDACTED]"},
      {"key after an underscore", "KEY_sk-abcdefghij", "KEY_[REDACTED]"},
      {"key in quotes", "\"sk-abcdefghij\"", "\"[REDACTED]\""},
      {"key after a letter beyond ASCII", "\u00e9sk-abcdefghij", "\u00e9[REDACTED]"},
      {"key after a byte that is not UTF-8", "\xffsk-abcdefghij", "\xff[REDACTED]"},
      {"key after a cut-off sequence", "a\xC3sk-abcdefghij", "a\xC3[REDACTED]"},
      {"key inside a word after a key", "sk-aaaaaaaa.task-bbbbbbbb", "[REDACTED].task-bbbbbbbb"},
      {"jwt", "id_token=" + jwt + " end", "id_token=[REDACTED] end"},
      {"capital jwt head", "EYJHBGCIOIJIUZI1.ABCDEFGHIJ.ABCDEFGHIJ", "[REDACTED]"},
      {"jwt part of nine", "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiO.dozjgNryP4J3",
       "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiO.dozjgNryP4J3"},
      {"jwt head of twelve", "eyJabcdefghi.abcdefghijk.abcdefghijk",
       "eyJabcdefghi.abcdefghijk.abcdefghijk"},
      {"jwt padding is not in the alphabet", jwt.substr(0, 60) + "==", "[REDACTED]=="},
      {"invalid UTF-8 is copied", "\xff sk-abcdefghij \xfe\xC3", "\xff [REDACTED] \xfe\xC3"},
      {"no match", "plain text: nothing to hide, sk- or Bearer.",
       "plain text: nothing to hide, sk- or Bearer."},
      {"empty", "", ""},
  };
  expect_masked(cases);
}

TEST(FullMaskTest, KeysAfterEscapesAndGluedFlags) {
  // URLs, form bodies and command lines reach error texts and logs with the
  // key after an escape or a flag's letter; words that merely hold the same
  // letters stay.
  const MaskCase cases[] = {
      {"query after an escaped equals sign", "GET /v1?api_key%3Dsk-abcdefghijkl HTTP/1.1",
       "GET /v1?api_key%3D[REDACTED] HTTP/1.1"},
      {"escaped header", "Authorization%3A%20Bearer%20sk-abcdefghijkl",
       "Authorization%3A%20[REDACTED]"},
      {"escaped header of any token", "Authorization%3A%20Bearer%20abcdefghijkl&x=1",
       "Authorization%3A%20[REDACTED]&x=1"},
      {"header escaped twice", "h=Authorization%253A%2520abcdefghijkl", "h=[REDACTED]"},
      {"bearer in a form body", "auth=Bearer+abcdefghijkl&next=1", "auth=[REDACTED]&next=1"},
      {"escaped bearer too short", "Bearer%20abc1234", "Bearer%20abc1234"},
      {"escaped JSON member", "%7B%22token%22%3A%22hf_abcdefghijkl%22%7D",
       "%7B%22token%22%3A%22[REDACTED]%22%7D"},
      {"lower-case escape", "key%3dfw_abcdefghij&x=1", "key%3d[REDACTED]&x=1"},
      {"escape escaped twice", "next=%2Fcb%253Fkey%25253Dsk-abcdefghij",
       "next=%2Fcb%253Fkey%25253D[REDACTED]"},
      {"jwt after an escape", "id_token%3DeyJhbGciOiJIUzI1.eyJzdWIiOiIx.dozjgNryP4J3jV",
       "id_token%3D[REDACTED]"},
      {"glued flag", "curl -ksk-4f9a2c7e1b3d https://x", "curl -k[REDACTED] https://x"},
      {"glued flag opens the text", "-Hsk-Zq3xY7mN2pL9", "-H[REDACTED]"},
      {"escape's letters are not the secret's", "%Bearer abcdefghijk", "%[REDACTED]"},
      {"package name", "npx task-master-ai", "npx task-master-ai"},
      {"long option", "--disk-cache-dir=/tmp/x", "--disk-cache-dir=/tmp/x"},
      {"hyphenated word", "risk-assessment", "risk-assessment"},
      {"word after an escape", "q%3Dtask-master-ai%20risk-assessment",
       "q%3Dtask-master-ai%20risk-assessment"},
      {"not an escape", "%3Gsk-abcdefghij", "%3Gsk-abcdefghij"},
      {"long option of one letter and more", "--ask-questions-first", "--ask-questions-first"},
      {"hyphen inside a word", "x-ksk-4f9a2c7e1b3d", "x-ksk-4f9a2c7e1b3d"},
      // JSON text writes a string's line feeds, tabs and quotes as backslash
      // escapes, which end a word like the characters they stand for.
      {"after an escaped line feed", R"({"out":"done\nsk-abcdefghijkl"})",
       R"({"out":"done\n[REDACTED]"})"},
      {"after an escaped tab", R"(cmd\thf_abcdefghijkl)", R"(cmd\t[REDACTED])"},
      {"after an escaped line end", R"(ok\r\nfw_abcdefghij)", R"(ok\r\n[REDACTED])"},
      {"after an escaped equals sign", R"(key\u003dsk-abcdefghijkl)", R"(key\u003d[REDACTED])"},
      {"between escaped quotes", R"(\u0022sk-abcdefghijkl\u0022)", R"(\u0022[REDACTED]\u0022)"},
      {"JSON quoted twice", R"("{\"a\":\"x\\nsk-abcdefghijkl\"}")",
       R"("{\"a\":\"x\\n[REDACTED]\"}")"},
      {"glued flag after an escape", R"(curl\n-ksk-4f9a2c7e1b3d)", R"(curl\n-k[REDACTED])"},
      // Escaped white space after the header's words is white space.
      {"bearer and a JSON-escaped space", R"(h: Bearer\u0020abcdefghijkl")", R"(h: [REDACTED]")"},
      {"bearer and a JSON-escaped tab", R"("Bearer\tabcdefghijkl")", R"("[REDACTED]")"},
      {"bearer and an escaped tab", "Bearer%09abcdefghijkl", "[REDACTED]"},
      {"bearer and an escaped line feed", "auth=Bearer%0Aabcdefghijkl&x=1", "auth=[REDACTED]&x=1"},
      {"bearer and an escaped no-break space", "Bearer%C2%A0abcdefghijkl", "[REDACTED]"},
      {"JSON-escaped bearer too short", R"(Bearer\nabc1234)", R"(Bearer\nabc1234)"},
      {"after an escaped letter beyond ASCII", "q=%C3%A9sk-abcdefgh", "q=%C3%A9[REDACTED]"},
      // After a glued flag, or an escape that may be a word's first letters,
      // only a key-shaped run goes (10 letters and digits with a digit among
      // them, or 30 of any); words stay, long ones too.
      {"glued flag and a real key", "-Hsk-proj-Ab3dEf6hIj9kLm", "-H[REDACTED]"},
      {"lone escape of hex letters and a real key", "x%desk-Zq3xY7mN2pL9vB", "x%de[REDACTED]"},
      {"glued flag and a token of letters only", "-Hhf_QmZtRkWpLcXvBnYhGfDsJaEuIoPqWeRtYu",
       "-H[REDACTED]"},
      {"glued flag and 10 with a digit", "-ksk-abcdefghi1", "-k[REDACTED]"},
      {"glued flag and 9 with a digit", "-ksk-abcdefgh1-x", "-ksk-abcdefgh1-x"},
      {"glued flag and 10 letters", "-ksk-abcdefghij", "-ksk-abcdefghij"},
      {"flag and a hyphenated word", "claude -ask-question", "claude -ask-question"},
      {"flag and a long word", "claude -ask-permissions", "claude -ask-permissions"},
      {"flag and a longer word", "-ask-administrator", "-ask-administrator"},
      {"flag and a task word", "run -tsk-scheduler-config", "run -tsk-scheduler-config"},
      {"flag and a long task word", "run -tsk-configuration", "run -tsk-configuration"},
      {"flag and a snake-case name", "python -whf_hub_download", "python -whf_hub_download"},
      {"flag and a longer snake-case name", "python -whf_hub_downloader",
       "python -whf_hub_downloader"},
      {"percent sign and a word", "the 100%desk-organizer", "the 100%desk-organizer"},
      {"percent sign and a long word", "the 100%desk-organization", "the 100%desk-organization"},
      {"percent sign escaped and a word", "the 100%25desk-organizer", "the 100%25desk-organizer"},
      {"flag and a word, then a key", "-ask-question-sk-abcdefghij", "-ask-question-[REDACTED]"},
  };
  expect_masked(cases);
  // A known key goes whole before the pattern runs, even where the pattern
  // would take only its head.
  EXPECT_EQ(redact::mask_with_key("bad key sk-abcdefgh.tail-9Zq", "sk-abcdefgh.tail-9Zq", "[KEY]"),
            "bad key [KEY]");
  // The error made safe to show goes through the same mask.
  const KovraError safe = redact::sanitize_error(
      KovraError(kovra_core::ErrorCode::Internal, "POST failed: client_secret%3Dsk-abcdefghijkl"),
      "");
  EXPECT_EQ(safe.message(), "POST failed: client_secret%3D[REDACTED]");
}

TEST(FullMaskTest, KeysAfterTerminalCodesAndHexEscapes) {
  // A tool's coloured output puts a colour code right before the key, its
  // ESC raw or written as in source code and JSON text; Python bytes and C
  // strings put a \xNN escape there. Each ends a word.
  const char* const escapes[] = {
      "\x1b[1;32m",        // raw, as a terminal receives it
      "\x1b[K",            // raw, erase to the line's end
      R"(\x1b[1;32m)",     // Python, shell, C
      R"(\X1B[0m)",        // in capitals
      R"(\u001b[1m)",      // JSON text
      R"(\\u001b[38;5;208m)",  // JSON quoted twice
      R"(\033[0;31m)",     // C and shell, in octal
      R"(\033)",           // a lone ESC
      R"(\x00)",           // Python bytes
      R"(\x3d)",           // C
      R"(\\x3D)",          // C quoted again
      R"(\xc3\xa9)",       // an escaped letter beyond ASCII
  };
  const std::string jwt =
      "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjM0NTY3ODkwIn0.dozjgNryP4J3jVmNHl0w5N_XgL0n3I9PlFUP0THsR8U";
  const std::string shapes[] = {
      "sk-abcdefghijkl",
      "sk-proj-Ab3dEf6hIj9kLm_x-9",
      "sk-ant-api03-Zq3xY7mN2pL9vB4cK8dR1tW6hF0j",
      "SK-ABCDEFGHIJ",
      "hf_abcdefghijkl",
      "HF_QmZtRkWpLcXvBnYhGf",
      "fw_abcdefghij",
      jwt,
      "Bearer abcdefghijkl",
      "BEARER sk-ABCDEFGHIJ.x",
      "Authorization: abcdefghijkl",
      "Authorization:\tBearer.abc.def",
  };
  for (std::string_view escape : escapes) {
    for (const std::string& shape : shapes) {
      EXPECT_EQ(redact::full_mask("Your key: " + std::string(escape) + shape + " end"),
                "Your key: " + std::string(escape) + "[REDACTED] end")
          << escape << " | " << shape;
    }
  }

  const MaskCase cases[] = {
      // Through more than one code, and glued flags after one.
      {"reset, then colour", "\x1b[0m\x1b[1;33msk-abcdefghijkl\x1b[0m", "\x1b[0m\x1b[1;33m[REDACTED]\x1b[0m"},
      {"colour ending in a capital", R"(\u001b[2Khf_abcdefghijkl)", R"(\u001b[2K[REDACTED])"},
      {"code with an intermediate byte", "\x1b[0\"qsk-abcdefghijkl", "\x1b[0\"q[REDACTED]"},
      {"the same in JSON text", R"(\u001b[0\"qsk-abcdefghijkl)", R"(\u001b[0\"q[REDACTED])"},
      {"glued flag after a colour code", "\x1b[1m-ksk-4f9a2c7e1b3d", "\x1b[1m-k[REDACTED]"},
      {"glued flag after a hex escape", R"(\x0a-Hsk-Zq3xY7mN2pL9)", R"(\x0a-H[REDACTED])"},
      // Escaped white space after the header's words is white space.
      {"bearer and a hex-escaped space", R"(Bearer\x20abcdefghijkl)", "[REDACTED]"},
      {"bearer and a hex-escaped no-break space", R"(Bearer\xc2\xa0abcdefghijkl)", "[REDACTED]"},
      {"header and a hex-escaped tab", R"(Authorization:\x09abcdefghijkl)", "[REDACTED]"},
      // A lone escape of two hex letters may be a word's first letters:
      // only a key-shaped run goes after it.
      {"lone hex escape of letters and a real key", R"(\xdesk-Zq3xY7mN2pL9vB)", R"(\xde[REDACTED])"},
      {"lone hex escape of letters and a word", R"(C:\xdesk-organization)", R"(C:\xdesk-organization)"},
      {"lone hex escape of letters and letters", R"(\xdesk-abcdefghijkl)", R"(\xdesk-abcdefghijkl)"},
      // Coloured words stay, even those holding a key's letters.
      {"coloured word", "\x1b[1mask-permissions\x1b[0m", "\x1b[1mask-permissions\x1b[0m"},
      {"coloured package", R"(\u001b[32mtask-master-ai\u001b[39m)", R"(\u001b[32mtask-master-ai\u001b[39m)"},
      {"coloured flag and a long word", R"(\x1b[1m-ask-permissions)", R"(\x1b[1m-ask-permissions)"},
      {"coloured flag and a task word", "\x1b[36m-tsk-configuration", "\x1b[36m-tsk-configuration"},
      {"coloured key too short", "\x1b[1msk-abcdefg", "\x1b[1msk-abcdefg"},
      {"coloured bearer too short", R"(\033[1mBearer abc1234)", R"(\033[1mBearer abc1234)"},
      {"not a hex escape", R"(\x3gsk-abcdefghij)", R"(\x3gsk-abcdefghij)"},
      {"a word after an x", R"(C:\xdisk-usage-report)", R"(C:\xdisk-usage-report)"},
      {"hex escape and a package", R"(\x22task-master-ai\x22)", R"(\x22task-master-ai\x22)"},
  };
  expect_masked(cases);
}

TEST(FullMaskTest, TokenPrefixForms) {
  for (std::string_view pair : redact::kTokenPrefixes) {
    const std::string lower(pair);
    std::string upper = lower;
    for (char& ch : upper) ch = static_cast<char>(ch - 'a' + 'A');
    EXPECT_EQ(redact::full_mask("t=" + lower + "_abcdefgh-12"), "t=[REDACTED]") << pair;
    EXPECT_EQ(redact::full_mask(upper + "_ABCDEFGH"), "[REDACTED]") << pair;
    EXPECT_EQ(redact::full_mask(lower + "_abcdefg"), lower + "_abcdefg") << pair;
    // The pair takes an underscore, not the hyphen of the key form.
    EXPECT_EQ(redact::full_mask(lower + "-abcdefghij"), lower + "-abcdefghij") << pair;
  }
}

TEST(FullMaskTest, LongInputsStayLinearAndExact) {
  // A 10 MiB token and a 10 MiB log with a few secrets: no recursion, no
  // quadratic rescans (the test would time out), exact output.
  const std::string token = "Bearer " + std::string(10 << 20, 'a');
  EXPECT_EQ(redact::full_mask(token), "[REDACTED]");

  std::string log;
  std::string expected;
  for (int line = 1; log.size() < (10u << 20); ++line) {
    log += "INFO request ok path=/v1/models latency=12ms\n";
    expected += "INFO request ok path=/v1/models latency=12ms\n";
    if (line % 1000 == 0) {
      log += "WARN retry with sk-abcdefghijklmnop\n";
      expected += "WARN retry with [REDACTED]\n";
    }
  }
  EXPECT_EQ(redact::full_mask(log), expected);

  // Many short matches separated by dots, each search must start where the
  // last one ended.
  std::string dotted;
  std::string dotted_expected;
  for (int i = 0; i < 200000; ++i) {
    dotted += "sk-aaaaaaaa.";
    dotted_expected += "[REDACTED].";
  }
  EXPECT_EQ(redact::full_mask(dotted), dotted_expected);

  // Control sequences and \x escapes: one sequence of 10 MiB of parameters,
  // a coloured key every 30 bytes, and 10 MiB of coloured near misses.
  const std::string long_code = R"(\x1b[)" + std::string(10 << 20, ';') + "m";
  EXPECT_EQ(redact::full_mask(long_code + "sk-abcdefghij"), long_code + "[REDACTED]");
  std::string coloured;
  std::string coloured_expected;
  std::string near_misses;
  while (coloured.size() < (10u << 20)) {
    coloured += "\x1b[1;32msk-aaaaaaaa\x1b[0m\\x00";
    coloured_expected += "\x1b[1;32m[REDACTED]\x1b[0m\\x00";
    near_misses += "\x1b[1m-ask-permissions\x1b[0m\\xdesk-organization\\u001b[2Ktask-master-ai ";
  }
  EXPECT_EQ(redact::full_mask(coloured), coloured_expected);
  EXPECT_EQ(redact::full_mask(near_misses), near_misses);
}

TEST(FullMaskTest, FirstUseFromManyThreads) {
  // Each test runs in a process of its own, so this is the first use.
  std::vector<std::string> results(8);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < results.size(); ++i) {
    threads.emplace_back([&results, i] { results[i] = redact::full_mask("x sk-abcdefghij y"); });
  }
  for (std::thread& t : threads) t.join();
  for (const std::string& r : results) EXPECT_EQ(r, "x [REDACTED] y");
  EXPECT_EQ(&redact::secret_re(), &redact::secret_re());
  EXPECT_TRUE(redact::secret_re().ok());
}

TEST(PrefixSuffixTest, CountsCodePoints) {
  struct Case {
    const char* name;
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"empty", "", ""},
      {"short", "abc", "***"},
      {"ten", "0123456789", "**********"},
      {"eleven", "0123456789a", "012345\u2026789a"},
      {"platform key", "sk-abcdefghijklmnop", "sk-abc\u2026mnop"},
      {"ten two-byte characters", "\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9",
       "**********"},
      {"eleven CJK characters", "密钥一二三四五六七八九", "密钥一二三四\u2026六七八九"},
      {"four-byte characters", "😀😀😀😀😀😀x😀😀😀😀", "😀😀😀😀😀😀\u2026😀😀😀😀"},
      {"invalid UTF-8 repaired",
       "\xff"
       "abcdefghij",
       "\uFFFDabcde\u2026ghij"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(redact::prefix_suffix(c.in), c.out) << c.name;
  }
}

}  // namespace
