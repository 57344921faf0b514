#include "desktop/open_target.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "core/net/url.h"
#include "platform/shell.h"

namespace kovra_desktop::open_target {

using kovra_core::KovraError;
using kovra_core::error::ErrorCode;

namespace {

KovraError refused(std::string message) {
  return KovraError(ErrorCode::Internal, std::move(message));
}

bool ends_with_desktop(std::string_view path) {
  constexpr std::string_view suffix = ".desktop";
  if (path.size() < suffix.size()) return false;
  for (std::size_t i = 0; i < suffix.size(); ++i) {
    char c = path[path.size() - suffix.size() + i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != suffix[i]) return false;
  }
  return true;
}

bool starts_with_shebang(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  char head[2] = {0, 0};
  in.read(head, 2);
  return in.gcount() == 2 && head[0] == '#' && head[1] == '!';
}

}  // namespace

kovra_core::Result<std::string> web_url(std::string_view text) {
  auto parsed = kovra_core::url::Url::parse(text);
  if (parsed) {
    const std::string& scheme = parsed->scheme();
    // Web links carry no user name or password: such a link can hide its
    // real host behind a familiar-looking one ("https://bank.example@evil/").
    const bool web = (scheme == "http" || scheme == "https") && !parsed->hostname().empty() &&
                     !parsed->has_credentials();
    if (web) return parsed->href();
  }
  return refused(
      "只能打开 http 或 https 链接。Only http and https links can be opened.");
}

std::string file_uri(std::string_view absolute_path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string uri = "file://";
  for (unsigned char c : absolute_path) {
    const bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '.' || c == '_' || c == '~' || c == '/';
    if (keep) {
      uri += static_cast<char>(c);
    } else {
      uri += '%';
      uri += kHex[c >> 4];
      uri += kHex[c & 15];
    }
  }
  return uri;
}

kovra_core::Result<std::string> path_uri(std::string_view path) {
  if (path.empty() || path.front() != '/') {
    std::string message = "只能打开绝对路径。Only absolute paths can be opened: ";
    message.append(path);
    return refused(std::move(message));
  }
  const std::string text(path);
  struct stat st {};
  if (::stat(text.c_str(), &st) != 0) {
    std::string message = std::strerror(errno);
    message.append(": ").append(text);
    return refused(std::move(message));
  }
  if (S_ISDIR(st.st_mode)) return file_uri(text);
  const bool program =
      S_ISREG(st.st_mode) &&
      ((st.st_mode & 0111) != 0 || ends_with_desktop(text) || starts_with_shebang(text) ||
       kovra_platform::content_type_could_run(text));
  if (program || !S_ISREG(st.st_mode)) {
    const std::filesystem::path folder = std::filesystem::path(text).parent_path();
    return file_uri(folder.empty() ? std::string_view("/") : std::string_view(folder.native()));
  }
  return file_uri(text);
}

}  // namespace kovra_desktop::open_target
