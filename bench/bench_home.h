// A private temporary home for the benchmarks that write tool files: Codex,
// Claude Code, the data folder and the file-backed secure store all point
// into it while it lives; it is deleted at the end. And the user's own large
// Codex configuration the connection benchmarks write over.
#pragma once

#include <stdlib.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

namespace kovra_bench {

// A private temporary folder, deleted at the end; nothing points into it.
class BenchDir {
 public:
  BenchDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "kovra-bench-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    path_ = tmpl;
  }
  ~BenchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  BenchDir(const BenchDir&) = delete;
  BenchDir& operator=(const BenchDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// The n-th session identifier of a generated Codex home.
inline std::string session_id(int n) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "00000000-0000-4000-8000-%012d", n);
  return buf;
}

class BenchHome {
 public:
  BenchHome() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "kovra-bench-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    path_ = tmpl;
    ::setenv("CODEX_HOME", (path_ / "codex").c_str(), 1);
    ::setenv("CLAUDE_CONFIG_DIR", (path_ / "claude").c_str(), 1);
    ::setenv("KOVRA_DATA_DIR", (path_ / "data").c_str(), 1);
    ::setenv("KOVRA_VAULT_FILE", (path_ / "vault.json").c_str(), 1);
    std::filesystem::create_directories(path_ / "codex");
  }
  ~BenchHome() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  BenchHome(const BenchHome&) = delete;
  BenchHome& operator=(const BenchHome&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// A config.toml of about `size` bytes: a few settings, then MCP server
// tables with comments.
inline std::string large_codex_config(std::size_t size) {
  std::string out = "# my Codex settings\nmodel = \"gpt-5\"\napproval_policy = \"on-request\"\n";
  for (int i = 0; out.size() < size; ++i) {
    const std::string n = std::to_string(i);
    out += "\n# server " + n + ": keep this one\n[mcp_servers.s" + n + "]\ncommand = \"npx\"\n" +
           "args = [\"-y\", \"server-" + n + "\"] # pinned\nenv = { TOKEN_NAME = \"T" + n +
           "\" }\n";
  }
  return out;
}

}  // namespace kovra_bench
