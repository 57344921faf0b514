#include "core/site/site.h"

#include <gtest/gtest.h>

#include "core/site/build_settings.h"

namespace {

namespace json = kovra_core::json;
namespace build_settings = kovra_core::build_settings;
using kovra_core::ErrorCode;
using kovra_core::site::LineConfig;
using kovra_core::site::SiteConfig;

// "https://" and a host: no port, path, query or trailing "/".
bool is_https_origin(const std::string& url) {
  if (!url.starts_with("https://") || url.size() == 8) return false;
  return url.find_first_of(":/?#@", 8) == std::string::npos;
}

TEST(SiteBuiltinTest, ParsesAndValidates) {
  const SiteConfig site = SiteConfig::builtin();
  EXPECT_TRUE(site.validate_runtime().ok());
  EXPECT_EQ(site.site_id, "kovrani");
  EXPECT_EQ(site.display_name, "kovrani");
  EXPECT_EQ(site.app_title, std::optional<std::string>("Kovra 助手"));
  EXPECT_EQ(site.product_name, std::optional<std::string>("Kovra Desktop"));
  EXPECT_EQ(site.auto_key_name, std::optional<std::string>("Kovra Auto"));
  EXPECT_EQ(site.quota_per_unit, 500000);
  EXPECT_EQ(site.codex_provider_id, "kovrani");
  EXPECT_EQ(site.codex_default_model, "gpt-6-astra");
  EXPECT_EQ(site.codex_pinned_version, "0.153.4");
  EXPECT_FALSE(site.codex_desktop_windows_installer_url.has_value());
  EXPECT_EQ(site.client_id.size(), 28u);

  // One main origin for the issuer, the relay, the web site and the main line.
  EXPECT_TRUE(is_https_origin(site.issuer)) << site.issuer;
  EXPECT_EQ(site.relay_base_url, site.issuer);
  EXPECT_EQ(site.web_url, site.issuer);

  struct Line {
    const char* id;
    std::uint32_t weight;
  };
  const Line expected[] = {{"main", 100}, {"cdn", 90}, {"us", 80}, {"hk", 85}};
  ASSERT_EQ(site.lines.size(), 4u);
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(site.lines[i].id, expected[i].id);
    EXPECT_EQ(site.lines[i].weight, expected[i].weight);
    EXPECT_TRUE(is_https_origin(site.lines[i].base_url)) << site.lines[i].base_url;
    EXPECT_TRUE(site.lines[i].description.has_value());
  }
  EXPECT_EQ(site.lines[0].base_url, site.issuer);
  EXPECT_EQ(site.lines[0].display_name, "大陆优化线路");
  EXPECT_EQ(site.lines[3].description,
            std::optional<std::string>("适合港澳台及亚洲地区，也可作为大陆用户的备用线路。"));

  // A fresh record on every call.
  EXPECT_EQ(SiteConfig::builtin(), site);
}

TEST(SiteBuiltinTest, BuildSettingsAreHttpsOrigins) {
  ASSERT_EQ(build_settings::login_routes().size(), 5u);
  for (const auto& route : build_settings::login_routes()) {
    EXPECT_TRUE(is_https_origin(std::string(route.origin))) << route.id;
    EXPECT_EQ(build_settings::login_route_origin(route.id), route.origin);
  }
  EXPECT_FALSE(build_settings::login_route_origin("main").has_value());
  EXPECT_FALSE(build_settings::login_route_origin("HK").has_value());
  EXPECT_EQ(build_settings::node_mirrors().size(), 4u);
  EXPECT_TRUE(build_settings::node_mirrors().back().ends_with("/dist"));
  EXPECT_TRUE(build_settings::update_endpoint().ends_with(
      "/kovra-desktop/updater/{{target}}/{{arch}}.json"));
  // Both StepFun hosts ask the main host.
  ASSERT_EQ(build_settings::balance_hosts().size(), 7u);
  const auto& second = build_settings::balance_hosts()[3];
  EXPECT_EQ(second.kind, "stepfun");
  EXPECT_EQ(build_settings::balance_host(second.host), &second);
  EXPECT_EQ(second.balance_url, build_settings::balance_hosts()[2].balance_url);
  EXPECT_EQ(build_settings::balance_host("nowhere.example.invalid"), nullptr);
}

SiteConfig valid_site() {
  SiteConfig s = SiteConfig::builtin();
  s.client_id = "registered-client";
  return s;
}

TEST(SiteValidateTest, ClientIdThenHttpsEndpoints) {
  const std::string no_client = "registered native OIDC client_id is missing from this build";
  const std::string not_https = "site configuration contains a non-HTTPS endpoint";
  struct Case {
    const char* name;
    void (*change)(SiteConfig&);
    std::string expected;  // "" for success
  };
  const Case cases[] = {
      {"valid", [](SiteConfig&) {}, ""},
      {"blank client id", [](SiteConfig& s) { s.client_id = " \t\u3000"; }, no_client},
      {"empty client id", [](SiteConfig& s) { s.client_id = ""; }, no_client},
      {"placeholder", [](SiteConfig& s) { s.client_id = "<REPLACE_WITH_CLIENT_ID>"; }, no_client},
      {"lower-case word", [](SiteConfig& s) { s.client_id = "replace-me"; }, ""},
      {"spaces before issuer", [](SiteConfig& s) { s.issuer = "  https://x"; }, ""},
      {"ideographic space before relay",
       [](SiteConfig& s) { s.relay_base_url = "\u3000https://x"; }, ""},
      {"http issuer", [](SiteConfig& s) { s.issuer = "http://x"; }, not_https},
      {"capital scheme", [](SiteConfig& s) { s.issuer = "HTTPS://x"; }, not_https},
      {"http relay", [](SiteConfig& s) { s.relay_base_url = "http://x"; }, not_https},
      {"http line", [](SiteConfig& s) { s.lines[2].base_url = "http://x"; }, not_https},
      {"http web url", [](SiteConfig& s) { s.web_url = "http://x"; }, ""},
      {"no lines", [](SiteConfig& s) { s.lines.clear(); }, ""},
      {"both wrong",
       [](SiteConfig& s) {
         s.client_id = "";
         s.issuer = "http://x";
       },
       no_client},
  };
  for (const Case& c : cases) {
    SiteConfig s = valid_site();
    c.change(s);
    auto r = s.validate_runtime();
    if (c.expected.empty()) {
      EXPECT_TRUE(r.ok()) << c.name << ": " << r.error().message();
      continue;
    }
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().code(), ErrorCode::ConfigAmbiguous) << c.name;
    EXPECT_EQ(r.error().message(), c.expected) << c.name;
    EXPECT_TRUE(r.error().params().empty());
  }
}

TEST(SiteJsonTest, LinesAndOptionalMembers) {
  auto line = json::read_text<LineConfig>(R"({"id":"a","display_name":"A","base_url":"b"})");
  ASSERT_TRUE(line.ok());
  EXPECT_EQ(line->weight, 0u);
  EXPECT_EQ(json::to_compact(json::write(*line)).value(),
            R"({"id":"a","display_name":"A","base_url":"b","weight":0})");
  for (const char* weight : {"-1", "4294967296", "1.0"}) {
    EXPECT_FALSE(
        json::read_text<LineConfig>(
            std::string(R"({"id":"a","display_name":"A","base_url":"b","weight":)") + weight + "}")
            .ok())
        << weight;
  }

  json::Json site = json::write(SiteConfig::builtin());
  site.erase("app_title");
  site["lines"][0]["extra"] = json::Json::array();
  auto read = json::read<SiteConfig>(site);
  ASSERT_TRUE(read.ok()) << read.error().message();
  EXPECT_TRUE(json::write(*read).at("app_title").is_null());

  site.erase("lines");
  EXPECT_EQ(json::read<SiteConfig>(site).error().message(), "missing field `lines`");
  EXPECT_EQ(json::read_text<SiteConfig>(R"({"site_id":"a","site_id":"b"})").error().message(),
            "duplicate field `site_id`");

  // Line lists compare position by position, description included.
  LineConfig with_empty = *line;
  with_empty.description = "";
  EXPECT_NE(std::vector<LineConfig>{*line}, std::vector<LineConfig>{with_empty});
  const auto lines = SiteConfig::builtin().lines;
  EXPECT_NE(lines, (std::vector<LineConfig>{lines[1], lines[0], lines[2], lines[3]}));
}

}  // namespace
