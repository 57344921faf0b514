/*
 * Provides the checks that the store and handshake code build on; refusals go through failure()
 * and so share one error code, while system errors are passed on as they are. CA text is reduced
 * to one canonical form per certificate, directories are confirmed level by level, and files are
 * held with an advisory lock.
 */
#include "agents/codex_recovery/guarded_files.h"

#include <fcntl.h>
#include <openssl/x509.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <cerrno>
#include <set>

#include "core/encoding.h"
#include "core/text.h"

namespace kovra_agents::codex_recovery {

using kovra_core::ErrorCode;
using kovra_core::Fd;
using kovra_core::KovraError;
using kovra_core::Result;

namespace {

constexpr std::string_view kBegin = "-----BEGIN CERTIFICATE-----";
constexpr std::string_view kEnd = "-----END CERTIFICATE-----";

// The body of a block without any white space. The text is valid UTF-8.
std::string without_space(std::string_view body) {
  std::string out;
  out.reserve(body.size());
  for (std::size_t i = 0; i < body.size();) {
    char32_t c = 0;
    // Whole characters are decoded because white space outside ASCII takes several bytes.
    const std::size_t n = kovra_core::encoding::decode_utf8_at(body, i, c);
    if (!kovra_core::text::is_white_space(c)) out.append(body.substr(i, n));
    i += n;
  }
  return out;
}

bool is_der_certificate(std::string_view der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  const unsigned char* const end = p + der.size();
  // d2i_X509 moves p past what it parsed, so comparing p with end below also refuses a certificate
  // followed by extra bytes.
  X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  if (cert == nullptr) return false;
  X509_free(cert);
  return p == end;
}

}  // namespace

bool blank(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    char32_t c = 0;
    const std::size_t n = kovra_core::encoding::decode_utf8_at(text, i, c);
    // A length of 0 would leave i in place and loop forever.
    if (n == 0 || !kovra_core::text::is_white_space(c)) return false;
    i += n;
  }
  return true;
}

KovraError failure(std::string_view message) {
  return KovraError(ErrorCode::ConfigAmbiguous, std::string(message));
}

Result<std::vector<std::string>> pem_parts(std::string_view bytes) {
  if (!kovra_core::encoding::is_valid_utf8(bytes)) return failure("CA 包不是有效 PEM。");
  // Searched in the whole text, so a key outside the certificate blocks stops the bundle too.
  if (bytes.find("PRIVATE KEY") != std::string_view::npos) {
    return failure("CA 包包含私钥，已停止；只接受公共证书。");
  }
  // Holds the re-encoded DER, so one certificate wrapped at different line lengths is kept once;
  // the set also gives the sorted order.
  std::set<std::string> texts;
  std::size_t from = 0;
  for (;;) {
    const std::size_t begin = bytes.find(kBegin, from);
    if (begin == std::string_view::npos) break;
    const std::size_t body = begin + kBegin.size();
    const std::size_t end = bytes.find(kEnd, body);
    if (end == std::string_view::npos) break;  // no later block can close either
    from = end + kEnd.size();
    const std::optional<std::string> der =
        kovra_core::encoding::base64_decode(without_space(bytes.substr(body, end - body)));
    if (!der) return failure("CA 包证书编码无效。");
    if (!is_der_certificate(*der)) return failure("CA 包含无效证书。");
    texts.insert(std::string(kBegin) + "\n" + kovra_core::encoding::base64_encode(*der) + "\n" +
                 std::string(kEnd) + "\n");
  }
  if (texts.empty()) return failure("CA 包没有公共证书。");
  return std::vector<std::string>(texts.begin(), texts.end());
}

Result<void> ensure_directory(const std::filesystem::path& path) {
  if (!path.is_absolute()) return failure("修复备份位置必须是绝对目录。");
  std::filesystem::path prefix;
  // "/a/b" is checked as "/", "/a" and "/a/b".
  for (const std::filesystem::path& part : path) {
    if (part.empty()) continue;  // the trailing "" of "/a/b/"
    prefix /= part;
    struct stat st {};
    if (::stat(prefix.c_str(), &st) != 0 && ::mkdir(prefix.c_str(), 0777) != 0) {
      return KovraError::last_os_error();
    }
    // stat above follows links and lstat does not, so a link to a directory gets past the first
    // call and is refused here.
    if (::lstat(prefix.c_str(), &st) != 0) return KovraError::last_os_error();
    if (!S_ISDIR(st.st_mode)) return failure("修复备份目录包含链接或不是普通目录，已停止。");
  }
  return {};
}

Result<Fd> pin_file(const std::filesystem::path& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return failure("文件正在修改或无法独占保护，请稍后重新检测。");
  int rc = 0;
  do {
    // Shared locks can coexist, so several pins of one file succeed together. The lock is
    // advisory: a program that never calls flock is not held back.
    rc = ::flock(fd.get(), LOCK_SH | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return failure("文件正在修改，请重新检测。");
  return fd;
}

}  // namespace kovra_agents::codex_recovery
