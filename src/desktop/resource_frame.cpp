/*
 * Turns the shell's callback dialogs into a call that blocks until there is a result. The waiting
 * side and the callback share a one-shot channel, and the callback's last copy settles it when no
 * answer came, so a dropped dialog ends the wait as well.
 */
#include "desktop/resource_frame.h"

#include <condition_variable>
#include <utility>

#include "core/encoding.h"
#include "platform/shell.h"

namespace kovra_desktop::resource_backup {

kovra_core::KovraError internal(std::string_view what) {
  return kovra_core::KovraError(kovra_core::ErrorCode::Internal, std::string(what));
}

}  // namespace kovra_desktop::resource_backup

namespace kovra_desktop::resource_frame {

namespace {

// The one-shot channel between the dialog's callback and the waiting task.
struct Channel {
  // Guards the three fields below.
  std::mutex m;
  std::condition_variable cv;
  // `settled` ends the wait, while `answered` tells a cancelled dialog (true, no entry) from a
  // dropped one (false, no entry).
  bool settled = false;
  bool answered = false;
  std::optional<DialogEntry> entry;

  void settle(bool with_answer, std::optional<DialogEntry> e) {
    std::lock_guard lock(m);
    // The first result wins. After a normal answer the Sender's destructor still calls
    // settle(false), which would otherwise erase the choice.
    if (settled) return;
    settled = true;
    answered = with_answer;
    entry = std::move(e);
    cv.notify_all();
  }
};

// Held by every copy of the callback; the last one dropped closes the
// channel when nobody answered.
struct Sender {
  std::shared_ptr<Channel> channel;
  ~Sender() {
    if (channel) channel->settle(false, std::nullopt);
  }
};

class ShellDialogs final : public FileDialogs {
 public:
  explicit ShellDialogs(kovra_platform::Shell& shell) : shell_(shell) {}

  void open(const DialogRequest& request, DialogDone done) override {
    kovra_platform::FileDialogRequest req;
    req.kind = request.kind == DialogKind::Save       ? kovra_platform::FileDialogKind::Save
               : request.kind == DialogKind::OpenFile ? kovra_platform::FileDialogKind::OpenFile
                                                      : kovra_platform::FileDialogKind::PickFolder;
    req.title = request.title;
    req.default_name = request.default_name;
    for (const DialogFilter& f : request.filters) req.filters.push_back({f.name, f.extensions});
    kovra_platform::Shell* shell = &shell_;
    // The request and callback move into the posted task; if that task is destroyed unrun, `done`
    // goes with it and the waiter is released.
    shell_.post([shell, req = std::move(req), done = std::move(done)]() mutable {
      shell->choose_path(req, [done](std::optional<kovra_platform::ChosenPath> chosen) {
        if (!chosen) {
          done(std::nullopt);
          return;
        }
        DialogEntry entry;
        if (chosen->local_path) entry.path = std::filesystem::path(*chosen->local_path);
        entry.uri = chosen->uri;
        done(std::move(entry));
      });
    });
  }

 private:
  // Not owned: the shell must outlive this object and the tasks it has posted.
  kovra_platform::Shell& shell_;
};

}  // namespace

std::shared_ptr<FileDialogs> shell_dialogs(kovra_platform::Shell& shell) {
  return std::make_shared<ShellDialogs>(shell);
}

Result<std::optional<std::string>> choose(FileDialogs& dialogs, const DialogRequest& request,
                                          const KovraError& closed,
                                          std::string_view not_local_message) {
  auto channel = std::make_shared<Channel>();
  {
    // This scope drops the local reference before the wait. Kept longer, it would hold the Sender
    // alive and an unanswered dialog would never settle.
    auto sender = std::make_shared<Sender>();
    sender->channel = channel;
    dialogs.open(request, [sender](std::optional<DialogEntry> entry) {
      sender->channel->settle(true, std::move(entry));
    });
  }
  std::unique_lock lock(channel->m);
  // The predicate also covers an answer that arrived before the wait began. Calling this on the
  // shell's main thread would block the thread that has to open the dialog.
  channel->cv.wait(lock, [&] { return channel->settled; });
  if (!channel->answered) return closed;
  if (!channel->entry) return std::optional<std::string>{};
  if (!channel->entry->path) {
    return KovraError::io_message(std::string(not_local_message));
  }
  return std::optional<std::string>(kovra_core::encoding::utf8_lossy(channel->entry->path->string()));
}

}  // namespace kovra_desktop::resource_frame
