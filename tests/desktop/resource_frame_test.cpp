/*
 * Checks how blocking work and file dialogs are turned into results for a waiting caller. Jobs
 * passed to on_blocking_pool come back as a value, their own error or, after an exception, an
 * internal error. For choose, a fake dialog answers from a detached thread or drops its callback,
 * and a table pairs each behaviour with the expected path or error code.
 */
#include "desktop/resource_frame.h"

#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

namespace {

namespace frame = kovra_desktop::resource_frame;
using kovra_core::ErrorCode;
using kovra_core::KovraError;
using kovra_core::Result;

TEST(ResourceFrame, LostWorkerJobIsInternal) {
  Result<int> fine = frame::on_blocking_pool<int>([]() -> Result<int> { return 7; });
  EXPECT_EQ(*fine, 7);
  Result<int> refused = frame::on_blocking_pool<int>(
      []() -> Result<int> { return KovraError(ErrorCode::ConfigAmbiguous, "no"); });
  EXPECT_EQ(refused.error().message(), "no");
  // The exception must not escape to the caller: its what() text becomes the message of an
  // Internal error without params.
  Result<int> lost = frame::on_blocking_pool<int>([]() -> Result<int> { throw std::runtime_error("boom"); });
  ASSERT_FALSE(lost.ok());
  EXPECT_EQ(lost.error().code(), ErrorCode::Internal);
  EXPECT_EQ(lost.error().message(), "boom");
  EXPECT_TRUE(lost.error().params().empty());
}

// A fake dialog: answers as told, from another thread, or drops the callback.
class FakeDialogs : public frame::FileDialogs {
 public:
  enum class Mode { Choose, Cancel, Drop, Remote };
  explicit FakeDialogs(Mode mode) : mode_(mode) {}
  void open(const frame::DialogRequest& request, frame::DialogDone done) override {
    last = request;
    // The thread gets its own copy of the mode and owns the callback. It never touches this
    // object, which may be gone before the detached thread ends.
    std::thread([mode = mode_, done = std::move(done)]() mutable {
      switch (mode) {
        case Mode::Choose:
          done(frame::DialogEntry{std::filesystem::path("/tmp/x\xff.json"), "file:///tmp/x%FF.json"});
          break;
        case Mode::Cancel:
          done(std::nullopt);
          break;
        case Mode::Remote:
          done(frame::DialogEntry{std::nullopt, "sftp://host/x.json"});
          break;
        // Nothing is called here; the callback is simply destroyed with the lambda. The waiting
        // side has to notice that and return an error instead of blocking forever.
        case Mode::Drop:
          break;
      }
    }).detach();
  }
  frame::DialogRequest last;

 private:
  Mode mode_;
};

TEST(ResourceFrame, DialogWaitProtocol) {
  const KovraError closed = kovra_desktop::resource_backup::internal("dialog closed");
  frame::DialogRequest request{frame::DialogKind::Save, "Export", "backup.kovra", {{"Backup", {"kovra"}}}};
  struct Case {
    FakeDialogs::Mode mode;
    // Empty together with an empty code means a cancelled dialog, which is a success without a
    // path.
    std::optional<std::string> path;  // when it succeeds
    std::optional<ErrorCode> code;
  };
  // The chosen path holds the byte 0xFF, which is not valid UTF-8, so the expected text has U+FFFD
  // (EF BF BD) in its place.
  const Case cases[] = {
      {FakeDialogs::Mode::Choose, std::string("/tmp/x\xef\xbf\xbd.json"), std::nullopt},
      {FakeDialogs::Mode::Cancel, std::nullopt, std::nullopt},
      {FakeDialogs::Mode::Drop, std::nullopt, ErrorCode::Internal},
      {FakeDialogs::Mode::Remote, std::nullopt, ErrorCode::Io},
  };
  for (const Case& c : cases) {
    FakeDialogs dialogs(c.mode);
    Result<std::optional<std::string>> r = frame::choose(dialogs, request, closed, "所选位置不是本地文件。");
    EXPECT_EQ(dialogs.last.default_name, "backup.kovra");
    if (c.code) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().code(), *c.code);
      if (*c.code == ErrorCode::Io) {
        EXPECT_EQ(r.error().message(), "所选位置不是本地文件。");
      }
    } else {
      ASSERT_TRUE(r.ok());
      EXPECT_EQ(*r, c.path);
    }
  }
}

}  // namespace
