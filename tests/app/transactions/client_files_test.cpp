/*
 * Exercises reading, writing and path digests of client files on a real temporary directory tree.
 * A read gives the text, nullopt for a missing file, or a refusal; a write takes the same optional
 * text, with nullopt meaning removal, and has to refuse the links and oversized files that a read
 * refuses. Symbolic links in the folder part of a path are refused unless they match a listed
 * system link. The swap test replaces the file system calls, so that the tree changes between the
 * checks and the write.
 */
#include "app/transactions/client_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "core/atomic.h"
#include "core/digest.h"
#include "app/transactions/transaction_support.h"

namespace {

namespace fs = std::filesystem;
namespace sct = kovra_app::secure_client_transaction;
using kovra_test::content;
using kovra_test::put;
using kovra_test::refused;
using Text = std::optional<std::string>;

class ClientFiles : public ::testing::Test {
 public:
  kovra_test::TempDir dir;
  fs::path at(const std::string& rel) const { return dir.path() / rel; }
};

TEST_F(ClientFiles, ReadRules) {
  put(at("cfg/plain.json"), "{\"k\":\"✓\"}");
  put(at("cfg/empty.json"), "");
  // The limit is inclusive: a file of exactly kMaxClientFileBytes is read, and one byte more is
  // refused.
  put(at("cfg/exact"), std::string(sct::kMaxClientFileBytes, 'x'));
  put(at("cfg/over"), std::string(sct::kMaxClientFileBytes + 1, 'x'));
  // In UTF-8 the byte 0xE9 opens a three-byte sequence, and here the text ends right after it, so
  // the file is not valid UTF-8.
  put(at("cfg/latin1"), "caf\xe9");
  fs::create_symlink(at("cfg/plain.json"), at("cfg/link.json"));
  fs::create_directories(at("cfg/folder"));
  // A plain blocking open of a pipe for reading waits for a writer, and none exists here. A read
  // that opened it that way would hang instead of returning the refusal.
  ASSERT_EQ(::mkfifo(at("cfg/pipe").c_str(), 0600), 0);
  // The user moved the folder away and left a link in its place.
  put(at("real/inner/file.json"), "x");
  fs::create_symlink(at("real"), at("linked"));
  put(at("afile"), "not a folder");

  // An empty refusal marks a row that must be read. In those rows nullopt and "" differ: the first
  // is a missing file or folder, the second a file that exists with no bytes.
  struct Case {
    const char* path;
    Text text;                      // when read
    std::string_view refusal = {};  // otherwise
  } cases[] = {
      {"cfg/plain.json", "{\"k\":\"✓\"}"},
      {"cfg/empty.json", ""},
      {"cfg/missing.json", std::nullopt},
      {"no/such/folders/file.json", std::nullopt},
      {"cfg/latin1", {}, sct::kEncodingMessage},
      {"cfg/link.json", {}, sct::kUnsupportedFileMessage},
      {"cfg/folder", {}, sct::kUnsupportedFileMessage},
      {"cfg/pipe", {}, sct::kUnsupportedFileMessage},
      {"cfg/over", {}, sct::kUnsupportedFileMessage},
      {"linked/inner/file.json", {}, sct::kLinkedPathMessage},
      {"linked/missing/file.json", {}, sct::kLinkedPathMessage},
      {"afile/file.json", {}, sct::kLinkedPathMessage},
      {"cfg/../cfg/plain.json", "{\"k\":\"✓\"}"},
  };
  for (const Case& c : cases) {
    const auto r = sct::read(at(c.path));
    if (c.refusal.empty()) {
      ASSERT_TRUE(r.ok()) << c.path << ": " << r.error().to_string();
      EXPECT_EQ(r.value(), c.text) << c.path;
    } else {
      EXPECT_TRUE(refused(r, c.refusal)) << c.path;
    }
  }
  // Kept out of the table so that a failure prints two sizes and not the whole text.
  const auto exact = sct::read(at("cfg/exact"));
  ASSERT_TRUE(exact.ok());
  EXPECT_EQ(exact.value()->size(), sct::kMaxClientFileBytes);
}

TEST_F(ClientFiles, SystemLinksPassOnlyWithTheirOwnTarget) {
  // A tree of our own stands in for the root, with "var" a link the way the
  // system makes it and "tmp" a link somewhere else.
  put(at("private/var/folders/cfg.json"), "ok");
  put(at("private/tmp/cfg.json"), "ok");
  // The targets are relative, so they resolve inside the temporary tree and not at the machine's
  // real root.
  fs::create_symlink("private/var", at("var"));
  fs::create_symlink("private/tmp/", at("tmp"));
  fs::create_symlink("private", at("other"));
  put(at("deep/private/var/cfg.json"), "ok");
  // The same link text one level down, with a real file behind it. The refusal expected below
  // therefore comes from where the link stands, not from a missing target.
  fs::create_symlink("private/var", at("deep/var"));
  // Each entry pairs a link name with the target it is allowed to have. The tmp link on disk says
  // "private/tmp/" and the entry "private//tmp", which have equal components, so it passes. The
  // link called other points to "private" while its entry says "elsewhere", so a listed name alone
  // is not enough.
  const sct::detail::SystemLink links[] = {
      {"var", "private/var"}, {"tmp", "private//tmp"}, {"other", "elsewhere"}};
  // Paths in the table are relative to this descriptor, which has to stay open for the whole loop.
  const sct::detail::Fd base(::open(dir.path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(base.valid());

  struct Case {
    const char* path;
    Text text;
    std::string_view refusal = {};
  } cases[] = {
      {"var/folders/cfg.json", "ok"},
      {"var/folders/missing/cfg.json", std::nullopt},
      {"tmp/cfg.json", "ok"},  // targets compared by their components
      {"other/var/folders/cfg.json", {}, sct::kLinkedPathMessage},
      {"deep/var/cfg.json", {}, sct::kLinkedPathMessage},  // only at the top
  };
  for (const Case& c : cases) {
    const auto r = sct::detail::read_from(base.get(), c.path, links);
    if (c.refusal.empty()) {
      ASSERT_TRUE(r.ok()) << c.path << ": " << r.error().to_string();
      EXPECT_EQ(r.value(), c.text) << c.path;
    } else {
      EXPECT_TRUE(refused(r, c.refusal)) << c.path;
    }
  }
}

TEST_F(ClientFiles, WriteCreatesFoldersAndReplacesPrivately) {
  const fs::path file = at("new/folders/cfg.json");
  ASSERT_TRUE(sct::write(file, "one").ok());
  EXPECT_EQ(content(file), "one");
  EXPECT_EQ(kovra_test::mode_of(file), 0600u);

  ::chmod(file.c_str(), 0644);
  ASSERT_TRUE(sct::write(file, "two").ok());
  EXPECT_EQ(kovra_test::mode_of(file), 0600u) << "private whatever it was before";

  ASSERT_TRUE(sct::write(file, std::nullopt).ok());
  EXPECT_FALSE(content(file));
  EXPECT_TRUE(sct::write(file, std::nullopt).ok()) << "removing a missing file succeeds";
  // Removal does not need the parent folders to exist either.
  EXPECT_TRUE(sct::write(at("never/made/cfg.json"), std::nullopt).ok());
}

TEST_F(ClientFiles, WriteNeverTouchesWhatReadRefuses) {
  put(at("real/cfg.json"), "theirs");
  fs::create_symlink(at("real/cfg.json"), at("link.json"));
  fs::create_symlink(at("real"), at("linked"));
  put(at("big.json"), std::string(sct::kMaxClientFileBytes + 1, 'x'));

  struct Case {
    const char* path;
    std::string_view refusal;
  } cases[] = {
      {"link.json", sct::kUnsupportedFileMessage},
      {"linked/cfg.json", sct::kLinkedPathMessage},
      {"linked/new.json", sct::kLinkedPathMessage},
      {"big.json", sct::kUnsupportedFileMessage},
  };
  // Replacing and removing are both tried, since a removal must not get past a check that stops a
  // write.
  for (const Case& c : cases) {
    EXPECT_TRUE(refused(sct::write(at(c.path), "mine"), c.refusal)) << c.path;
    EXPECT_TRUE(refused(sct::write(at(c.path), std::nullopt), c.refusal)) << c.path;
  }
  EXPECT_TRUE(fs::is_symlink(at("link.json")));
  EXPECT_EQ(content(at("real/cfg.json")), "theirs");
  // A write that followed the linked folder would have created this file in the real one.
  EXPECT_FALSE(fs::exists(at("real/new.json")));
  EXPECT_EQ(fs::file_size(at("big.json")), sct::kMaxClientFileBytes + 1);
}

// Between the checks and the write, the folder is moved away and a link to
// another folder is put in its place. The write stays inside the folder
// that was checked (now under its new name) and the link is not followed.
TEST_F(ClientFiles, AFolderSwappedForALinkAfterTheCheckIsNotFollowed) {
  // Runs the swap just before the first call that creates a file. Both openat and open are
  // overridden, so the swap happens whichever of them the write uses.
  struct SwapOnCreate : kovra_core::atomic::FsOps {
    std::function<void()> before_create;
    int openat(int dir, const char* name, int flags, mode_t mode) override {
      // The exchange empties before_create before the stored function runs. The swap thus happens
      // once, and a later creating call does not try to rename a folder that has already moved.
      if ((flags & O_CREAT) != 0 && before_create) std::exchange(before_create, nullptr)();
      return FsOps::openat(dir, name, flags, mode);
    }
    int open(const char* path, int flags, mode_t mode) override {
      if ((flags & O_CREAT) != 0 && before_create) std::exchange(before_create, nullptr)();
      return FsOps::open(path, flags, mode);
    }
  } ops;
  put(at("tool/cfg.json"), "theirs");
  fs::create_directories(at("elsewhere"));
  ops.before_create = [this] {
    fs::rename(at("tool"), at("tool.moved"));
    fs::create_directory_symlink(at("elsewhere"), at("tool"));
  };
  {
    kovra_core::atomic::ScopedFsOps scoped(ops);
    ASSERT_TRUE(sct::write(at("tool/cfg.json"), "mine").ok());
  }
  // Emptiness also rules out a temporary file left in the folder the link points to.
  EXPECT_TRUE(fs::is_empty(at("elsewhere"))) << "the link was followed";
  EXPECT_EQ(content(at("tool.moved/cfg.json")), "mine");
  EXPECT_EQ(kovra_test::mode_of(at("tool.moved/cfg.json")), 0600u);
}

TEST_F(ClientFiles, PathDigestIsThePathTextAsGiven) {
  const auto digest = sct::path_digest("/home/u/.config/app/cfg.json");
  ASSERT_TRUE(digest.ok());
  EXPECT_EQ(digest.value(), kovra_core::digest::sha256_hex("/home/u/.config/app/cfg.json"));
  // The doubled slash names the same file but gives another digest, because the text is not
  // normalised first. The lock digest differs here: it treats such spellings as one.
  EXPECT_NE(sct::path_digest("/home/u//.config/app/cfg.json").value(), digest.value());
  EXPECT_TRUE(refused(sct::path_digest("config.json"), sct::kPathRelativeMessage));
  // The byte 0xFF cannot occur in UTF-8.
  EXPECT_TRUE(refused(sct::path_digest("/home/\xff/cfg.json"), sct::kPathCharactersMessage));
}

}  // namespace
