/*
 * Connects the page's prompt, skill and project commands to their libraries. A handler first
 * decodes its arguments into values of its own, then usually hands a job to the worker pool and
 * waits for its JSON answer. Prompt and project changes go through helpers that read the catalogue
 * after the change, while remote skill work goes through one that replaces a lost job with a fixed
 * text. Folder choosers wait for the dialog in the handler itself, before any pool job starts, and
 * reach the shell through a holder that can be attached after the commands are registered.
 */
#include "desktop/resource_commands.h"

#include <functional>
#include <utility>

#include "app/projects/library.h"
#include "app/prompts/library.h"
#include "app/skills/discovery.h"
#include "app/skills/library.h"
#include "app/skills/remote.h"

namespace kovra_desktop::resource_commands {

using commands::Args;
using kovra_core::KovraError;
using kovra_core::Result;
using kovra_core::json::Json;
namespace prompts = kovra_app::prompts;
namespace skills = kovra_app::skills;
namespace remote = kovra_app::skills::remote;
namespace discovery = kovra_app::skills::discovery;
namespace projects = kovra_app::projects;

// Replaces the dialogs used by later calls to open; null detaches them. It may run while another
// thread opens a dialog, since both take the lock around `shell_`.
void Dialogs::attach(kovra_platform::Shell* shell) {
  std::lock_guard lock(m_);
  shell_ = shell ? resource_frame::shell_dialogs(*shell) : nullptr;
}

void Dialogs::open(const resource_frame::DialogRequest& request, resource_frame::DialogDone done) {
  std::shared_ptr<resource_frame::FileDialogs> shell;
  {
    // The lock covers only the copy. The dialog is opened outside it, so attach is not held up,
    // and the copy keeps the old object alive if attach replaces it meanwhile.
    std::lock_guard lock(m_);
    shell = shell_;
  }
  if (shell) shell->open(request, std::move(done));
  // Without a shell `done` is dropped: the dialog ended unanswered.
}

namespace {

// An exception in the job becomes INTERNAL with the exception's own text; an error the job returns
// passes through as it is.
Result<Json> on_pool(std::function<Result<Json>()> job) {
  return resource_frame::on_blocking_pool<Json>(std::move(job));
}

template <class T>
Result<Json> encoded(Result<T> value) {
  // Only a success is written as JSON; an error keeps its code and message.
  if (!value.ok()) return value.error();
  return kovra_core::json::write(*value);
}

// A prompt change (if any), then the catalogue.
Result<Json> prompt_job(std::function<Result<void>(const prompts::PromptLibrary&)> change) {
  return on_pool([change = std::move(change)]() -> Result<Json> {
    const prompts::PromptLibrary library = prompts::PromptLibrary::standard();
    // An empty `change` means a plain listing. When a change fails, its error is the answer and
    // the catalogue is not read.
    if (change) KOVRA_TRY(change(library));
    return encoded(library.list());
  });
}

Result<Json> project_job(std::function<Result<void>(const projects::ProjectLibrary&)> change) {
  return on_pool([change = std::move(change)]() -> Result<Json> {
    const projects::ProjectLibrary library = projects::ProjectLibrary::standard();
    // Same order as prompt_job: the change must succeed before the list is read, so the page
    // receives the state after its own change.
    if (change) KOVRA_TRY(change(library));
    return encoded(library.list());
  });
}

Result<std::optional<std::string>> pick_folder(resource_frame::FileDialogs& dialogs, std::string_view title,
                                               std::string_view not_local) {
  resource_frame::DialogRequest request;
  request.kind = resource_frame::DialogKind::PickFolder;
  request.title = std::string(title);
  // Blocks until the dialog settles, with three ends besides a path: cancelling gives nullopt, a
  // dialog dropped unanswered gives the closed message as an IO error, and a location without a
  // local path gives `not_local`.
  return resource_frame::choose(dialogs, request, KovraError::io_message(std::string(kDialogClosedMessage)),
                                not_local);
}

// A remote job whose worker ends without a result fails with the
// operation's own "not finished" text.
// One worker job of the remote skills; a job that ends without a result
// answers `code` with the fixed `unfinished` text.
Result<Json> remote_job(std::function<Result<Json>()> job, std::string_view unfinished,
                        const std::function<void()>& fault,
                        kovra_core::ErrorCode code = kovra_core::ErrorCode::ConfigAmbiguous) {
  auto task = kovra_core::runtime::Runtime::global().run_blocking(
      [job = std::move(job), fault]() -> Result<Json> {
        // Runs inside the worker, so a throw here takes the same path through join as a throw from
        // the job itself.
        if (fault) fault();
        return job();
      });
  // Unlike on_pool, this discards the exception's text and answers with `unfinished`. An error
  // returned by the job is not an exception and reaches the page unchanged.
  try {
    return task.join();
  } catch (...) {
    return KovraError(code, std::string(unfinished));
  }
}

void register_prompts(commands::CommandTable& table) {
  table.set_handler("list_local_prompts", [](const Args&) { return prompt_job(nullptr); });
  table.set_handler("save_local_prompt", [](const Args& a) {
    prompts::SavePrompt input = a.record<prompts::SavePrompt>("input");
    return prompt_job([input = std::move(input)](const prompts::PromptLibrary& lib) -> Result<void> {
      // The saved record is dropped, because prompt_job answers with the whole catalogue.
      KOVRA_TRY(lib.save_prompt(input));
      return {};
    });
  });
  table.set_handler("import_current_prompt", [](const Args& a) {
    std::string client = a.text("client");
    return prompt_job([client = std::move(client)](const prompts::PromptLibrary& lib) -> Result<void> {
      KOVRA_TRY(lib.import_current(client));
      return {};
    });
  });
  table.set_handler("toggle_local_prompt", [](const Args& a) {
    std::string client = a.text("client");
    std::string id = a.text("id");
    const bool enabled = a.boolean("enabled");
    // The job owns its strings and does not refer to the Args it was decoded from.
    return prompt_job([client = std::move(client), id = std::move(id), enabled](const prompts::PromptLibrary& lib) {
      return lib.set_enabled(client, id, enabled);
    });
  });
  table.set_handler("delete_local_prompt", [](const Args& a) {
    std::string client = a.text("client");
    std::string id = a.text("id");
    return prompt_job([client = std::move(client), id = std::move(id)](const prompts::PromptLibrary& lib) {
      return lib.remove(client, id);
    });
  });
  table.set_handler("settle_local_prompt_journal", [](const Args& a) {
    // True keeps the current state and false puts the earlier one back; there is no third answer
    // for the page to give.
    const auto how = a.boolean("keepCurrent") ? kovra_app::local_transaction::Settle::keep_current
                                              : kovra_app::local_transaction::Settle::put_back;
    return prompt_job([how](const prompts::PromptLibrary& lib) -> Result<void> {
      KOVRA_TRY(lib.settle_journal(how));
      return {};
    });
  });
}

void register_skills(commands::CommandTable& table, const Host& host) {
  // Copied out of `host` because the handlers outlive this call. It may be empty, which remote_job
  // checks before calling it.
  const std::function<void()> fault = host.remote_job_fault;
  table.set_handler("list_local_skills", [](const Args&) {
    return on_pool([] { return encoded(skills::SkillLibrary::standard().list()); });
  });
  table.set_handler("read_local_skill", [](const Args& a) {
    std::string id = a.text("id");
    return on_pool([id = std::move(id)] { return encoded(skills::SkillLibrary::standard().read(id)); });
  });
  table.set_handler("import_skill_folder", [dialogs = host.dialogs](const Args&) -> Result<Json> {
    // A host without dialogs gives the same error as a dialog that closed unanswered, so the page
    // has one case to handle.
    if (!dialogs) return KovraError::io_message(std::string(kDialogClosedMessage));
    const std::optional<std::string> chosen =
        KOVRA_TRY(pick_folder(*dialogs, kSkillFolderTitle, kSkillFolderNotLocal));
    // Cancelling is not an error: the answer is JSON null and nothing is imported.
    if (!chosen) return Json(nullptr);
    // The pool is used only once a folder is known, so a dialog left open does not occupy a
    // worker.
    return on_pool([path = *chosen] { return encoded(skills::SkillLibrary::standard().import(path)); });
  });
  table.set_handler("import_existing_skill", [](const Args& a) {
    std::string id = a.text("id");
    return on_pool([id = std::move(id)] { return encoded(skills::SkillLibrary::standard().import_discovered(id)); });
  });
  table.set_handler("toggle_local_skill", [](const Args& a) {
    std::string id = a.text("id");
    std::string revision = a.text("revision");
    std::string agent = a.text("agent");
    const bool enabled = a.boolean("enabled");
    return on_pool([id = std::move(id), revision = std::move(revision), agent = std::move(agent),
                    enabled]() -> Result<Json> {
      // Success carries no data, so the page gets null; unlike the prompt toggle, this does not
      // return the refreshed list.
      KOVRA_TRY(skills::SkillLibrary::standard().toggle(id, revision, agent, enabled));
      return Json(nullptr);
    });
  });
  table.set_handler("uninstall_local_skill", [](const Args& a) {
    std::string id = a.text("id");
    std::string revision = a.text("revision");
    return on_pool([id = std::move(id), revision = std::move(revision)] {
      return encoded(skills::SkillLibrary::standard().uninstall(id, revision));
    });
  });
  table.set_handler("restore_local_skill", [](const Args& a) {
    std::string id = a.text("id");
    return on_pool([id = std::move(id)] { return encoded(skills::SkillLibrary::standard().restore(id)); });
  });

  table.set_handler("preview_remote_skill", [fault](const Args& a) {
    remote::RemoteSource source = a.record<remote::RemoteSource>("source");
    // The text is the page's message when the worker is lost, with the default code
    // ConfigAmbiguous.
    return remote_job([source = std::move(source)] { return encoded(remote::preview(source)); },
                      "技能预览未完成。", fault);
  });
  table.set_handler("search_skill_directory", [](const Args& a) {
    const std::string query = a.text("query");
    const std::uint64_t offset = a.u64("offset");
    // Called directly instead of through remote_job, so neither the fault hook nor an "unfinished"
    // text applies to a search.
    return encoded(discovery::search(query, offset));
  });
  table.set_handler("preview_discovered_skill", [fault](const Args& a) {
    remote::RemoteSource source = a.record<remote::RemoteSource>("source");
    std::string skill_id = a.text("skillId");
    return remote_job(
        [source = std::move(source), skill_id = std::move(skill_id)] {
          return encoded(remote::preview_discovered(source, skill_id));
        },
        "目录技能预览未完成。", fault);
  });
  table.set_handler("install_remote_skill", [fault](const Args& a) {
    remote::RemoteSource source = a.record<remote::RemoteSource>("source");
    std::string commit = a.text("commit");
    // `commit` is passed along with the source, so install receives the exact commit the page
    // named.
    return remote_job(
        [source = std::move(source), commit = std::move(commit)] {
          return encoded(remote::install(skills::SkillLibrary::standard(), source, commit));
        },
        "技能安装未完成。", fault);
  });
  table.set_handler("remote_skill_source", [fault](const Args& a) {
    std::string id = a.text("id");
    // The one remote command that overrides the code: a lost job here is Internal, while the
    // previews, install and update answer ConfigAmbiguous.
    return remote_job(
        [id = std::move(id)] { return encoded(remote::remote_source(skills::SkillLibrary::standard(), id)); },
        "技能来源读取未完成。", fault, kovra_core::ErrorCode::Internal);
  });
  table.set_handler("update_remote_skill", [fault](const Args& a) {
    std::string id = a.text("id");
    std::string revision = a.text("revision");
    std::string commit = a.text("commit");
    // `revision` and `commit` are separate arguments and their order matters: both are strings, so
    // swapping them would still compile.
    return remote_job(
        [id = std::move(id), revision = std::move(revision), commit = std::move(commit)] {
          return encoded(remote::update(skills::SkillLibrary::standard(), id, revision, commit));
        },
        "技能更新未完成。", fault);
  });
}

void register_projects(commands::CommandTable& table, const Host& host) {
  table.set_handler("list_local_projects", [](const Args&) { return project_job(nullptr); });
  table.set_handler("pick_project_folder", [dialogs = host.dialogs](const Args&) -> Result<Json> {
    if (!dialogs) return KovraError::io_message(std::string(kDialogClosedMessage));
    const std::optional<std::string> chosen =
        KOVRA_TRY(pick_folder(*dialogs, kProjectFolderTitle, kProjectFolderNotLocal));
    // Only hands the chosen path back to the page; nothing is stored until save_local_project is
    // called.
    return chosen ? Json(*chosen) : Json(nullptr);
  });
  table.set_handler("save_local_project", [](const Args& a) {
    projects::SaveProject input = a.record<projects::SaveProject>("input");
    return project_job([input = std::move(input)](const projects::ProjectLibrary& lib) -> Result<void> {
      KOVRA_TRY(lib.save(input));
      return {};
    });
  });
  table.set_handler("remove_local_project", [](const Args& a) {
    std::string id = a.text("id");
    // A refusal from remove ends the job, so the list is sent only after a successful removal.
    return project_job([id = std::move(id)](const projects::ProjectLibrary& lib) { return lib.remove(id); });
  });
  if (host.provider_steps) {
    table.set_handler("apply_project_snapshot", [steps = host.provider_steps](const Args& a) -> Result<Json> {
      const std::string id = a.text("id");
      // steps() is called on each command, so every apply works with newly made provider steps,
      // not ones kept from registration.
      return encoded(project_snapshot::apply(id, steps()));
    });
  }
}

}  // namespace

// `host` is needed only during this call: the handlers keep their own copies of the dialogs and
// functions they use.
void register_resource_commands(commands::CommandTable& table, const Host& host) {
  register_prompts(table);
  register_skills(table, host);
  register_projects(table, host);
}

}  // namespace kovra_desktop::resource_commands
