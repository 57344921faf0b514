/*
 * Builds small asset tables, asks serve for request paths and checks the body, content type and
 * Content-Security-Policy that come back. A second test feeds a table with no entry document and
 * one with undecodable bytes, and expects both to serve nothing. When KOVRA_HAVE_PAGE_ASSETS is
 * defined, a third test takes the embedded page, recomputes the digests of its scripts and looks
 * for them in the entry document's policy. It then builds the desktop context from the same table
 * to check the icon and window defaults.
 */
#include "desktop/assets.h"

#include <gtest/gtest.h>
#include <zstd.h>

#include <deque>
#include <string>
#include <utility>
#include <vector>

#include "core/digest.h"
#include "core/encoding.h"
#include "desktop/context.h"
#include "table_builder.h"

namespace kovra_desktop::assets {
namespace {

// The eight bytes are the PNG file signature; the appended text makes the body more than a bare
// signature, so a test on the prefix is enough.
const std::string kPng = std::string("\x89PNG\r\n\x1a\n", 8) + "rest";

TEST(Assets, ServesEveryPathWithTheRightTypeAndPolicy) {
  TableBuilder b;
  b.add("/index.html", "<!doctype html><p>index</p>")
      .add("/assets/app.js", "console.log(1)")
      .add("/assets/app.css", "p{}")
      .add("/logo.png", kPng)
      .add("/brands/mark.svg", "<svg xmlns='http://www.w3.org/2000/svg'/>")
      .add("/brands/SOURCES.md", "# sources")
      .add("/notes.txt", "plain")
      .add("/docs/index.html", "<p>docs</p>")
      .add("/about.html", "<p>about</p>")
      .add("/a b.txt", "spaced")
      .add("/brands/LICENSE", "<script>alert(1)</script>");
  const AssetTable table = b.build();
  const std::string policy = content_security_policy(b.script_hashes_, b.index_hashes_);
  EXPECT_EQ(
      policy,
      "default-src 'self'; script-src 'self' 'sha256-script' 'sha256-inline'; style-src 'self' "
      "'unsafe-inline'; img-src 'self' data:; connect-src 'self'; base-uri 'none'; "
      "form-action 'none'; frame-ancestors 'none'; object-src 'none'");
  struct Case {
    const char* request;
    const char* body_start;
    const char* type;
    // True for rows answered with the entry document, which expect the policy built from both hash
    // lists. In the other rows an HTML body expects the policy without the index hashes, and any
    // other type expects an empty policy.
    bool index_policy;
  };
  // The rows cover how a request finds its entry. "/lines" matches nothing and falls back to the
  // entry document, "/docs" and "/docs/" reach /docs/index.html, "/about" reaches /about.html, and
  // "/a%20b.txt" is percent-decoded before the lookup.
  const Case cases[] = {
      {"/", "<!doctype html><p>index", "text/html", true},
      {"", "<!doctype html><p>index", "text/html", true},
      {"/lines", "<!doctype html><p>index", "text/html", true},
      {"/index.html", "<!doctype html><p>index", "text/html", true},
      {"/assets/app.js", "console", "text/javascript", false},
      {"/assets/app.css", "p{}", "text/css", false},
      {"/logo.png", "\x89PNG", "image/png", false},
      {"/brands/mark.svg", "<svg", "image/svg+xml", false},
      {"/brands/SOURCES.md", "# sources", "text/plain", false},
      // An unknown ending is served as a document, so it gets the policy too.
      {"/brands/LICENSE", "<script>", "text/html", false},
      {"/notes.txt", "plain", "text/plain", false},
      {"/docs", "<p>docs", "text/html", false},
      {"/docs/", "<p>docs", "text/html", false},
      {"/about", "<p>about", "text/html", false},
      {"/a%20b.txt", "spaced", "text/plain", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    auto served = serve(table, c.request);
    ASSERT_TRUE(served.has_value());
    // rfind with start position 0 can match only at the front, so this is a prefix test: 0 on a
    // match, npos otherwise.
    EXPECT_EQ(served->body.rfind(c.body_start, 0), 0u) << served->body;
    EXPECT_EQ(served->content_type, c.type);
    const bool html = served->content_type == "text/html";
    if (c.index_policy) {
      EXPECT_EQ(served->content_security_policy, policy);
    } else if (html) {
      // Other documents get an empty second list, so the hashes meant for the entry document do
      // not admit inline scripts here.
      EXPECT_EQ(served->content_security_policy,
                content_security_policy(b.script_hashes_, {}));
    } else {
      EXPECT_EQ(served->content_security_policy, "");
    }
  }
}

TEST(Assets, DamagedOrMissingEntryDocumentServesNothing) {
  TableBuilder b;
  b.add("/app.js", "x");
  EXPECT_EQ(serve(b.build(), "/"), std::nullopt);
  // The entry exists, but its four bytes are not a zstd frame, so the failure comes from
  // decompression and not from the lookup. The table below only views this object, which must
  // therefore outlive it.
  Entry broken{"/index.html", {reinterpret_cast<const unsigned char*>("junk"), 4}, 10};
  AssetTable table{std::span<const Entry>(&broken, 1), {}, {}};
  EXPECT_EQ(serve(table, "/"), std::nullopt);
  EXPECT_FALSE(context::build(table).ok());
}

#ifdef KOVRA_HAVE_PAGE_ASSETS
// Makes the source expression a browser compares with: the raw 32-byte SHA-256 digest, not its hex
// form, in base64 (44 characters), with the single quotes that the policy syntax requires.
std::string hash_source(std::string_view text) {
  const auto d = kovra_core::digest::sha256(text);
  return "'sha256-" +
         kovra_core::encoding::base64_encode(
             std::string_view(reinterpret_cast<const char*>(d.data()), d.size())) +
         "'";
}

// The built page: the policy of the entry document allows exactly its own
// inline script and the page's script files, by digest.
TEST(PageAssets, EntryDocumentPolicyCarriesTheDigestsOfThePagesScripts) {
  const AssetTable& table = embedded();
  auto index = serve(table, "/");
  ASSERT_TRUE(index.has_value());
  const std::string& html = index->body;
  // Matches only a tag without attributes, so tags that load a file through src are passed over.
  // The 8 below is the length of that tag: with open at 100 and close at 150, the script is the 42
  // bytes from 108. They are hashed exactly as they stand, since one changed space gives another
  // digest.
  const auto open = html.find("<script>");
  ASSERT_NE(open, std::string::npos);
  const auto close = html.find("</script>", open);
  const std::string inline_script = html.substr(open + 8, close - open - 8);
  EXPECT_NE(inline_script.find("kovra.appearance"), std::string::npos);
  EXPECT_NE(index->content_security_policy.find(hash_source(inline_script)), std::string::npos);

  // Every script file is named by the entry document or, for a page loaded
  // on first use, by another script that imports it.
  std::vector<std::pair<std::string, std::string>> scripts;
  for (const Entry& e : table.entries) {
    if (!e.path.ends_with(".js")) continue;
    auto body = decompress(e);
    ASSERT_TRUE(body.ok());
    EXPECT_NE(index->content_security_policy.find(hash_source(*body)), std::string::npos) << e.path;
    // The body is moved only after its digest has been checked above. The texts are kept because
    // the import search below needs all of them at once.
    scripts.emplace_back(std::string(e.path), std::move(*body));
  }
  bool sessions_chunk = false;
  for (const auto& script : scripts) {
    const std::string& path = script.first;
    const std::string file = path.substr(path.rfind('/') + 1);
    bool imported = false;
    // Searches for the bare file name, since an import may use a relative path. A script that
    // mentions its own name does not count as imported.
    for (const auto& [other, text] : scripts)
      imported |= other != path && text.find(file) != std::string::npos;
    EXPECT_TRUE(html.find(path) != std::string::npos || imported) << path;
    // Needs both halves: another script names the chunk and the entry document does not. A chunk
    // that the entry document also named would leave the flag false.
    sessions_chunk |= file.starts_with("SessionsPage-") && imported && html.find(path) == std::string::npos;
  }
  EXPECT_TRUE(sessions_chunk) << "the sessions page is a chunk of its own, loaded on first use";
  EXPECT_GE(scripts.size(), 2u);
  auto ctx = context::build(table);
  ASSERT_TRUE(ctx.ok());
  EXPECT_EQ(ctx->default_icon_png.substr(0, 4), "\x89PNG");
  EXPECT_EQ(ctx->window.width, 960u);
  EXPECT_FALSE(ctx->window.visible);
}
#endif

}  // namespace
}  // namespace kovra_desktop::assets
