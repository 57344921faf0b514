/*
 * Answers page requests from a table of compressed assets held in memory. A request path is
 * normalized to a key, matched against the table with fallbacks, decompressed, given a content
 * type, and, when that type is HTML, a content security policy built from the table's script
 * hashes. The table is only read, so a call leaves nothing behind for the next one.
 */
#include "desktop/assets.h"

#include <zstd.h>

#include "core/net/url.h"

namespace kovra_desktop::assets {

using kovra_core::KovraError;
using kovra_core::error::ErrorCode;

namespace {

bool ends_with(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

std::optional<std::string_view> sniff(std::string_view body) {
  if (body.substr(0, 8) == std::string_view("\x89PNG\r\n\x1a\n", 8)) return "image/png";
  if (body.substr(0, 3) == "\xff\xd8\xff") return "image/jpeg";
  if (body.substr(0, 6) == "GIF87a" || body.substr(0, 6) == "GIF89a") return "image/gif";
  // RIFF is a container shared with other formats; bytes 4 to 7 hold its length, so the form name
  // at 8 decides.
  if (body.size() >= 12 && body.substr(0, 4) == "RIFF" && body.substr(8, 4) == "WEBP")
    return "image/webp";
  if (body.substr(0, 4) == "wOF2") return "font/woff2";
  return std::nullopt;
}

}  // namespace

std::string content_security_policy(std::span<const std::string_view> script_hashes,
                                    std::span<const std::string_view> inline_hashes) {
  std::string script_src = "'self'";
  for (std::string_view h : script_hashes) (script_src += ' ') += h;
  for (std::string_view h : inline_hashes) (script_src += ' ') += h;
  // The command bridge is a script message handler injected by the web view
  // itself, so connect-src needs no bridge origin and no script needs a nonce.
  return "default-src 'self'; script-src " + script_src +
         "; style-src 'self' 'unsafe-inline'; img-src 'self' data:; connect-src 'self'"
         "; base-uri 'none'; form-action 'none'; frame-ancestors 'none'; object-src 'none'";
}

// The body's signature outranks the ending: PNG bytes stored as "/a.js" give image/png. SVG is
// text without a signature here, so its ending is checked first.
std::string content_type(std::string_view path, std::string_view body) {
  if (ends_with(path, ".svg")) return "image/svg+xml";
  if (auto sniffed = sniff(body)) return std::string(*sniffed);
  const auto slash = path.rfind('/');
  const auto dot = path.rfind('.');
  // A dot before the last slash belongs to a folder: "/v1.2/page" has its dot at 3 and slash at 5,
  // so it has no ending.
  std::string_view ext =
      dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)
          ? std::string_view{}
          : path.substr(dot + 1);
  if (ext == "html") return "text/html";
  if (ext == "js" || ext == "mjs") return "text/javascript";
  if (ext == "css") return "text/css";
  // Notes shipped beside the page are text, never a document that could run.
  if (ext == "txt" || ext == "md") return "text/plain";
  return "text/html";
}

kovra_core::Result<std::string> decompress(const Entry& entry) {
  std::string out(entry.plain_size, '\0');
  const std::size_t n =
      ZSTD_decompress(out.data(), out.size(), entry.compressed.data(), entry.compressed.size());
  // Data longer than plain_size is a zstd error because the buffer is full; shorter data succeeds
  // and is caught by the size comparison.
  if (ZSTD_isError(n) || n != entry.plain_size) {
    return KovraError(ErrorCode::Internal, "asset " + std::string(entry.path) + " is damaged: " +
                                               (ZSTD_isError(n) ? ZSTD_getErrorName(n) : "size"));
  }
  return out;
}

const Entry* find(const AssetTable& table, std::string_view path) {
  for (const Entry& e : table.entries)
    if (e.path == path) return &e;
  return nullptr;
}

std::optional<Served> serve(const AssetTable& table, std::string_view request_path) {
  // "/docs/" becomes "/docs", and "/" becomes empty and then "/index.html". Trimming precedes
  // decoding, so an encoded trailing slash stays.
  if (!request_path.empty() && request_path.back() == '/') request_path.remove_suffix(1);
  std::string key = kovra_core::url::percent_decode(request_path);
  if (key.empty()) key = "/index.html";
  const Entry* entry = find(table, key);
  if (!entry) entry = find(table, key + ".html");
  if (!entry) entry = find(table, key + "/index.html");
  if (!entry) entry = find(table, "/index.html");
  if (!entry) return std::nullopt;
  // A damaged entry ends the request; the fallbacks cover missing paths, not failed decompression.
  auto body = decompress(*entry);
  if (!body) return std::nullopt;
  Served served;
  // Typed by the entry found, not the path asked for, so a fallback to "/index.html" is still
  // HTML.
  served.content_type = content_type(entry->path, *body);
  // Every document gets the policy, also one served as HTML only because its
  // ending is unknown; inline scripts are allowed only in their own document.
  if (served.content_type == "text/html") {
    std::span<const std::string_view> inline_hashes;
    // Without a match the span stays empty, and the policy then lists the script files' hashes
    // alone.
    for (const DocumentHashes& d : table.inline_hashes)
      if (d.path == entry->path) inline_hashes = d.hashes;
    served.content_security_policy = content_security_policy(table.script_hashes, inline_hashes);
  }
  served.body = std::move(*body);
  return served;
}

}  // namespace kovra_desktop::assets
