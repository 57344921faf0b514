# Settings of the build: the hosts that one deployment serves and calls, and
# the sign-in client identifier the platform issued to it. The defaults are
# neutral placeholders under .invalid; a build for a real platform sets them
# on the command line (-DKOVRA_PLATFORM_HOST=...). Every value lands in one
# generated header read by src/core/site/build_settings.cpp and in the built-in
# site description compiled from src/core/site/site.json.

function(kovra_host_setting name default doc)
  set(${name} "${default}" CACHE STRING "${doc}")
  if(NOT "${${name}}" MATCHES "^[a-z0-9]([a-z0-9.-]*[a-z0-9])?$")
    message(FATAL_ERROR "${name} must be a lower-case host name without scheme, port or path: "
                        "'${${name}}'")
  endif()
endfunction()

kovra_host_setting(KOVRA_PLATFORM_HOST "kovrani.example.invalid"
  "Platform main host: sign-in issuer, relay, web site and the main line")
kovra_host_setting(KOVRA_LINE_CDN_HOST "cdn.kovrani.example.invalid" "Relay line 'cdn'")
kovra_host_setting(KOVRA_LINE_US_HOST "us.kovrani.example.invalid" "Relay line 'us'")
kovra_host_setting(KOVRA_LINE_HK_HOST "hk.kovrani.example.invalid" "Relay line 'hk'")

kovra_host_setting(KOVRA_ROUTE_HK_HOST "login-hk.kovrani.example.invalid" "Login route 'hk'")
kovra_host_setting(KOVRA_ROUTE_US_HOST "login-us.kovrani.example.invalid" "Login route 'us'")
kovra_host_setting(KOVRA_ROUTE_CF_HOST "login-cf.kovrani.example.invalid" "Login route 'cf'")
kovra_host_setting(KOVRA_ROUTE_CDN_HOST "login-cdn.kovrani.example.invalid" "Login route 'cdn'")
kovra_host_setting(KOVRA_ROUTE_QUASSIMONDE_HOST "login-quassimonde.kovrani.example.invalid"
  "Login route 'quassimonde'")

kovra_host_setting(KOVRA_REFUSED_ISSUER_DOMAIN "denied.example.invalid"
  "Domain (and its subdomains) refused as an issuer on anonymous surfaces")
kovra_host_setting(KOVRA_UPDATE_HOST "updates.kovrani.example.invalid" "Host of the update feed")
# The minisign public key that signs releases (its key line, or the base64
# text of its key file); a key containing "REPLACE" leaves online updates off.
set(KOVRA_UPDATE_PUBLIC_KEY "REPLACE_WITH_RELEASE_PUBLIC_KEY" CACHE STRING
  "minisign public key of the update packages")
if(NOT KOVRA_UPDATE_PUBLIC_KEY MATCHES "^[A-Za-z0-9+/=_]+$")
  message(FATAL_ERROR "KOVRA_UPDATE_PUBLIC_KEY must be base64 text: '${KOVRA_UPDATE_PUBLIC_KEY}'")
endif()

kovra_host_setting(KOVRA_NODE_MIRROR_NPM_HOST "node-mirror-npm.example.invalid"
  "Node.js downloads mirror of a China npm mirror (path /mirrors/node)")
kovra_host_setting(KOVRA_NODE_MIRROR_CLOUD_A_HOST "node-mirror-a.example.invalid"
  "Node.js release mirror of a cloud vendor (path /nodejs-release)")
kovra_host_setting(KOVRA_NODE_MIRROR_CLOUD_B_HOST "node-mirror-b.example.invalid"
  "Node.js mirror of a second cloud vendor (path /nodejs)")
kovra_host_setting(KOVRA_NODE_OFFICIAL_HOST "nodejs.example.invalid"
  "Official Node.js download site (path /dist)")
kovra_host_setting(KOVRA_NPM_REGISTRY_HOST "registry.npm.example.invalid" "Official npm registry")
kovra_host_setting(KOVRA_NPM_MIRROR_REGISTRY_HOST "registry.npm-mirror.example.invalid"
  "China npm mirror registry")
kovra_host_setting(KOVRA_CLAUDE_DOWNLOAD_HOST "claude-desktop.example.invalid"
  "Host of the Claude desktop app's official download page (path /download)")

kovra_host_setting(KOVRA_BALANCE_OPENROUTER_HOST "openrouter.example.invalid" "OpenRouter API host")
kovra_host_setting(KOVRA_BALANCE_NOVITA_HOST "novita.example.invalid" "Novita AI API host")
kovra_host_setting(KOVRA_BALANCE_STEPFUN_HOST "stepfun.example.invalid" "StepFun main API host")
kovra_host_setting(KOVRA_BALANCE_STEPFUN_SECOND_HOST "stepfun-second.example.invalid"
  "StepFun second API host")
kovra_host_setting(KOVRA_BALANCE_DEEPSEEK_HOST "deepseek.example.invalid" "DeepSeek API host")
kovra_host_setting(KOVRA_BALANCE_SILICONFLOW_CN_HOST "siliconflow-cn.example.invalid"
  "SiliconFlow mainland-China API host")
kovra_host_setting(KOVRA_BALANCE_SILICONFLOW_EN_HOST "siliconflow-en.example.invalid"
  "SiliconFlow international API host")

set(KOVRA_CLIENT_ID "kovra-desktop-example-client" CACHE STRING
  "OAuth client identifier that the platform issued to this application")
if(NOT KOVRA_CLIENT_ID MATCHES "^[A-Za-z0-9._~-]+$")
  message(FATAL_ERROR "KOVRA_CLIENT_ID must be a plain identifier: '${KOVRA_CLIENT_ID}'")
endif()

set(KOVRA_GENERATED_DIR ${PROJECT_BINARY_DIR}/generated)

# The site description, with the hosts and the client identifier filled in,
# as a raw string literal.
set(kovra_site_source ${PROJECT_SOURCE_DIR}/src/core/site/site.json)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${kovra_site_source})
file(READ ${kovra_site_source} kovra_site_template)
string(CONFIGURE "${kovra_site_template}" KOVRA_SITE_JSON @ONLY)
if(KOVRA_SITE_JSON MATCHES "\\)kovra_site\"")
  message(FATAL_ERROR "site.json must not contain the text )kovra_site\"")
endif()
file(CONFIGURE OUTPUT ${KOVRA_GENERATED_DIR}/kovra_generated/site_json.h
  CONTENT "// Generated from src/core/site/site.json by CMake; do not edit.\n#pragma once\n\nnamespace kovra_core::site::generated {\ninline constexpr const char* kSiteJson = R\"kovra_site(@KOVRA_SITE_JSON@)kovra_site\";\n}\n"
  @ONLY)

file(CONFIGURE OUTPUT ${KOVRA_GENERATED_DIR}/kovra_generated/build_settings_values.h
  CONTENT "// Generated by cmake/KovraBuildSettings.cmake; do not edit.
#pragma once

#define KOVRA_BS_ROUTE_HK_HOST \"@KOVRA_ROUTE_HK_HOST@\"
#define KOVRA_BS_ROUTE_US_HOST \"@KOVRA_ROUTE_US_HOST@\"
#define KOVRA_BS_ROUTE_CF_HOST \"@KOVRA_ROUTE_CF_HOST@\"
#define KOVRA_BS_ROUTE_CDN_HOST \"@KOVRA_ROUTE_CDN_HOST@\"
#define KOVRA_BS_ROUTE_QUASSIMONDE_HOST \"@KOVRA_ROUTE_QUASSIMONDE_HOST@\"
#define KOVRA_BS_REFUSED_ISSUER_DOMAIN \"@KOVRA_REFUSED_ISSUER_DOMAIN@\"
#define KOVRA_BS_UPDATE_HOST \"@KOVRA_UPDATE_HOST@\"
#define KOVRA_BS_UPDATE_PUBLIC_KEY \"@KOVRA_UPDATE_PUBLIC_KEY@\"
#define KOVRA_BS_NODE_MIRROR_NPM_HOST \"@KOVRA_NODE_MIRROR_NPM_HOST@\"
#define KOVRA_BS_NODE_MIRROR_CLOUD_A_HOST \"@KOVRA_NODE_MIRROR_CLOUD_A_HOST@\"
#define KOVRA_BS_NODE_MIRROR_CLOUD_B_HOST \"@KOVRA_NODE_MIRROR_CLOUD_B_HOST@\"
#define KOVRA_BS_NODE_OFFICIAL_HOST \"@KOVRA_NODE_OFFICIAL_HOST@\"
#define KOVRA_BS_NPM_REGISTRY_HOST \"@KOVRA_NPM_REGISTRY_HOST@\"
#define KOVRA_BS_NPM_MIRROR_REGISTRY_HOST \"@KOVRA_NPM_MIRROR_REGISTRY_HOST@\"
#define KOVRA_BS_CLAUDE_DOWNLOAD_HOST \"@KOVRA_CLAUDE_DOWNLOAD_HOST@\"
#define KOVRA_BS_BALANCE_OPENROUTER_HOST \"@KOVRA_BALANCE_OPENROUTER_HOST@\"
#define KOVRA_BS_BALANCE_NOVITA_HOST \"@KOVRA_BALANCE_NOVITA_HOST@\"
#define KOVRA_BS_BALANCE_STEPFUN_HOST \"@KOVRA_BALANCE_STEPFUN_HOST@\"
#define KOVRA_BS_BALANCE_STEPFUN_SECOND_HOST \"@KOVRA_BALANCE_STEPFUN_SECOND_HOST@\"
#define KOVRA_BS_BALANCE_DEEPSEEK_HOST \"@KOVRA_BALANCE_DEEPSEEK_HOST@\"
#define KOVRA_BS_BALANCE_SILICONFLOW_CN_HOST \"@KOVRA_BALANCE_SILICONFLOW_CN_HOST@\"
#define KOVRA_BS_BALANCE_SILICONFLOW_EN_HOST \"@KOVRA_BALANCE_SILICONFLOW_EN_HOST@\"
"
  @ONLY)
