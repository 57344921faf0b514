// The GTK 3 / WebKitGTK 4.1 shell: one window holding one web view that
// shows the page from the application's own URI scheme, the command bridge
// through a script message handler with replies, and the tray icon.
//
// Safety of the bridge: the view only ever shows documents of the
// application's own scheme (every other navigation, in any frame, and every
// new window is refused), and a message is answered only while the view's
// document is one of ours and only when it comes from the bridge script of
// the top frame (it carries the token of this run; see webview_bridge.h).
// Page scripts have no clipboard access: copying goes through commands.
//
// Jobs posted to the main loop may run after the window was destroyed (a
// command answering late, an event while quitting): the window and the view
// are referenced for the shell's whole life and every job checks that the
// window was not destroyed before it touches either.
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <webkit2/webkit2.h>

#include <cmath>
#include <csignal>
#include <cstring>
#include <future>
#include <memory>
#include <mutex>
#include <vector>

#include <openssl/crypto.h>

#include "platform/shell.h"
#include "platform/webview_bridge.h"

namespace kovra_platform {
namespace {

using kovra_core::KovraError;
using kovra_core::error::ErrorCode;

KovraError internal(std::string message) {
  return KovraError(ErrorCode::Internal, std::move(message));
}

// Runs a std::function once on the main loop.
gboolean run_job(gpointer data) {
  auto* job = static_cast<std::function<void()>*>(data);
  (*job)();
  return G_SOURCE_REMOVE;
}
void free_job(gpointer data) {
  delete static_cast<std::function<void()>*>(data);
}
void post_to_main(std::function<void()> job) {
  // GLib lets any thread add an idle source, which is how task threads reach the main loop. The
  // function moves to the heap, run_job runs it once, and free_job deletes it when GLib drops the
  // source. Default priority keeps it from waiting behind ordinary idle work.
  g_idle_add_full(G_PRIORITY_DEFAULT, run_job, new std::function<void()>(std::move(job)), free_job);
}

// Decodes PNG bytes held in memory. Empty or undecodable data gives null; otherwise the caller
// owns one reference and must drop it.
GdkPixbuf* pixbuf_from_png(const std::string& png) {
  if (png.empty()) return nullptr;
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
  if (!loader) return nullptr;
  GdkPixbuf* result = nullptr;
  if (gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(png.data()), png.size(),
                              nullptr) &&
      gdk_pixbuf_loader_close(loader, nullptr)) {
    result = gdk_pixbuf_loader_get_pixbuf(loader);
    // The loader owns the pixbuf it hands out, so without this extra reference the image would go
    // with the loader below.
    if (result) g_object_ref(result);
  } else {
    gdk_pixbuf_loader_close(loader, nullptr);
  }
  g_object_unref(loader);
  return result;
}

class GtkShell;

// Translates between the physical pixels of the Window interface and GTK 3's logical ones: the
// size getters multiply by the monitor's scale factor and the setters divide by it. At scale 2, a
// window of 800 by 600 logical pixels is reported as 1600 by 1200. The GtkWindow is borrowed;
// GtkShell holds the reference that keeps it valid.
class GtkWindowImpl final : public Window {
 public:
  explicit GtkWindowImpl(GtkWindow* window) : window_(window) {}

  std::optional<WorkArea> work_area() override {
    GdkMonitor* monitor = current_monitor();
    if (!monitor) return std::nullopt;
    GdkRectangle rect;
    gdk_monitor_get_workarea(monitor, &rect);
    const int scale = gdk_monitor_get_scale_factor(monitor);
    WorkArea area;
    area.x = rect.x * scale;
    area.y = rect.y * scale;
    // A negative width would wrap to a huge number in the unsigned cast, so anything not above
    // zero is reported as 0.
    area.width = rect.width > 0 ? static_cast<std::uint32_t>(rect.width) * scale : 0;
    area.height = rect.height > 0 ? static_cast<std::uint32_t>(rect.height) * scale : 0;
    area.scale = scale;
    return area;
  }

  std::optional<Size> inner_size() override {
    // Until the window is realized it has a requested size but no real one, so no value is given.
    if (!gtk_widget_get_realized(GTK_WIDGET(window_))) return std::nullopt;
    int w = 0, h = 0;
    gtk_window_get_size(window_, &w, &h);
    const int s = scale();
    return Size{static_cast<std::uint32_t>(w * s), static_cast<std::uint32_t>(h * s)};
  }

  std::optional<Size> outer_size() override {
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window_));
    // The frame extents include the window manager's decorations, which exist once the window is
    // mapped.
    if (!gdk || !gtk_widget_get_mapped(GTK_WIDGET(window_))) return std::nullopt;
    GdkRectangle rect;
    gdk_window_get_frame_extents(gdk, &rect);
    const int s = scale();
    return Size{static_cast<std::uint32_t>(rect.width * s),
                static_cast<std::uint32_t>(rect.height * s)};
  }

  Result<void> set_min_inner_size(Size size) override {
    GdkGeometry hints{};
    hints.min_width = to_logical(size.width);
    hints.min_height = to_logical(size.height);
    // The flag tells GTK to read just the two minimum fields; the zeros in the rest of the
    // structure are not taken as limits.
    gtk_window_set_geometry_hints(window_, nullptr, &hints, GDK_HINT_MIN_SIZE);
    return {};
  }

  Result<void> set_inner_size(Size size) override {
    gtk_window_resize(window_, to_logical(size.width), to_logical(size.height));
    return {};
  }

  Result<void> set_outer_position(Point p) override {
    // At scale 2, x = -3 becomes -1.5 and then -2, where integer division would give -1. This
    // matters for monitors placed left of or above the origin.
    const int s = scale();
    // Physical to logical, rounding toward negative infinity like the
    // truncating centring formula does for positive values.
    gtk_window_move(window_, static_cast<int>(std::floor(static_cast<double>(p.x) / s)),
                    static_cast<int>(std::floor(static_cast<double>(p.y) / s)));
    return {};
  }

  Result<void> show() override {
    gtk_widget_show_all(GTK_WIDGET(window_));
    return {};
  }
  Result<void> hide() override {
    gtk_widget_hide(GTK_WIDGET(window_));
    return {};
  }
  Result<void> unminimize() override {
    gtk_window_deiconify(window_);
    return {};
  }
  Result<void> focus() override {
    gtk_window_present(window_);
    return {};
  }
  bool in_front() override {
    // A window that is visible but lacks the focus counts as not in front.
    return gtk_widget_get_visible(GTK_WIDGET(window_)) && gtk_window_is_active(window_);
  }

 private:
  // Looks for the monitor the window is on, then the primary one, then the first in the list. An
  // unrealized window has no GdkWindow and starts at the second step; some displays, Wayland ones
  // among them, may name no primary monitor. Callers must handle null.
  GdkMonitor* current_monitor() {
    GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window_));
    if (!display) return nullptr;
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window_));
    GdkMonitor* monitor = gdk ? gdk_display_get_monitor_at_window(display, gdk) : nullptr;
    if (!monitor) monitor = gdk_display_get_primary_monitor(display);
    if (!monitor && gdk_display_get_n_monitors(display) > 0)
      monitor = gdk_display_get_monitor(display, 0);
    return monitor;
  }
  int scale() {
    GdkMonitor* monitor = current_monitor();
    const int s = monitor ? gdk_monitor_get_scale_factor(monitor) : 1;
    // The result is at least 1, because callers divide by it.
    return s > 0 ? s : 1;
  }
  // GTK 3 sizes are logical; round up so that the physical size is not lost.
  int to_logical(std::uint32_t physical) {
    const int s = scale();
    // Ceiling division: 801 physical pixels at scale 2 give (801 + 2 - 1) / 2 = 401 logical ones,
    // not 400. The 64-bit type keeps the addition from overflowing for sizes near the 32-bit
    // limit.
    const auto v = (static_cast<std::uint64_t>(physical) + s - 1) / s;
    // GTK wants a positive int, so a size of 0 becomes 1 and an oversized one is cut to G_MAXINT.
    return static_cast<int>(std::max<std::uint64_t>(1, std::min<std::uint64_t>(v, G_MAXINT)));
  }

  GtkWindow* window_;
};

// What posted jobs check before they touch the window or the view: set on
// the main thread when the window is destroyed.
struct Liveness {
  bool destroyed = false;   // the window
  // Kept apart from the flag above because quit() must still work after the window is destroyed,
  // but must not touch a shell that has been deleted.
  bool shell_gone = false;  // the shell object itself
};

// Sends events to the page by evaluating a small script on the main loop. The view is a borrowed
// pointer, and the Liveness shared with GtkShell tells a late job whether it may still use it.
class GtkPage final : public Page {
 public:
  GtkPage(WebKitWebView* view, std::shared_ptr<Liveness> alive)
      : view_(view), alive_(std::move(alive)) {}
  void emit(std::string_view event, const Json& payload) override {
    // The guard turns the script into a no-op in a document where the bridge object is not
    // present.
    std::string script = "window.__kovra&&window.__kovra.__deliver(";
    // Dumping the name as JSON yields a quoted and escaped literal, so a quote inside it cannot
    // end the string early.
    script += Json(std::string(event)).dump();
    script += ",";
    // With the replace handler, invalid UTF-8 in the payload becomes a replacement character
    // instead of making dump() throw.
    script += payload.dump(-1, ' ', false, Json::error_handler_t::replace);
    script += ");";
    WebKitWebView* view = view_;
    // The job captures the view and the shared flag rather than this, since the page object may
    // already be deleted when it runs.
    post_to_main([view, alive = alive_, script = std::move(script)] {
      if (alive->destroyed) return;
      webkit_web_view_evaluate_javascript(view, script.c_str(), -1, nullptr, nullptr, nullptr,
                                          nullptr, nullptr);
    });
  }

 private:
  WebKitWebView* view_;
  std::shared_ptr<Liveness> alive_;
};

// Owns the window, the web view, the tray icon and the application's callbacks. build() has to
// succeed before window(), page() or run() is used, which open_gtk_shell ensures. GTK and WebKit
// call the static on_ functions with this object as their data; those pass requests to the
// callbacks in config_, and results that come from other threads return through post_to_main.
class GtkShell final : public Shell {
 public:
  explicit GtkShell(ShellConfig config) : config_(std::move(config)) {}
  ~GtkShell() override {
    // The flags are set first, so jobs still queued on the main loop turn into no-ops. They read
    // the flags through their own shared pointer, which outlives this object.
    alive_->destroyed = true;
    alive_->shell_gone = true;
    // The signal sources carry this as their data and would otherwise fire on a deleted shell.
    for (guint id : sources_) g_source_remove(id);
    // Nothing may call back into this object any more.
    if (view_) {
      g_signal_handlers_disconnect_by_data(view_, this);
      g_signal_handlers_disconnect_by_data(webkit_web_view_get_user_content_manager(view_), this);
    }
    // Disconnecting before gtk_widget_destroy below keeps on_destroy from running during
    // destruction.
    if (window_) g_signal_handlers_disconnect_by_data(window_, this);
    if (indicator_) g_object_unref(indicator_);
    if (js_context_) g_object_unref(js_context_);
    // Skipped when the user already closed the window. Destroying the window also takes down the
    // view inside it, but the references released afterwards keep both objects' memory valid until
    // then.
    if (window_ && !window_destroyed_) gtk_widget_destroy(GTK_WIDGET(window_));
    if (view_) g_object_unref(view_);
    if (window_) g_object_unref(window_);
  }

  // Builds everything in a fixed order: window, web context, content manager, view, signal
  // sources, and the page load last. It needs an initialized GTK and runs once. After an early
  // return the members not yet reached are still null, which the destructor checks for.
  Result<void> build() {
    // The closing slash is part of the match in is_own_document: it ties the prefix to the whole
    // host, so a host that merely begins with "app", such as "app2", does not match.
    origin_prefix_ = config_.scheme + "://app/";
    // A fresh random token for each run. It reaches the page inside the bridge script, and
    // on_script_message compares it with the one each message carries.
    gchar* token = g_uuid_string_random();
    bridge_token_ = token;
    g_free(token);

    window_ = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
    // Kept until the shell goes, so that nothing posted earlier can reach a
    // freed window.
    g_object_ref_sink(window_);
    gtk_window_set_title(window_, config_.window_title.c_str());
    // The configured sizes go to GTK unscaled, as logical pixels, unlike the physical sizes that
    // GtkWindowImpl takes.
    gtk_window_set_default_size(window_, static_cast<int>(config_.window_size.width),
                                static_cast<int>(config_.window_size.height));
    gtk_window_set_position(window_, GTK_WIN_POS_CENTER);
    GdkGeometry hints{};
    hints.min_width = static_cast<int>(config_.window_min_size.width);
    hints.min_height = static_cast<int>(config_.window_min_size.height);
    gtk_window_set_geometry_hints(window_, nullptr, &hints, GDK_HINT_MIN_SIZE);
    if (GdkPixbuf* icon = pixbuf_from_png(config_.window_icon_png)) {
      gtk_window_set_icon(window_, icon);
      // The default icon also serves windows that set none of their own, such as dialogs.
      gtk_window_set_default_icon(icon);
      g_object_unref(icon);
    }
    g_signal_connect(window_, "delete-event", G_CALLBACK(&GtkShell::on_delete), this);
    g_signal_connect(window_, "destroy", G_CALLBACK(&GtkShell::on_destroy), this);

    WebKitWebsiteDataManager* data = nullptr;
    // With a data folder, the page's storage persists there and its cache goes into a "cache"
    // folder below it. Without one, the ephemeral manager keeps website data in memory for this
    // run.
    if (!config_.webview_data_dir.empty()) {
      data = webkit_website_data_manager_new(
          "base-data-directory", config_.webview_data_dir.c_str(), "base-cache-directory",
          (config_.webview_data_dir + "/cache").c_str(), nullptr);
    } else {
      data = webkit_website_data_manager_new_ephemeral();
    }
    WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(data);
    g_object_unref(data);
    // Registered on the context before any view exists, so the first load already finds a handler
    // for the scheme.
    webkit_web_context_register_uri_scheme(context, config_.scheme.c_str(),
                                           &GtkShell::on_scheme_request, this, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    webkit_security_manager_register_uri_scheme_as_secure(security, config_.scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, config_.scheme.c_str());

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    // Injection at document start puts the bridge in place before the page's own scripts run.
    // Limiting it to the top frame means embedded frames do not receive the token.
    WebKitUserScript* bridge = webkit_user_script_new(
        bridge_script(bridge_token_).c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
        WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, bridge);
    webkit_user_script_unref(bridge);
    // The part after "::" is the signal detail and must equal the handler name registered below;
    // otherwise on_script_message would not be called.
    const std::string signal =
        "script-message-with-reply-received::" + std::string(kBridgeHandlerName);
    // Connected before the handler is registered, so no message can arrive while nobody listens.
    g_signal_connect(content, signal.c_str(), G_CALLBACK(&GtkShell::on_script_message), this);
    if (!webkit_user_content_manager_register_script_message_handler_with_reply(
            content, std::string(kBridgeHandlerName).c_str(), nullptr)) {
      return internal("the web view refused the command bridge handler");
    }

    // The context and the content manager can be given to a web view only at construction, which
    // is why both are complete by now.
    view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                         "user-content-manager", content, nullptr));
    // Turns the new widget's floating reference into one owned by the shell. The container then
    // takes its own, so the view's memory survives the window's destruction.
    g_object_ref_sink(view_);
    // The view holds its own references to both, so the local ones can go.
    g_object_unref(context);
    g_object_unref(content);
    WebKitSettings* settings = webkit_web_view_get_settings(view_);
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    webkit_settings_set_javascript_can_access_clipboard(settings, FALSE);
    webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);
    g_signal_connect(view_, "decide-policy", G_CALLBACK(&GtkShell::on_decide_policy), this);
    g_signal_connect(view_, "load-changed", G_CALLBACK(&GtkShell::on_load_changed), this);
    g_signal_connect(view_, "web-process-terminated", G_CALLBACK(&GtkShell::on_web_process_ended),
                     this);
    g_signal_connect(view_, "notify::title", G_CALLBACK(&GtkShell::on_title), this);
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
    gtk_widget_show(GTK_WIDGET(view_));

    window_impl_ = std::make_unique<GtkWindowImpl>(window_);
    page_ = std::make_unique<GtkPage>(view_, alive_);

    // GLib delivers these signals as main loop callbacks rather than inside a signal handler, so
    // on_signal may use ordinary code. The ids are kept for removal in the destructor.
    sources_.push_back(g_unix_signal_add(SIGTERM, &GtkShell::on_signal, this));
    sources_.push_back(g_unix_signal_add(SIGINT, &GtkShell::on_signal, this));

    // Loading comes last because it sets off scheme requests, policy decisions and load events,
    // whose handlers must be connected first.
    webkit_web_view_load_uri(view_, config_.start_uri.c_str());
    return {};
  }

  Window& window() override { return *window_impl_; }
  Page& page() override { return *page_; }

  void set_appearance(Appearance appearance) override {
    GtkSettings* settings = gtk_settings_get_default();
    if (!settings) return;
    if (appearance == Appearance::System) {
      // Resetting the property drops an earlier Light or Dark choice and returns to the value the
      // desktop provides.
      gtk_settings_reset_property(settings, "gtk-application-prefer-dark-theme");
      return;
    }
    g_object_set(settings, "gtk-application-prefer-dark-theme",
                 appearance == Appearance::Dark ? TRUE : FALSE, nullptr);
  }

  Result<void> install_tray(const std::vector<MenuItem>& menu,
                            std::function<void(const std::string&)> on_item) override {
    on_tray_item_ = std::move(on_item);
    // An empty icon path falls back to a generic themed icon name.
    indicator_ = app_indicator_new(config_.app_id.c_str(),
                                   config_.tray_icon_path.empty() ? "application-x-executable"
                                                                  : config_.tray_icon_path.c_str(),
                                   APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
    if (!indicator_) return internal("the tray icon could not be created");
    app_indicator_set_title(indicator_, config_.tray_tooltip.c_str());
    app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
    // An indicator is not displayed without a menu, so one is attached during installation.
    set_tray_menu(menu);
    return {};
  }

  void set_tray_menu(const std::vector<MenuItem>& menu) override {
    // Does nothing before install_tray has succeeded. Afterwards each call builds a complete new
    // menu instead of changing the old one, so check marks and enabled states come from the given
    // model.
    if (!indicator_) return;
    GtkMenu* gtk_menu = build_menu(menu);
    app_indicator_set_menu(indicator_, gtk_menu);
  }

  // A posted job may use window() and page(): it does not run once the
  // window was destroyed.
  void post(std::function<void()> job) override {
    // Captures the shared flag and not this, so the job can be dropped quietly even after the
    // shell itself is gone.
    post_to_main([alive = alive_, job = std::move(job)] {
      if (!alive->destroyed) job();
    });
  }

  Result<void> set_clipboard_text(std::string_view text) override {
    // GTK's clipboard belongs to the main thread, so the work is posted there and the caller waits
    // for the result. Call this from another thread while the main loop runs: on the main thread,
    // get() would block the very loop that has to run the job.
    auto done = std::make_shared<std::promise<bool>>();
    std::future<bool> placed = done->get_future();
    // The lambda is mutable so that it can overwrite its own copy of the text at the end.
    post_to_main([done, copy = std::string(text)]() mutable {
      GtkClipboard* board = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
      if (board == nullptr) {
        done->set_value(false);
      } else {
        gtk_clipboard_set_text(board, copy.data(), static_cast<gint>(copy.size()));
        // Asks a clipboard manager, where there is one, to keep the text after the application
        // exits.
        gtk_clipboard_store(board);
        done->set_value(true);
      }
      // The clipboard has its own copy by now; this wipes the job's copy before its memory is
      // released. OPENSSL_cleanse is used because a plain memset on a dying buffer may be
      // optimized away.
      OPENSSL_cleanse(copy.data(), copy.size());
    });
    if (!placed.get()) return KovraError(ErrorCode::Io, "no clipboard");
    return {};
  }

  int run() override {
    // Blocks until the job posted by quit() ends the loop; the status stored by that job becomes
    // the result.
    gtk_main();
    return exit_status_;
  }

  void quit(int status) override {
    // Posted, so any thread may ask to quit. The first request wins: quit(3) followed by quit(0)
    // makes run() return 3, and gtk_main_quit is called once.
    post_to_main([this, alive = alive_, status] {
      // Tests shell_gone and not destroyed, because on_destroy sets destroyed just before it calls
      // quit(). Checking that flag would leave the loop running after the window closed.
      if (alive->shell_gone || quitting_) return;
      quitting_ = true;
      exit_status_ = status;
      gtk_main_quit();
    });
  }

  void run_page_script(std::string script, std::function<void(Result<std::string>)> done) override {
    // After the window's destruction the answer comes at once, from inside this call. Otherwise it
    // comes later through on_script_done, so callers must cope with both.
    if (alive_->destroyed) {
      done(internal("the window is gone"));
      return;
    }
    // WebKit's callback takes a plain pointer, so the function goes to the heap; on_script_done
    // takes ownership and deletes it.
    auto* callback = new std::function<void(Result<std::string>)>(std::move(done));
    // The script runs as the body of an async function: it hands back its result with "return" and
    // may use "await".
    webkit_web_view_call_async_javascript_function(view_, script.c_str(), -1, nullptr, nullptr,
                                                   nullptr, nullptr, &GtkShell::on_script_done,
                                                   callback);
  }

  void save_file(const SaveFileRequest& request, SaveFileDone done) override {
    GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
        request.title.c_str(), window_, GTK_FILE_CHOOSER_ACTION_SAVE, nullptr, nullptr);
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
    gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
    gtk_file_chooser_set_current_name(chooser, request.file_name.c_str());
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, request.filter_name.c_str());
    for (const std::string& ext : request.extensions) {
      gtk_file_filter_add_pattern(filter, ("*." + ext).c_str());
    }
    gtk_file_chooser_add_filter(chooser, filter);
    // Runs a nested main loop until the dialog closes. Posted jobs and other events go on being
    // handled meanwhile, so state may change before the next line. The same holds for choose_path.
    const gint answer = gtk_native_dialog_run(GTK_NATIVE_DIALOG(dialog));
    std::optional<std::string> path;
    if (answer == GTK_RESPONSE_ACCEPT) {
      // A location without a local file name is handed on as its URI.
      gchar* name = gtk_file_chooser_get_filename(chooser);
      if (!name) name = gtk_file_chooser_get_uri(chooser);
      if (name) {
        // Copied into a std::string first, since the GLib string is freed right after.
        path = std::string(name);
        g_free(name);
      }
    }
    g_object_unref(dialog);
    if (answer == GTK_RESPONSE_ACCEPT && !path) return;
    done(std::move(path));
  }

  void choose_path(const FileDialogRequest& request, ChoosePathDone done) override {
    const GtkFileChooserAction action =
        request.kind == FileDialogKind::Save       ? GTK_FILE_CHOOSER_ACTION_SAVE
        : request.kind == FileDialogKind::OpenFile ? GTK_FILE_CHOOSER_ACTION_OPEN
                                                   : GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER;
    GtkFileChooserNative* dialog =
        gtk_file_chooser_native_new(request.title.c_str(), window_, action, nullptr, nullptr);
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
    // Remote locations are offered too; the caller refuses what has no path.
    gtk_file_chooser_set_local_only(chooser, FALSE);
    if (request.kind == FileDialogKind::Save) {
      gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
      if (request.default_name) gtk_file_chooser_set_current_name(chooser, request.default_name->c_str());
    }
    for (const FileDialogFilter& f : request.filters) {
      GtkFileFilter* filter = gtk_file_filter_new();
      gtk_file_filter_set_name(filter, f.name.c_str());
      for (const std::string& ext : f.extensions) gtk_file_filter_add_pattern(filter, ("*." + ext).c_str());
      gtk_file_chooser_add_filter(chooser, filter);
    }
    const gint answer = gtk_native_dialog_run(GTK_NATIVE_DIALOG(dialog));
    std::optional<ChosenPath> chosen;
    if (answer == GTK_RESPONSE_ACCEPT) {
      // The URI and the local path are filled independently. A remote location has a URI but no
      // local path, and the caller can tell by that. When the dialog is cancelled, no entry is
      // made and done receives an empty optional.
      ChosenPath entry;
      if (gchar* uri = gtk_file_chooser_get_uri(chooser)) {
        entry.uri = uri;
        g_free(uri);
      }
      if (gchar* name = gtk_file_chooser_get_filename(chooser)) {
        entry.local_path = std::string(name);
        g_free(name);
      }
      chosen = std::move(entry);
    }
    g_object_unref(dialog);
    done(std::move(chosen));
  }

 private:
  bool is_own_document(const char* uri) const {
    // A null URI, as before anything is loaded, is not one of ours.
    return uri && std::strncmp(uri, origin_prefix_.c_str(), origin_prefix_.size()) == 0;
  }

  // The menu model doubles a literal "&"; GTK shows labels as given.
  static std::string shown_label(const std::string& label) {
    std::string out;
    for (std::size_t i = 0; i < label.size(); ++i) {
      out += label[i];
      // Skips the second of a pair: "Save && Quit" becomes "Save & Quit", "&&&&" becomes "&&", and
      // a single "&" stays as it is.
      if (label[i] == '&' && i + 1 < label.size() && label[i + 1] == '&') ++i;
    }
    return out;
  }

  // Turns the menu model into GTK widgets, calling itself for submenus. An item that opens a
  // submenu gets no id and no handler, so it never reaches the tray callback; an empty list gives
  // an empty menu.
  GtkMenu* build_menu(const std::vector<MenuItem>& items) {
    GtkWidget* menu = gtk_menu_new();
    for (const MenuItem& item : items) {
      GtkWidget* widget = nullptr;
      if (item.separator) {
        widget = gtk_separator_menu_item_new();
      } else {
        if (item.checked.has_value()) {
          widget = gtk_check_menu_item_new_with_label(shown_label(item.label).c_str());
          // Set before "activate" is connected below. Changing the state emits that signal, so the
          // other order would report a click for each item that starts out checked.
          gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(widget), *item.checked);
        } else {
          widget = gtk_menu_item_new_with_label(shown_label(item.label).c_str());
        }
        gtk_widget_set_sensitive(widget, item.enabled);
        if (!item.submenu.empty()) {
          gtk_menu_item_set_submenu(GTK_MENU_ITEM(widget), GTK_WIDGET(build_menu(item.submenu)));
        } else {
          // The widget holds its own copy of the id and frees it when it is destroyed, so the
          // click handler does not depend on the model still existing.
          g_object_set_data_full(G_OBJECT(widget), "kovra-id", g_strdup(item.id.c_str()), g_free);
          g_signal_connect(widget, "activate", G_CALLBACK(&GtkShell::on_menu_activate), this);
        }
      }
      gtk_widget_show(widget);
      gtk_menu_shell_append(GTK_MENU_SHELL(menu), widget);
    }
    return GTK_MENU(menu);
  }

  static void on_menu_activate(GtkMenuItem* item, gpointer data) {
    auto* self = static_cast<GtkShell*>(data);
    const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), "kovra-id"));
    // The id is converted to a temporary std::string for the call, so it stays valid even if the
    // callback replaces the menu.
    if (id && self->on_tray_item_) self->on_tray_item_(id);
  }

  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
    auto* self = static_cast<GtkShell*>(data);
    // When the callback returns true, the window is hidden and TRUE stops GTK from destroying it.
    // With false or no callback, GTK destroys the window, which leads to on_destroy and the end of
    // the application.
    if (self->config_.on_close_request && self->config_.on_close_request()) {
      gtk_widget_hide(GTK_WIDGET(self->window_));
      return TRUE;
    }
    return FALSE;
  }

  static void on_destroy(GtkWidget*, gpointer data) {
    auto* self = static_cast<GtkShell*>(data);
    // This flag keeps the destructor from destroying the window twice, while the shared one below
    // stops posted jobs from using it.
    self->window_destroyed_ = true;
    self->alive_->destroyed = true;
    // With its only window gone the application ends.
    self->quit(0);
  }

  static gboolean on_signal(gpointer data) {
    static_cast<GtkShell*>(data)->quit(0);
    // Keeping the source installed leaves its id valid for the destructor to remove. A repeated
    // signal does no more, since quit() acts once.
    return G_SOURCE_CONTINUE;
  }

  // Serves the page's files from the application's asset callback. A missing callback and an
  // unknown path both end in a "not found" error; anything found is answered with status 200.
  static void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
    auto* self = static_cast<GtkShell*>(data);
    const char* path = webkit_uri_scheme_request_get_path(request);
    std::optional<AssetResponse> asset;
    if (self->config_.assets) asset = self->config_.assets(path ? path : "");
    if (!asset) {
      GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "asset not found");
      webkit_uri_scheme_request_finish_error(request, error);
      g_error_free(error);
      return;
    }
    // The body moves to the heap and GBytes points straight into it, so large assets are not
    // copied. The lambda deletes the string when the last reference to the bytes goes. The other
    // fields of the asset were not moved and are still read below.
    auto* body = new std::string(std::move(asset->body));
    GBytes* bytes = g_bytes_new_with_free_func(
        body->data(), body->size(), [](gpointer p) { delete static_cast<std::string*>(p); }, body);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* response =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
    // The stream holds the bytes and the response holds the stream, so the local references can be
    // dropped; the size was read just before.
    g_bytes_unref(bytes);
    g_object_unref(stream);
    webkit_uri_scheme_response_set_status(response, 200, nullptr);
    webkit_uri_scheme_response_set_content_type(response, asset->content_type.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    // The header set replaces the response's headers: it carries the
    // content type too, or "nosniff" makes the view refuse style sheets.
    soup_message_headers_append(headers, "Content-Type", asset->content_type.c_str());
    soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
    if (!asset->content_security_policy.empty()) {
      soup_message_headers_append(headers, "Content-Security-Policy",
                                  asset->content_security_policy.c_str());
    }
    // The response takes ownership of the headers, so they are not released here.
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
  }

  // Returning TRUE means the decision was made here; FALSE leaves it to WebKit's default. An own
  // document loads in place, an outside address is ignored, and "about:blank" is let through as a
  // plain navigation but not as a new window.
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type, gpointer data) {
    auto* self = static_cast<GtkShell*>(data);
    // Must come before the cast below: a response decision is a different type and carries no
    // navigation action.
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
    auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(navigation);
    WebKitURIRequest* request = webkit_navigation_action_get_request(action);
    const char* uri = webkit_uri_request_get_uri(request);
    // New windows are never opened; links to the outside go through open_url.
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION || !self->is_own_document(uri)) {
      if (!(uri && std::strcmp(uri, "about:blank") == 0 &&
            type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION)) {
        webkit_policy_decision_ignore(decision);
        return TRUE;
      }
    }
    return FALSE;
  }

  static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    auto* self = static_cast<GtkShell*>(data);
    // Runs after each finished load, including the reload that follows a lost web process, so the
    // callback has to tolerate repeated calls.
    if (event == WEBKIT_LOAD_FINISHED && self->config_.on_page_loaded)
      self->config_.on_page_loaded();
  }

  // Without its web process the window stays blank and every page script
  // fails ("Unsupported result type"): the page is loaded again in a new one.
  // The page's state lives in the back end, so it comes back as it was.
  static void on_web_process_ended(WebKitWebView* view, WebKitWebProcessTerminationReason reason,
                                   gpointer data) {
    auto* self = static_cast<GtkShell*>(data);
    // The application itself ended the process in this case, so there is nothing to report or
    // reload.
    if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) return;
    // Any other remaining reason is reported as a crash.
    const std::string_view why = reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT
                                     ? "went past its memory limit"
                                     : "crashed";
    if (self->config_.on_page_process_ended) self->config_.on_page_process_ended(why);
    webkit_web_view_reload(view);
  }

  static void on_title(WebKitWebView* view, GParamSpec*, gpointer data) {
    auto* self = static_cast<GtkShell*>(data);
    const char* title = webkit_web_view_get_title(view);
    // A page without a title leaves the current one, at first the configured one, in place.
    if (title && *title) gtk_window_set_title(self->window_, title);
  }

  // Checks a message in steps: the view's document, then the JSON shape, then the token, and only
  // then calls the command handler. Each path returns TRUE, which tells WebKit that the reply is
  // given here or will follow later.
  static gboolean on_script_message(WebKitUserContentManager*, JSCValue* message,
                                    WebKitScriptMessageReply* reply, gpointer data) {
    auto* self = static_cast<GtkShell*>(data);
    auto answer_now = [&](const std::string& wire) {
      JSCValue* value = jsc_value_new_string(jsc_value_get_context(message), wire.c_str());
      webkit_script_message_reply_return_value(reply, value);
      g_object_unref(value);
    };
    // Looks at the document the view shows now, not at the message, so nothing is parsed while a
    // foreign document is in place.
    if (self->alive_->destroyed || !self->is_own_document(webkit_web_view_get_uri(self->view_))) {
      webkit_script_message_reply_return_error_message(reply, "refused");
      return TRUE;
    }
    std::string name;
    Json args = Json::object();
    bool readable = false;
    bool from_bridge = false;
    if (jsc_value_is_string(message)) {
      char* text = jsc_value_to_string(message);
      // Json::parse throws on malformed text. The exception is swallowed, readable stays false,
      // and the page gets an error answer instead of the exception crossing WebKit's C code.
      try {
        Json parsed = Json::parse(text);
        if (parsed.is_object() && parsed.contains("cmd") && parsed["cmd"].is_string()) {
          name = parsed["cmd"].get<std::string>();
          // Without "args" the command receives an empty object. Given arguments are passed on in
          // whatever JSON type they have, so checking them is up to the command handler.
          if (parsed.contains("args")) args = std::move(parsed["args"]);
          readable = true;
          // A missing token or one that is not a string counts as a wrong one.
          from_bridge = parsed.contains("token") && parsed["token"].is_string() &&
                        same_token(parsed["token"].get<std::string>(), self->bridge_token_);
        }
      } catch (const std::exception&) {
      }
      g_free(text);
    }
    // Only the top frame's bridge knows the token: a message from any other
    // frame, or sent around the bridge, is refused.
    if (readable && !from_bridge) {
      webkit_script_message_reply_return_error_message(reply, "refused");
      return TRUE;
    }
    if (!readable) {
      answer_now(R"({"ok":false,"error":"unreadable command message"})");
      return TRUE;
    }
    if (!self->config_.invoke) {
      answer_now(R"({"ok":false,"error":"no command handler"})");
      return TRUE;
    }
    // The reply may come from a task thread: keep the reply and the script
    // context alive, and answer on the main thread.
    JSCContext* context = jsc_value_get_context(message);
    // These two references belong to the reply and are released in the posted job after the value
    // is returned.
    g_object_ref(context);
    webkit_script_message_reply_ref(reply);
    // A handler may call its reply function more than once or copy it. The shared flag lets the
    // first call through and ignores later ones, which would answer twice and release the
    // references twice.
    auto answered = std::make_shared<std::once_flag>();
    self->config_.invoke(std::move(name), std::move(args),
                         [context, reply, answered](std::string wire) {
                           std::call_once(*answered, [&] {
                             post_to_main([context, reply, wire = std::move(wire)] {
                               JSCValue* value = jsc_value_new_string(context, wire.c_str());
                               webkit_script_message_reply_return_value(reply, value);
                               g_object_unref(value);
                               webkit_script_message_reply_unref(reply);
                               g_object_unref(context);
                             });
                           });
                         });
    return TRUE;
  }

  static void on_script_done(GObject* source, GAsyncResult* result, gpointer data) {
    // Takes back the function allocated in run_page_script, so it is deleted on the error path and
    // the success path alike.
    std::unique_ptr<std::function<void(Result<std::string>)>> done(
        static_cast<std::function<void(Result<std::string>)>*>(data));
    GError* error = nullptr;
    JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source),
                                                                            result, &error);
    if (!value) {
      std::string text = error ? error->message : "script failed";
      if (error) g_error_free(error);
      (*done)(internal(std::move(text)));
      return;
    }
    char* json = jsc_value_to_json(value, 0);
    // A result that has no JSON form, such as undefined, is passed on as "null".
    std::string text = json ? json : "null";
    g_free(json);
    g_object_unref(value);
    (*done)(std::move(text));
  }

  // Compares without stopping at the first difference.
  static bool same_token(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    // XOR gives zero just for equal bytes and OR keeps any bit once set, so diff ends at zero only
    // when all bytes match.
    unsigned char diff = 0;
    for (std::size_t i = 0; i < a.size(); ++i)
      diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
  }

  ShellConfig config_;
  std::string origin_prefix_;
  std::string bridge_token_;
  // Shared with the posted jobs, which can therefore read it after the shell has been deleted.
  std::shared_ptr<Liveness> alive_ = std::make_shared<Liveness>();
  bool window_destroyed_ = false;
  std::vector<guint> sources_;
  GtkWindow* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  AppIndicator* indicator_ = nullptr;
  JSCContext* js_context_ = nullptr;
  // Both wrappers are empty until build() creates them, and window() and page() dereference them
  // unchecked.
  std::unique_ptr<GtkWindowImpl> window_impl_;
  std::unique_ptr<GtkPage> page_;
  std::function<void(const std::string&)> on_tray_item_;
  int exit_status_ = 0;
  bool quitting_ = false;
};

}  // namespace

Result<std::unique_ptr<Shell>> open_gtk_shell(ShellConfig config) {
  if (!gtk_init_check(nullptr, nullptr)) {
    return internal("no display could be opened (is DISPLAY or WAYLAND_DISPLAY set?)");
  }
  auto shell = std::make_unique<GtkShell>(std::move(config));
  // On failure the half-built shell is torn down by its destructor as the pointer goes out of
  // scope.
  if (auto built = shell->build(); !built) return built.error();
  return std::unique_ptr<Shell>(std::move(shell));
}

bool display_available() {
  static std::once_flag once;
  static bool available = false;
  // GTK is tried once and the answer kept, so a display that appears later is not noticed by this
  // function.
  std::call_once(once, [] { available = gtk_init_check(nullptr, nullptr); });
  return available;
}

// Works without a shell: the dialog has no parent and gtk_dialog_run brings its own loop. It
// blocks until the dialog is closed, and returns false when there is no display to show it on.
bool show_error_dialog(std::string_view title, std::string_view message) {
  if (!display_available()) return false;
  // The text goes through "%s" because this parameter is a printf format; a "%" in the message
  // would otherwise be read as a directive.
  GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR,
                                             GTK_BUTTONS_CLOSE, "%s", std::string(message).c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), std::string(title).c_str());
  gtk_dialog_run(GTK_DIALOG(dialog));
  // Destroying the dialog just queues work for the display, so the pending events are handled
  // next; otherwise it could stay on screen when no main loop follows.
  gtk_widget_destroy(dialog);
  while (gtk_events_pending()) gtk_main_iteration();
  return true;
}

// The fallback for a shell that does not override it; GtkShell does.
Result<void> Shell::set_clipboard_text(std::string_view) {
  return KovraError(ErrorCode::Io, "no clipboard");
}

}  // namespace kovra_platform
