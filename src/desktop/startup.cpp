/*
 * Brings the desktop application up, runs it and returns its exit status. Startup passes a
 * single-instance gate first, then creates the application object, fills the command table, opens
 * the shell and runs a setup step before entering the main loop. Most handlers are registered
 * while no shell exists; they reach it later through hosts that are attached, or pointers that are
 * filled in, once it is open. After the loop the dialogs are detached, the listener is closed and
 * the runtime is shut down, in that order.
 */
#include "desktop/startup.h"

#include <spdlog/spdlog.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "core/paths.h"
#include "core/runtime/runtime.h"
#include "desktop/account_commands.h"
#include "desktop/agent_commands.h"
#include "desktop/balance_host.h"
#include "desktop/context.h"
#include "desktop/diagnostics_commands.h"
#include "desktop/recovery_commands.h"
#include "desktop/dispatcher.h"
#include "desktop/event_forward.h"
#include "desktop/install_commands.h"
#include "desktop/desktop_services.h"
#include "desktop/line_commands.h"
#include "desktop/page_commands.h"
#include "desktop/process_stop.h"
#include "desktop/provider_commands.h"
#include "desktop/migration_commands.h"
#include "desktop/mode_commands.h"
#include "desktop/proxy_commands.h"
#include "desktop/logging.h"
#include "desktop/real_app_state.h"
#include "desktop/repair_commands.h"
#include "desktop/resource_links.h"
#include "desktop/shell_commands.h"
#include "desktop/provider_tray.h"
#include "desktop/tray_menu.h"
#include "desktop/resource_commands.h"
#include "desktop/project_snapshot.h"
#include "desktop/update_install.h"
#include "desktop/additional_client_commands.h"
#include "desktop/mcp_commands.h"
#include "desktop/session_commands.h"
#include "desktop/backup_commands.h"
#include "app/configuration/app_engine.h"
#include "desktop/update_commands.h"
#include "desktop/window_geometry.h"
#include "platform/instance_gate.h"

namespace kovra_desktop {
namespace {

using kovra_core::KovraError;
using kovra_core::Result;
namespace instance = kovra_platform::instance;

// Hand-overs that arrive before the shell exists wait here.
class HandoverInbox {
 public:
  // Before a target is connected the hand-over is kept in the list; afterwards it goes straight
  // through.
  void push(instance::Handover h) {
    std::unique_lock lock(m_);
    if (!target_) {
      early_.push_back(std::move(h));
      return;
    }
    // The target is copied and the lock released before the call, so a target that comes back to
    // the inbox does not block on its own lock.
    auto target = target_;
    lock.unlock();
    target(std::move(h));
  }
  void connect(std::function<void(instance::Handover)> target) {
    std::vector<instance::Handover> early;
    {
      std::lock_guard lock(m_);
      // Setting the target and emptying the list happen under one lock, so a hand-over is either
      // in the list or sent to the target, never both and never neither.
      target_ = target;
      early.swap(early_);
    }
    // Replayed in the order of arrival, outside the lock for the same reason as in push.
    for (auto& h : early) target(std::move(h));
  }

 private:
  std::mutex m_;
  std::function<void(instance::Handover)> target_;
  std::vector<instance::Handover> early_;
};

// Reports only; the caller still has to return its exit code. The text goes to stderr even when no
// dialog callback is set.
void fail_start(const StartupDeps& deps, const std::string& text) {
  std::fprintf(stderr, "unable to start: %s\n", text.c_str());
  std::fflush(stderr);
  if (deps.show_error) deps.show_error("Kovra 助手", "无法启动 Kovra 助手。\n\n" + text);
}

std::string current_dir() {
  std::error_code ec;
  // The overload with an error code does not throw for a missing folder, for example when the
  // working folder was deleted. The result is then empty.
  auto p = std::filesystem::current_path(ec);
  return ec ? std::string() : p.string();
}

// The provider section of the tray over the application object, or none for
// a stand-in application. `shell` points at the shell once it is open.
std::shared_ptr<provider_tray::ProviderTray> make_provider_tray(
    const std::shared_ptr<AppState>& state, const std::shared_ptr<ProxyCommandsHost>& proxy,
    kovra_core::runtime::Runtime& runtime, const std::string& title, kovra_platform::Shell* const* shell) {
  auto real = std::dynamic_pointer_cast<RealAppState>(state);
  if (!real) return nullptr;
  provider_tray::Sources s = provider_tray::app_sources(real->app(), proxy->manager);
  s.install = [shell](std::vector<kovra_platform::MenuItem> menu, std::function<void()> installed) -> Result<void> {
    // `shell` points at the caller's variable and is read at each call, so the same closure works
    // once startup has filled it in. Until then an install fails with an error.
    kovra_platform::Shell* open = *shell;
    if (open == nullptr) return KovraError(kovra_core::ErrorCode::Internal, "no tray icon yet");
    // Menu and map change together on the thread that handles the clicks.
    open->post([open, menu = std::move(menu), installed = std::move(installed)] {
      // Changed together in one posted step, so a click cannot meet the new menu with the old map.
      open->set_tray_menu(menu);
      installed();
    });
    return {};
  };
  s.emit = [shell](std::string_view event, const commands::Json& payload) {
    // Events raised before the shell is open are dropped.
    if (kovra_platform::Shell* open = *shell) open->page().emit(event, payload);
  };
  s.show_window = [shell] {
    if (kovra_platform::Shell* open = *shell) {
      open->post([open] {
        (void)open->window().show();
        (void)open->window().focus();
      });
    }
  };
  // The runtime is held by reference and must outlive the tray object.
  s.spawn = [&runtime](std::function<void()> job) { runtime.spawn(std::move(job)); };
  return std::make_shared<provider_tray::ProviderTray>(title, std::move(s));
}

}  // namespace

StartupDeps standard_deps(const assets::AssetTable& table) {
  StartupDeps deps;
  // Only the address is kept, so the table must outlive the returned dependencies.
  deps.assets = &table;
  deps.make_app = []() -> Result<std::shared_ptr<AppState>> {
    auto app = KOVRA_TRY(RealAppState::create());
    return std::shared_ptr<AppState>(std::move(app));
  };
  deps.open_shell = [](kovra_platform::ShellConfig config) {
    return kovra_platform::open_gtk_shell(std::move(config));
  };
  deps.make_notifier = [] {
    return kovra_platform::make_libnotify_notifier(context::kDesktopEntry);
  };
  deps.make_opener = [] { return kovra_platform::make_gio_opener(); };
  deps.recover_update = [] {
    const auto target = install::current_install();
    // With no current installation there is nothing to put back.
    if (!target) return;
    const auto recovered = install::recover_interrupted_install(*target);
    // Two levels: the outer result tells whether the recovery worked, the inner flag whether
    // anything had to be rolled back. Neither outcome stops the start.
    if (!recovered) {
      spdlog::error("an interrupted update could not be put back: {}",
                    recovered.error().to_string());
    } else if (*recovered) {
      spdlog::warn("an interrupted update was rolled back to the installed version");
    }
  };
  deps.show_error = [](std::string_view title, std::string_view message) {
    return kovra_platform::show_error_dialog(title, message);
  };
  return deps;
}

// `deps` is taken by value, and setup's tray handler refers to this local copy, which lives until
// the function returns.
int startup(int argc, char** argv, StartupDeps deps) {
  if (deps.install_logging) logging::install();
  std::vector<std::string> args(argv, argv + argc);

  // A second launch hands its arguments to the first and ends before it
  // touches any application state.
  auto inbox = std::make_shared<HandoverInbox>();
  std::unique_ptr<instance::Listener> listener;
  std::filesystem::path runtime_folder;
  // Without the gate two instances would write the same settings and tool
  // files: no gate, no start.
  auto folder = instance::runtime_folder();
  if (!folder) {
    fail_start(deps, folder.error().message());
    return 1;
  }
  runtime_folder = *folder;
  // The gate is the data folder's own: every start on it meets the same
  // lock, whatever its environment says about runtime folders.
  if (auto data = prepare_data_dir(); !data) {
    fail_start(deps, data.error().to_string());
    return 1;
  }
  // The arguments and the working folder are what a running instance receives if this launch turns
  // out to be the second.
  auto acquired = instance::acquire(kovra_core::paths::app_data_dir(), *folder, {args, current_dir()},
                                    [inbox](instance::Handover h) { inbox->push(std::move(h)); });
  if (!acquired) {
    fail_start(deps, acquired.error().to_string());
    return 1;
  }
  // Success without a listener means another instance holds the gate and has been given the
  // arguments, so this launch ends with status 0.
  if (!acquired->listener) {
    spdlog::info("handed over to the running instance");
    return 0;
  }
  listener = std::move(acquired->listener);
  // Runs behind the gate, so two launches do not repair the same installation at once, and before
  // the application object is created.
  if (deps.recover_update) deps.recover_update();

  auto app_result = deps.make_app();
  if (!app_result) {
    fail_start(deps, app_result.error().to_string());
    return 1;
  }
  std::shared_ptr<AppState> app = std::move(*app_result);

  auto ctx_result = context::build_on_own_thread(*deps.assets);
  if (!ctx_result) {
    // This failure and a failed setup return 101 and write to stderr only, while the ones that go
    // through fail_start return 1.
    std::fprintf(stderr, "the generated application context failed during creation: %s\n",
                 ctx_result.error().to_string().c_str());
    return 101;
  }
  const context::AppContext ctx = std::move(*ctx_result);

  resource_links::ResourceLinks links;
  // The notifier and the opener are owned here and handed on as raw pointers; both may be null
  // when no factory is set.
  std::unique_ptr<kovra_platform::Notifier> notifier =
      deps.make_notifier ? deps.make_notifier() : nullptr;
  std::unique_ptr<kovra_platform::Opener> opener = deps.make_opener ? deps.make_opener() : nullptr;

  commands::CommandTable table = commands::CommandTable::standard();
  register_shell_commands(table, {app, &links, notifier.get(), opener.get()});
  register_account_commands(table, app);
  register_line_commands(table, app, deps.line_options);
  {
    kovra_app::additional_clients::Services services =
        kovra_app::configuration::additional_client_services();
    services.files = kovra_app::additional_clients::desktop_client_files();
    // The defaults are filled in first, so the caller may replace single services before they are
    // installed.
    if (deps.adjust_client_services) deps.adjust_client_services(services);
    kovra_app::additional_clients::install_services(std::move(services));
    kovra_app::additional_clients::install_page_services(
        kovra_app::configuration::additional_client_page_services());
  }
  register_additional_client_commands(table, app);
  register_agent_commands(table, app);
  register_process_commands(table);
  register_install_commands(table, app);
  mcp_commands::register_mcp_commands(table);
  // Created without a shell, which is attached once it is open; the page and clipboard handlers
  // share this one object.
  auto desktop_services = std::make_shared<LiveDesktopServices>(opener.get());
  register_page_commands(table, app, desktop_services);
  auto proxy_host = std::make_shared<ProxyCommandsHost>();
  proxy_host->manager = std::make_shared<kovra_app::local_proxy::Manager>(manager_options());
  proxy_host->opener = opener.get();
  // A runtime passed in by the caller is used here in place of the global one.
  kovra_core::runtime::Runtime& runtime =
      deps.runtime ? *deps.runtime : kovra_core::runtime::Runtime::global();
  // The tray's provider section; the shell it installs into opens later.
  kovra_platform::Shell* tray_shell = nullptr;
  std::shared_ptr<provider_tray::ProviderTray> provider_menu =
      make_provider_tray(app, proxy_host, runtime, ctx.window.title, &tray_shell);
  TrayRefresh tray_refresh;
  // The closure holds a bare pointer; `provider_menu` keeps the object alive until startup
  // returns. Without a provider menu `tray_refresh` stays an empty function.
  if (provider_menu) tray_refresh = [menu = provider_menu.get()] { menu->schedule_refresh(); };
  register_provider_commands(table, app, tray_refresh);
  register_proxy_commands(table, app, proxy_host);
  register_mode_commands(table, app, proxy_host, tray_refresh);
  register_migration_commands(table, app);
  register_repair_commands(table, app);
  auto resource_dialogs = std::make_shared<resource_commands::Dialogs>();
  {
    resource_commands::Host resource_host;
    resource_host.dialogs = resource_dialogs;
    if (auto real = std::dynamic_pointer_cast<RealAppState>(app)) {
      resource_host.provider_steps = [core = real->app(), proxy_host, tray_refresh] {
        return project_snapshot::live_provider_steps(core, proxy_host, tray_refresh);
      };
    }
    resource_commands::register_resource_commands(table, resource_host);
  }
  // Serves the diagnostics commands and the session export; the resource and backup commands use
  // `resource_dialogs` instead.
  auto dialogs = std::make_shared<DialogHost>();
  register_diagnostics_commands(table, app, dialogs, [desktop_services](const kovra_core::SecretString& text) {
    return desktop_services->write_clipboard(text);
  });
  register_recovery_commands(table, app);
  auto session_shell = std::make_shared<session_commands::SessionShell>();
  session_shell->save = [dialogs](const kovra_app::diagnostics::SaveDialogRequest& request) {
    return dialogs->save(request);
  };
  session_shell->clipboard = [desktop_services](const std::string& text) {
    // The clipboard service takes a SecretString, so the plain text is wrapped here.
    return desktop_services->write_clipboard(kovra_core::SecretString(std::string_view(text)));
  };
  session_commands::register_session_commands(table, session_shell);
  // The backup commands exist only for the real application object, whose core they work on.
  if (auto real = std::dynamic_pointer_cast<RealAppState>(app)) {
    auto backup_host = std::make_shared<backup_commands::Host>();
    backup_host->core = real->app();
    backup_host->dialogs = resource_dialogs;
    backup_host->emit = [proxy_host](std::string_view event, const commands::Json& payload) {
      // `proxy_host->emit` is assigned after the shell opens, so it is looked up at call time and
      // an earlier event is dropped.
      if (proxy_host->emit) proxy_host->emit(event, payload);
    };
    backup_commands::register_backup_commands(table, backup_host);
  }
  const auto updates = make_app_updates(deps.runtime, config_lock_probe(app));
  register_update_commands(table, updates);
  // The last chance to add to the table, since it is moved into the dispatcher on the next line.
  if (deps.register_commands) deps.register_commands(table, app);
  Dispatcher dispatcher(std::move(table), runtime);

  kovra_platform::ShellConfig config;
  config.app_id = std::string(context::kDesktopEntry);
  config.window_title = ctx.window.title;
  config.window_size = {ctx.window.width, ctx.window.height};
  config.window_min_size = {ctx.window.min_width, ctx.window.min_height};
  config.scheme = std::string(context::kPageScheme);
  config.start_uri = std::string(context::kStartUri);
  config.window_icon_png = ctx.default_icon_png;
  config.tray_tooltip = std::string(tray_menu::kTooltip);
  config.webview_data_dir = (kovra_core::paths::app_data_dir() / "webview").string();
  // The tray takes its icon as a file path and the window as bytes, so the image is also written
  // to the runtime folder. A file left there by an earlier start is overwritten; without an image
  // no path is set.
  if (!runtime_folder.empty() && !ctx.default_icon_png.empty()) {
    const auto icon = runtime_folder / "kovra-desktop.png";
    std::ofstream(icon, std::ios::binary | std::ios::trunc) << ctx.default_icon_png;
    config.tray_icon_path = icon.string();
  }
  // The callback keeps this pointer and so holds no reference to `ctx`.
  const assets::AssetTable* table_ptr = ctx.assets;
  config.assets =
      [table_ptr](std::string_view path) -> std::optional<kovra_platform::AssetResponse> {
    auto served = assets::serve(*table_ptr, path);
    if (!served) return std::nullopt;
    return kovra_platform::AssetResponse{std::move(served->body), std::move(served->content_type),
                                         std::move(served->content_security_policy)};
  };
  // The dispatcher is captured by reference; it is declared before the shell and so is destroyed
  // after it.
  config.invoke = [&dispatcher](std::string name, commands::Json args,
                                std::function<void(std::string)> reply) {
    const bool known = dispatcher.dispatch(name, std::move(args),
                                           [reply](commands::Reply r) { reply(r.to_wire()); });
    // For an unknown name the dispatcher reports false, and the answer is given here so that the
    // page's call does not stay open.
    if (!known) reply(commands::Reply::not_found(name).to_wire());
  };
  config.on_close_request = [app] {
    // When the settings cannot be had at this moment, nullopt is passed on and hide_on_close
    // decides what closing means.
    auto settings = app->try_shell_settings();
    return window_geometry::hide_on_close(settings ? std::optional<bool>(settings->close_to_tray)
                                                   : std::nullopt);
  };
  config.on_page_process_ended = [](std::string_view reason) {
    spdlog::warn("the page's web process {}; loading the page again", reason);
  };
  kovra_platform::Shell* shell_ptr = nullptr;
  // Receives the address of the pointer while it is still null; it is filled in right after the
  // shell opens.
  if (deps.configure_shell) deps.configure_shell(config, &shell_ptr);

  auto shell_result = deps.open_shell(std::move(config));
  if (!shell_result) {
    fail_start(deps, shell_result.error().to_string());
    return 1;
  }
  std::unique_ptr<kovra_platform::Shell> shell = std::move(*shell_result);
  shell_ptr = shell.get();
  // From here the provider tray's closures see the shell. This and the attach calls below come
  // before setup, which starts the work that uses them.
  tray_shell = shell.get();
  desktop_services->attach(shell.get());
  dialogs->attach(shell.get());
  resource_dialogs->attach(shell.get());
  kovra_platform::Window& window = shell->window();
  kovra_platform::Page& page = shell->page();
  // The page belongs to the shell, so this closure must not be called once the shell is gone.
  proxy_host->emit = [&page](std::string_view event, const commands::Json& payload) { page.emit(event, payload); };

  // The setup step.
  auto setup = [&]() -> Result<void> {
    // Set before the window is first shown. If the settings cannot be read, the appearance stays
    // as it is.
    if (auto settings = app->try_shell_settings())
      shell->set_appearance(appearance_for_theme(settings->theme));
    KOVRA_TRY(window_geometry::initialize_and_show(window));

    // Connected once the window is up; hand-overs that came during the start are replayed here.
    inbox->connect([shell = shell.get(), &links, &window, &page](instance::Handover h) {
      shell->post([h = std::move(h), &links, &window, &page] {
        // Index 0 is the program name. A launch with two links gives three arguments and two
        // calls; a launch with none only brings the window to the front.
        for (std::size_t i = 1; i < h.args.size(); ++i)
          resource_links::receive(links, &window, &page, h.args[i]);
        resource_links::bring_to_front(&window);
      });
    });
    for (std::size_t i = 1; i < args.size(); ++i)
      resource_links::receive(links, &window, &page, args[i]);

    // The subscription is made while the closure is built, so events raised before the task gets
    // to run already have a subscriber.
    runtime.spawn([subscription = std::shared_ptr<EventSubscription>(app->subscribe()),
                   notifier = notifier.get(),
                   &page](const kovra_core::runtime::CancelToken& cancel) {
      forward_events(*subscription, notifier, page, cancel);
    });
    balance::start_app_balance_poller(runtime, app, *shell);
    // Tools left in route mode point at the proxy: serve them again.
    if (auto real = std::dynamic_pointer_cast<RealAppState>(app)) {
      // Started in the background, so a slow or failing proxy does not hold up the window; a
      // failure is only logged.
      runtime.spawn([real, manager = proxy_host->manager](const kovra_core::runtime::CancelToken&) {
        if (auto started = start_proxy_at_launch(*real->app(), *manager); !started) {
          spdlog::warn("the local proxy did not start: {}", started.error().message());
        }
      });
    }
    if (deps.hooks.start_background) deps.hooks.start_background(*shell);
    // The sender must be in place before the check is scheduled, or its first status would have
    // nowhere to go.
    updates->set_sender([&page](const commands::Json& s) { page.emit(updater::kUpdateEvent, s); });
    updates->schedule_startup_check();

    const auto on_item = [shell = shell.get(), &window, &deps, provider_menu](const std::string& id) {
      switch (tray_menu::route(id)) {
        case tray_menu::Action::RefreshProviders:
          // A caller's hook takes the place of the built-in provider menu, here and for provider
          // items. With neither, the click does nothing.
          if (deps.hooks.refresh_providers) deps.hooks.refresh_providers(*shell);
          else if (provider_menu) provider_menu->schedule_refresh();
          break;
        case tray_menu::Action::Show:
          (void)window.show();
          (void)window.focus();
          break;
        case tray_menu::Action::Quit:
          shell->quit(0);
          break;
        // The whole id is passed on, because the action alone does not tell which provider entry
        // was clicked.
        case tray_menu::Action::Provider:
          if (deps.hooks.provider_item) deps.hooks.provider_item(*shell, id);
          else if (provider_menu) provider_menu->request(id);
          break;
        case tray_menu::Action::None:
          break;
      }
    };
    // The tray starts with the base menu; the provider section arrives with the refresh requested
    // below.
    KOVRA_TRY(shell->install_tray(tray_menu::base_menu(ctx.window.title), on_item));
    if (deps.hooks.refresh_providers) deps.hooks.refresh_providers(*shell);
    else if (provider_menu) provider_menu->schedule_refresh();
    return {};
  };
  // A setup error ends the start before the main loop is entered.
  if (auto done = setup(); !done) {
    std::fprintf(stderr, "error while running kovrani desktop: %s\n",
                 done.error().to_string().c_str());
    return 101;
  }

  spdlog::info("Kovra Desktop {} started", ctx.version);
  // Blocks until the shell quits, for example through the tray's Quit item, which gives status 0.
  const int status = shell->run();
  // Both dialog hosts hold a bare pointer to the shell, which is cleared while the shell still
  // exists.
  dialogs->attach(nullptr);
  resource_dialogs->attach(nullptr);
  spdlog::info("quitting with status {}", status);
  // Closed first, so no further launch hands its arguments to an instance that is ending.
  listener.reset();
  // Background tasks use the page and the notifier, both destroyed when this function returns, so
  // the runtime is shut down before that.
  runtime.shutdown();
  return status;
}

}  // namespace kovra_desktop
