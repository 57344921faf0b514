/*
 * Hands a text on standard input to a short Python or Node script and parses the JSON the script
 * prints. The public readers differ only in interpreter and script; each goes through run, which
 * turns a failed process or unparsable output into nullopt.
 */
#include "support/oracles.h"

#include "support/subprocess.h"

namespace kovra_test {

namespace {

// NODE_PATH lets require() find the packages under tests/peers. An uncaught exception in a script
// gives a nonzero exit, and so does an interpreter or module that cannot be found, so nullopt
// covers those too.
std::optional<kovra_core::json::Json> run(const std::vector<std::string>& argv, const std::string& text) {
  const std::string modules = std::string(KOVRA_SOURCE_DIR) + "/tests/peers/node_modules";
  ProcessResult r = run_process(argv, {{"NODE_PATH", modules}}, text);
  if (r.exit_code != 0) return std::nullopt;
  auto doc = kovra_core::json::parse(r.out);
  if (!doc.ok()) return std::nullopt;
  return std::move(*doc).take();
}

}  // namespace

std::optional<kovra_core::json::Json> tomllib(const std::string& text) {
  // default=str turns values JSON has no type for, such as TOML dates, into strings.
  return run({"/usr/bin/python3", "-c",
              "import json, sys, tomllib\n"
              "print(json.dumps(tomllib.loads(sys.stdin.buffer.read().decode('utf-8')), default=str))"},
             text);
}

std::optional<kovra_core::json::Json> json5_read(const std::string& text) {
  return run({"/usr/bin/env", "node", "-e",
              "const t = require('fs').readFileSync(0, 'utf8');"
              "process.stdout.write(JSON.stringify(require('json5').parse(t)));"},
             text);
}

std::optional<kovra_core::json::Json> yaml_npm(const std::string& text) {
  // parseDocument collects errors instead of throwing, so the script itself must exit with 1.
  return run({"/usr/bin/env", "node", "-e",
              "const t = require('fs').readFileSync(0, 'utf8');"
              "const d = require('yaml').parseDocument(t, {version: '1.2', schema: 'core', uniqueKeys: true});"
              "if (d.errors.length) process.exit(1);"
              "process.stdout.write(JSON.stringify(d.toJS()) ?? 'null');"},
             text);
}

std::optional<kovra_core::json::Json> pyyaml(const std::string& text) {
  return run({"/usr/bin/python3", "-c",
              "import json, sys, yaml\n"
              "print(json.dumps(yaml.safe_load(sys.stdin.buffer.read().decode('utf-8')), default=str))"},
             text);
}

}  // namespace kovra_test
