// The page commands of the prompt, skill and project libraries and of remote
// skills. Each runs its library operation on the blocking pool with a fresh
// library; the prompt and project commands answer with the catalogue read
// afterwards. The libraries' refusals pass through unchanged. The folder
// choosers go through the shell's dialogs, attached once the shell runs.
#pragma once

#include <memory>
#include <mutex>

#include "desktop/commands.h"
#include "desktop/project_snapshot.h"
#include "desktop/resource_frame.h"

namespace kovra_platform {
class Shell;
}

namespace kovra_desktop::resource_commands {

inline constexpr std::string_view kSkillFolderTitle = "选择含有 SKILL.md 的技能目录";
inline constexpr std::string_view kProjectFolderTitle = "选择项目目录";
inline constexpr std::string_view kDialogClosedMessage = "文件夹对话框已关闭";
inline constexpr std::string_view kSkillFolderNotLocal = "无法使用所选技能目录";
inline constexpr std::string_view kProjectFolderNotLocal = "无法使用所选项目目录";

// The shell's file dialogs once attached; without a shell every dialog ends
// unanswered.
class Dialogs : public resource_frame::FileDialogs {
 public:
  void attach(kovra_platform::Shell* shell);
  void open(const resource_frame::DialogRequest& request, resource_frame::DialogDone done) override;

 private:
  std::mutex m_;
  std::shared_ptr<resource_frame::FileDialogs> shell_;
};

struct Host {
  std::shared_ptr<resource_frame::FileDialogs> dialogs;
  // The provider side of apply_project_snapshot; without it the command is
  // not installed.
  std::function<project_snapshot::ProviderSteps()> provider_steps;
  // Test seam: runs inside each remote skill worker job before its work; a
  // throw there is a job that ends without a result.
  std::function<void()> remote_job_fault;
};

void register_resource_commands(commands::CommandTable& table, const Host& host);

}  // namespace kovra_desktop::resource_commands
