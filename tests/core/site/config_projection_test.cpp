/*
 * Checks how a published desktop configuration is projected onto a SiteConfig: the provider id,
 * default model, relay lines and relay base URL are overwritten in place and the rest is kept. The
 * base URL follows the default line id, and stays when no line has that id. The tests start from
 * the built-in site and compare whole values, so an unexpected change to another member shows up.
 */
#include "core/site/config_projection.h"

#include <gtest/gtest.h>

namespace {

namespace dc = kovra_core::desktop_config;
using kovra_core::site::LineConfig;
using kovra_core::site::SiteConfig;

dc::PublishedDesktopConfig published(std::string default_line_id) {
  dc::PublishedDesktopConfig c;
  c.product = "kovra-desktop";
  c.schema_version = 1;
  c.config_version = 3;
  c.published_at = "2025-01-01T00:00:00Z";
  c.config.codex = {"gpt-p", "high", "fast", "prov", "Prov", {"unelevated"}};
  c.config.claude = {"claude-p"};
  c.config.relay.default_line_id = std::move(default_line_id);
  // Two lines share the id "b", so a lookup by id has to choose between them.
  c.config.relay.lines = {{"a", "A", "https://a.example.com"},
                          {"b", "B", "https://b.example.com"},
                          {"b", "B2", "https://b2.example.com"}};
  return c;
}

TEST(ConfigProjectionTest, CopiesProviderModelLinesAndDefaultBase) {
  const SiteConfig builtin = SiteConfig::builtin();
  SiteConfig site = builtin;
  dc::project_desktop_config(site, published("b"));

  EXPECT_EQ(site.codex_provider_id, "prov");
  EXPECT_EQ(site.codex_default_model, "gpt-p");
  // Order and duplicates are kept; the two members that the published lines lack are filled with
  // 100 and no value.
  const std::vector<LineConfig> lines = {{"a", "A", "https://a.example.com", 100, std::nullopt},
                                         {"b", "B", "https://b.example.com", 100, std::nullopt},
                                         {"b", "B2", "https://b2.example.com", 100, std::nullopt}};
  EXPECT_EQ(site.lines, lines);
  // The first line with the default id wins.
  EXPECT_EQ(site.relay_base_url, "https://b.example.com");

  // Everything else stays as it was.
  SiteConfig rest = site;
  // With the four projected members set back, equality with the built-in site proves that nothing
  // else changed.
  rest.codex_provider_id = builtin.codex_provider_id;
  rest.codex_default_model = builtin.codex_default_model;
  rest.lines = builtin.lines;
  rest.relay_base_url = builtin.relay_base_url;
  EXPECT_EQ(rest, builtin);

  // Projecting again gives the same site.
  SiteConfig twice = site;
  dc::project_desktop_config(twice, published("b"));
  EXPECT_EQ(twice, site);
}

TEST(ConfigProjectionTest, WithoutDefaultLineTheBaseStays) {
  SiteConfig site = SiteConfig::builtin();
  const std::string before = site.relay_base_url;
  dc::project_desktop_config(site, published("missing"));
  EXPECT_EQ(site.lines.size(), 3u);
  EXPECT_EQ(site.relay_base_url, before);

  // An empty list still replaces the site's lines, but then no line matches "a" and the base URL
  // stays.
  dc::PublishedDesktopConfig empty = published("a");
  empty.config.relay.lines.clear();
  dc::project_desktop_config(site, empty);
  EXPECT_TRUE(site.lines.empty());
  EXPECT_EQ(site.relay_base_url, before);
}

TEST(ConfigProjectionTest, VersionZeroChangesNothing) {
  const SiteConfig builtin = SiteConfig::builtin();
  SiteConfig site = builtin;
  dc::PublishedDesktopConfig compat = published("a");
  // Version 0 turns the projection off, although the other members hold usable values.
  compat.config_version = 0;
  dc::project_desktop_config(site, compat);
  EXPECT_EQ(site, builtin);
}

}  // namespace
