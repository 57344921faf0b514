// Helpers of the installer tests: fake tools as /bin/sh scripts, tar archives
// made on the spot, and an HTTPS mirror on 127.0.0.1 with a client that
// trusts it.
#pragma once

#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "core/digest.h"
#include "core/net/http.h"
#include "support/http_server.h"
#include "support/temp_dir.h"

namespace kovra_installer_test {

namespace fs = std::filesystem;

inline fs::path write_script(const fs::path& path, const std::string& body) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
  fs::permissions(path, fs::perms::owner_all);
  return path;
}

// One entry of a test archive.
struct TarEntry {
  std::string name;
  unsigned type = AE_IFREG;  // AE_IFREG, AE_IFDIR, AE_IFLNK, AE_IFCHR, ...
  std::string data;          // file contents
  std::string link;          // symbolic link target, or hard link target
  unsigned mode = 0755;
  bool hardlink = false;
};

// A tar archive of `entries`, xz-compressed when `xz`.
inline std::string make_tar(const std::vector<TarEntry>& entries, bool xz = true) {
  archive* a = archive_write_new();
  archive_write_set_format_pax_restricted(a);
  if (xz) archive_write_add_filter_xz(a);
  std::vector<char> buf(64u << 20);
  size_t used = 0;
  archive_write_open_memory(a, buf.data(), buf.size(), &used);
  for (const TarEntry& e : entries) {
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, e.name.c_str());
    if (e.hardlink) {
      archive_entry_set_filetype(entry, AE_IFREG);
      archive_entry_set_hardlink(entry, e.link.c_str());
    } else {
      archive_entry_set_filetype(entry, e.type);
      if (e.type == AE_IFLNK) archive_entry_set_symlink(entry, e.link.c_str());
    }
    archive_entry_set_perm(entry, e.mode);
    if (e.type == AE_IFREG && !e.hardlink) archive_entry_set_size(entry, static_cast<la_int64_t>(e.data.size()));
    archive_write_header(a, entry);
    if (e.type == AE_IFREG && !e.hardlink) archive_write_data(a, e.data.data(), e.data.size());
    archive_entry_free(entry);
  }
  archive_write_close(a);
  archive_write_free(a);
  return std::string(buf.data(), used);
}

// The archive of a fake Node.js release: bin/node prints `version`, npm is a
// link into lib/ as in the real archives.
inline std::string fake_node_archive(const std::string& folder, const std::string& version) {
  return make_tar({
      {folder, AE_IFDIR, "", "", 0755},
      {folder + "/bin", AE_IFDIR, "", "", 0755},
      {folder + "/bin/node", AE_IFREG, "#!/bin/sh\necho v" + version + "\n", "", 0755},
      {folder + "/lib/node_modules/npm/bin/npm-cli.js", AE_IFREG, "#!/bin/sh\necho 10.9.0\n", "",
       0755},
      {folder + "/bin/npm", AE_IFLNK, "", "../lib/node_modules/npm/bin/npm-cli.js", 0777},
  });
}

inline std::string shasums_line(const std::string& bytes, const std::string& name) {
  return kovra_core::digest::sha256_hex(bytes) + "  " + name + "\n";
}

// An HTTPS server on 127.0.0.1 and a client that trusts only it.
class Mirror {
 public:
  Mirror()
      : tls_(kovra_test::make_test_identity()), server_(std::make_unique<kovra_test::HttpServer>(tls_)) {
    kovra_test::write_file(dir_ / "ca.pem", tls_.cert_pem);
  }

  kovra_test::HttpServer& server() { return *server_; }
  // "https://127.0.0.1:<port>" + path, without a trailing "/".
  std::string base(const std::string& path = "/node") const {
    std::string url = server_->url(path);
    return url;
  }
  void serve(const std::string& path, std::string body, int status = 200) {
    server_->on("GET", path, [body = std::move(body), status](const kovra_test::HttpRequest&) {
      kovra_test::HttpReply r;
      r.status = status;
      r.body = body;
      return r;
    });
  }
  kovra_core::http::Client client() const {
    kovra_core::http::ClientOptions options;
    options.ca_file = (dir_ / "ca.pem").string();
    options.use_system_proxy = false;
    options.connect_timeout = std::chrono::seconds(20);
    return kovra_core::http::Client(options);
  }
  const kovra_test::TlsIdentity& tls() const { return tls_; }
  const fs::path& ca_file_dir() const { return dir_.path(); }

 private:
  kovra_test::TempDir dir_;
  kovra_test::TlsIdentity tls_;
  std::unique_ptr<kovra_test::HttpServer> server_;
};

inline std::size_t entries_in(const fs::path& dir) {
  std::size_t n = 0;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec))
    ++n;
  return n;
}

}  // namespace kovra_installer_test
