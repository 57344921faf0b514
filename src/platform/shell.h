// The desktop facilities the application uses, as small interfaces of our
// own. The shell logic (src/desktop) is written against these and tested with
// fakes; the GTK, WebKitGTK, AppIndicator, libnotify and GIO implementations
// live in the gtk_*, webview_*, tray_*, notify_* and opener_* files.
//
// Threads: Window and Shell::set_appearance / install_tray / set_tray_menu are
// for the main (event-loop) thread only. Page::emit, Shell::post and
// Shell::quit may be called from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.h"

namespace kovra_platform {

using kovra_core::Result;
using Json = nlohmann::ordered_json;

struct Size {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const Size&) const = default;
};

struct Point {
  std::int32_t x = 0;
  std::int32_t y = 0;
  bool operator==(const Point&) const = default;
};

// A monitor's usable area in physical pixels and its scale factor
// (physical pixels per logical pixel).
struct WorkArea {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  double scale = 1.0;
};

// The application's one window. Sizes and positions are physical pixels.
class Window {
 public:
  virtual ~Window() = default;
  // The work area of the monitor the window is on, else of the primary
  // monitor; nullopt when there is no monitor.
  virtual std::optional<WorkArea> work_area() = 0;
  // Content size, and size with title bar and frame; nullopt when unknown.
  virtual std::optional<Size> inner_size() = 0;
  virtual std::optional<Size> outer_size() = 0;
  virtual Result<void> set_min_inner_size(Size size) = 0;
  virtual Result<void> set_inner_size(Size size) = 0;
  virtual Result<void> set_outer_position(Point position) = 0;
  virtual Result<void> show() = 0;
  virtual Result<void> hide() = 0;
  virtual Result<void> unminimize() = 0;
  virtual Result<void> focus() = 0;
  // Whether the window is visible and has the keyboard focus.
  virtual bool in_front() = 0;
};

// The page shown in the window: events sent to it by name.
class Page {
 public:
  virtual ~Page() = default;
  // Delivers `payload` to the page's listeners of `event`. Never blocks and
  // never fails: an event the page cannot take is lost.
  virtual void emit(std::string_view event, const Json& payload) = 0;
};

class Notifier {
 public:
  virtual ~Notifier() = default;
  // Posts a system notification of the application; the error carries the
  // notification facility's own text.
  virtual Result<void> post(std::string_view title, std::string_view body) = 0;
};

class Opener {
 public:
  virtual ~Opener() = default;
  // Hands a URI to the system's default handler for it, without waiting for
  // the handler; the error carries the facility's own text.
  virtual Result<void> open_uri(std::string_view uri) = 0;
};

enum class Appearance { Light, Dark, System };

// A tray menu as data, so that it can be built and checked without GTK.
struct MenuItem {
  std::string id;  // empty for a separator
  std::string label;
  bool enabled = true;
  std::optional<bool> checked;  // a check item when set
  bool separator = false;
  std::vector<MenuItem> submenu;
};

// What the web view asks of the application.
struct AssetResponse {
  std::string body;
  std::string content_type;
  std::string content_security_policy;  // empty: no policy header
};

// One command call from the page. `reply` takes the reply's wire text and
// may be called from any thread, exactly once.
using InvokeHandler =
    std::function<void(std::string name, Json args, std::function<void(std::string wire)> reply)>;

struct ShellConfig {
  std::string app_id;  // also the desktop entry name and the notification app name
  std::string window_title;
  Size window_size;      // logical pixels
  Size window_min_size;  // logical pixels
  std::string scheme;    // the page's own URI scheme, "kovra"
  std::string start_uri;
  std::string window_icon_png;  // PNG bytes; empty: none
  std::string tray_icon_path;   // a PNG file for the tray icon; empty: none
  std::string tray_tooltip;
  std::string webview_data_dir;  // local storage of the page
  std::function<std::optional<AssetResponse>(std::string_view path)> assets;
  InvokeHandler invoke;
  // Close request of the window: true hides it instead of closing.
  std::function<bool()> on_close_request;
  // Main thread; called after the page finished loading.
  std::function<void()> on_page_loaded;
  // Main thread; called when the page's web process ended under it (it
  // crashed or went past its memory limit), with the reason in words. The
  // page's scripts that were running then answer with an error, and so
  // does every script run before the page is loaded again, which the shell
  // does at once afterwards.
  std::function<void(std::string_view reason)> on_page_process_ended;
};

// A save-file dialog as the application asks for it.
struct SaveFileRequest {
  std::string title;
  std::string file_name;                // proposed name
  std::string filter_name;
  std::vector<std::string> extensions;  // without the dot
};
// The chosen path, or nullopt when the user cancelled. A callback dropped
// without being called means the dialog ended without an answer.
using SaveFileDone = std::function<void(std::optional<std::string> path)>;

// A file dialog: save, open one file, or pick a folder.
enum class FileDialogKind { Save, OpenFile, PickFolder };
struct FileDialogFilter {
  std::string name;
  std::vector<std::string> extensions;  // without the dot
};
struct FileDialogRequest {
  FileDialogKind kind = FileDialogKind::OpenFile;
  std::string title;
  std::optional<std::string> default_name;  // save dialogs: the proposed name
  std::vector<FileDialogFilter> filters;
};
// The entry chosen: its local path when it has one, and its URI.
struct ChosenPath {
  std::optional<std::string> local_path;
  std::string uri;
};
// nullopt when the user cancelled. A callback dropped without being called
// means the dialog ended without an answer.
using ChoosePathDone = std::function<void(std::optional<ChosenPath>)>;

class Shell {
 public:
  virtual ~Shell() = default;
  virtual Window& window() = 0;
  virtual Page& page() = 0;
  virtual void set_appearance(Appearance appearance) = 0;
  virtual Result<void> install_tray(const std::vector<MenuItem>& menu,
                                    std::function<void(const std::string& id)> on_item) = 0;
  virtual void set_tray_menu(const std::vector<MenuItem>& menu) = 0;
  // Runs `job` on the main thread soon, unless the window was destroyed by
  // then: a job may use window() and page().
  virtual void post(std::function<void()> job) = 0;
  // Runs the event loop until quit(); returns the status given to quit().
  virtual int run() = 0;
  virtual void quit(int status) = 0;
  // Runs an asynchronous script in the page and hands its JSON result (or
  // the script's error text) to `done` on the main thread. For the start-up
  // probe of the tests.
  virtual void run_page_script(std::string script,
                               std::function<void(Result<std::string>)> done) = 0;
  // Puts text on the system clipboard from the main thread and waits until
  // it is there; may be called from any thread but the main one. The text
  // is never logged.
  virtual Result<void> set_clipboard_text(std::string_view text);
  // Main thread: a modal save dialog over the window; `done` is called on
  // the main thread. A shell without dialogs drops `done` unanswered.
  virtual void save_file(const SaveFileRequest& request, SaveFileDone done) { (void)request; (void)done; }
  // Main thread: a modal save, open-file or pick-folder dialog over the
  // window; `done` is called on the main thread. A shell without dialogs
  // drops `done` unanswered.
  virtual void choose_path(const FileDialogRequest& request, ChoosePathDone done) {
    (void)request;
    (void)done;
  }
};

// Opens the display and builds the window (hidden) with its web view.
// Fails when no display can be opened.
Result<std::unique_ptr<Shell>> open_gtk_shell(ShellConfig config);

// Whether a display can be opened; does not keep it open.
bool display_available();

// A modal error message on the display, when one can be opened; returns
// whether it was shown.
bool show_error_dialog(std::string_view title, std::string_view message);

std::unique_ptr<Notifier> make_libnotify_notifier(std::string_view app_name);
std::unique_ptr<Opener> make_gio_opener();

// Whether the system's content type of the file at `path` (guessed by GIO
// from its name and first bytes) is one that opening would run: a native
// program or library, a script, a desktop entry, a Java archive, a Windows
// program or installer, an AppImage.
bool content_type_could_run(const std::string& path);

}  // namespace kovra_platform
