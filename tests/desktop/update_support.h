// Signing keys made with Debian's minisign tool in a test's folder, and the
// signing of update packages with them.
#pragma once

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <string_view>

#include "core/encoding.h"
#include "support/subprocess.h"
#include "support/temp_dir.h"

namespace kovra_test {

inline constexpr const char* kMinisign = "/usr/bin/minisign";

struct SigningKey {
  std::filesystem::path dir;
  std::filesystem::path secret;
  std::string key_line;      // "RW…", the second line of the public-key file
  std::string pub_file_b64;  // base64 of the whole public-key file
};

inline void write_bytes(const std::filesystem::path& p, std::string_view bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// A new key pair without a password in `dir`/`name`.pub and .key.
inline SigningKey make_signing_key(const std::filesystem::path& dir, const std::string& name) {
  SigningKey k;
  k.dir = dir;
  k.secret = dir / (name + ".key");
  const auto pub = dir / (name + ".pub");
  const ProcessResult r =
      run_process({kMinisign, "-G", "-W", "-p", pub.string(), "-s", k.secret.string()});
  if (r.exit_code != 0) throw std::runtime_error("minisign -G failed: " + r.err + r.out);
  const std::string file = read_file(pub);
  k.pub_file_b64 = kovra_core::encoding::base64_encode(file);
  const auto nl = file.find('\n');
  k.key_line = file.substr(nl + 1, file.find('\n', nl + 1) - nl - 1);
  return k;
}

// The trusted comment that binds a package to its release.
inline std::string release_comment(const std::string& version, const std::string& file) {
  return "version:" + version + "\tfile:" + file;
}

// The text of the signature file of `data` with `comment` as its trusted
// comment; `legacy` signs the message itself rather than its BLAKE2b hash.
inline std::string minisign_sign(const SigningKey& key, std::string_view data,
                                 bool legacy = false, const std::string& comment = "kovra test") {
  const auto file = key.dir / "signed.bin";
  const auto sig = key.dir / "signed.bin.minisig";
  write_bytes(file, data);
  std::vector<std::string> argv = {kMinisign, "-S",          "-s", key.secret.string(),
                                   "-m",      file.string(), "-x", sig.string(),
                                   "-t",      comment};
  if (legacy) argv.push_back("-l");
  const ProcessResult r = run_process(argv);
  if (r.exit_code != 0) throw std::runtime_error("minisign -S failed: " + r.err + r.out);
  return read_file(sig);
}

}  // namespace kovra_test
