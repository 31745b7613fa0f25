#pragma once
// The desktop-shell layer as the application sees it: the window `main` hosting the page, progress
// channels into the page, native dialogs, the tray, notifications, taskbar progress, revealing a
// file, opening links, developer tools and exit. Two back ends implement it (gtk for the desktop,
// headless for tests and machines without a display); this class is the one seam between them.
//
// Threads: every method may be called from any thread. Work on the window is carried to the main
// thread by the back end; a method that answers something waits for that work, and runs it in place
// when called on the main thread. Dialog answers arrive on a worker thread, never on the main one.
#include <atomic>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "common/result.hpp"

namespace orvik::dispatch {
class CommandTable;
}

namespace orvik::shell {

// The one window of the application.
inline constexpr std::string_view kMainWindow = "main";

// ---- Channels -------------------------------------------------------------------------------

// One progress channel made by the page. Messages arrive in the order sent. Messages sent before the
// page's end of the channel is connected are kept (a bounded number) and delivered once it is.
class ChannelSender {
 public:
  virtual ~ChannelSender() = default;
  // False once the page has dropped the channel (the sending task should then end); true when the
  // message was delivered or kept for delivery.
  virtual bool send(const Json& message) = 0;
  // True once the page has dropped the channel.
  virtual bool closed() const = 0;
  virtual const std::string& id() const = 0;
};
using Channel = std::shared_ptr<ChannelSender>;

// How many messages a channel keeps while its page end is not yet connected; older ones are
// dropped first once the bound is reached.
inline constexpr std::size_t kChannelBacklog = 256;

// ---- Dialogs --------------------------------------------------------------------------------

enum class MessageKind { Info, Warning, Error };

struct MessageDialog {
  std::string title;
  std::string message;
  MessageKind kind = MessageKind::Info;
  // Button labels, first = the accepting one. Empty means one "OK" button. Two labels make an
  // accept/cancel pair (the quit prompt, the page's confirmations).
  std::vector<std::string> buttons;
};
// The button pressed, by its position among the dialog's buttons (0 = the accepting one), and its
// label; no button when the dialog was dismissed without one. Callers tell the buttons apart by
// position: two buttons may carry the same label.
struct MessageAnswer {
  std::optional<std::size_t> button;
  std::string label;
  bool accepted() const { return button == 0u; }
};

struct FileFilter {
  std::string name;
  std::vector<std::string> extensions;  // without the dot: "epub"
};

struct OpenDialog {
  std::string title;
  std::vector<FileFilter> filters;
  bool multiple = false;
  bool directory = false;
  std::optional<std::string> default_path;
};
// The chosen paths (one unless `multiple`), or nullopt when cancelled.
using OpenAnswer = std::optional<std::vector<std::string>>;

struct SaveDialog {
  std::string title;
  std::vector<FileFilter> filters;
  std::optional<std::string> default_path;
};
using SaveAnswer = std::optional<std::string>;

// ---- Window, taskbar, attention -------------------------------------------------------------

enum class ProgressState { None, Normal, Indeterminate };

enum class Attention { Critical, Informational };

struct TrayItem {
  std::string id;    // "show", "quit"
  std::string text;  // "Show Orvik"
};

// ---- Events the application receives -------------------------------------------------------

// Installed by the application before the event loop runs; each is called on the main thread.
// Unset hooks do nothing, except where noted.
struct Hooks {
  // The application's commands: a page call that is no built-in is dispatched to it by name.
  // Unset: every such call is answered "Command {name} not found".
  const dispatch::CommandTable* commands = nullptr;
  // The event loop has started and window `main` exists; an error ends the application.
  std::function<Status()> setup;
  // The user asked to close window `main` (the close itself is always refused by the shell).
  std::function<void()> close_requested;
  // The session or a signal asked the application to end, without an exit code. Unset: exit(0).
  std::function<void()> exit_requested;
  // A termination signal reached a shell that has no window to ask the quit question in
  // (headless): end as the tray's Quit does. Unset: exit_requested.
  std::function<void()> terminate_signal;
  // The application is about to end with this exit code (last chance to stop children).
  std::function<void(int)> exiting;
  // A tray menu item was activated: "show" or "quit".
  std::function<void(std::string_view)> tray_item;
  // A second start of the program handed over its arguments and working folder.
  std::function<void(std::vector<std::string>, std::string)> second_instance;
  // Files were dropped on the window (they also reach the page as a drop event with their paths).
  std::function<void(std::vector<std::string>)> file_drop;
};

// ---- The shell ------------------------------------------------------------------------------

class Shell {
 public:
  virtual ~Shell() = default;

  // Which back end this is: "gtk" or "headless".
  virtual std::string_view backend() const = 0;

  // Runs fn on the main thread, after what is already queued there.
  virtual void post(std::function<void()> fn) = 0;
  virtual bool on_main_thread() const = 0;

  // The sender of channel `id`. Unknown ids give a sender that keeps messages until the page
  // connects (or refuses them once it has dropped that channel).
  virtual Channel channel(std::string_view id) = 0;

  // Dialogs. The callback runs once, on a worker thread.
  virtual void message_dialog(MessageDialog dialog, std::function<void(MessageAnswer)> done) = 0;
  virtual void open_dialog(OpenDialog dialog, std::function<void(OpenAnswer)> done) = 0;
  virtual void save_dialog(SaveDialog dialog, std::function<void(SaveAnswer)> done) = 0;

  // The same dialogs with a future. Never wait on one of these on the main thread.
  std::future<MessageAnswer> message_dialog(MessageDialog dialog);
  std::future<OpenAnswer> open_dialog(OpenDialog dialog);
  std::future<SaveAnswer> save_dialog(SaveDialog dialog);
  // Convenience: a warning with "OK"; an OK/Cancel question answered true on `ok_label`.
  void message(std::string title, std::string text, MessageKind kind = MessageKind::Info);
  std::future<bool> confirm(std::string title, std::string text, std::string ok_label = "OK",
                            std::string cancel_label = "Cancel");

  // Window `main` (the only label there is). Each answers an error when there is no such window or
  // the system refused.
  virtual bool has_window(std::string_view label = kMainWindow) const = 0;
  virtual Status show_window(std::string_view label = kMainWindow) = 0;
  virtual Status hide_window(std::string_view label = kMainWindow) = 0;
  virtual Status unminimize_window(std::string_view label = kMainWindow) = 0;
  virtual Status focus_window(std::string_view label = kMainWindow) = 0;
  virtual bool window_visible(std::string_view label = kMainWindow) const = 0;
  // Show, restore, focus: each step is tried whatever the previous one gave.
  void bring_back(std::string_view label = kMainWindow);

  virtual Status request_attention(Attention kind, std::string_view label = kMainWindow) = 0;
  // The desktop calls that may wait on another program (the taskbar, the notification daemon,
  // the file manager) are asynchronous: each returns at once, and `done` runs once with the
  // outcome, on the main thread in the GTK back end (the call itself goes over D-Bus without
  // blocking the loop), in the headless one at once on the calling thread (or from a timer after
  // the delay a test sets with the event {"kind":"desktop-delay","ms":N}). Await them with
  // on_callback.
  //
  // The taskbar progress of window `main`; updates reach the taskbar in the order they are made.
  virtual void set_progress(ProgressState state, std::optional<int> percent, std::function<void(Status)> done) = 0;
  // A desktop notification; the body is plain text.
  virtual void notify(std::string title, std::string body, std::function<void(Status)> done) = 0;
  // Opens the file manager on the folder holding `path` with the item selected (or the folder
  // alone). Never runs a shell and never opens the file itself.
  virtual void reveal(std::filesystem::path path, std::function<void(Status)> done) = 0;
  // Opens an http(s)/mailto/tel address with the system's handler; other schemes are refused.
  virtual Status open_url(std::string_view url) = 0;
  virtual void toggle_devtools(std::string_view label = kMainWindow) = 0;
  // The page's zoom factor (1.0 = 100 %).
  virtual Status set_zoom(double factor, std::string_view label = kMainWindow) = 0;

  // Builds the tray icon (the context's default window icon) with its tooltip and menu; activated
  // items reach Hooks::tray_item with their id.
  virtual Status create_tray(std::string tooltip, std::vector<TrayItem> items) = 0;
  // True while a tray host shows our icon (closing then hides the window).
  virtual bool tray_present() const = 0;

  // Ends the event loop; the process exits with `code` (hooks.exiting runs first). Any thread.
  virtual void exit(int code) = 0;
  // Ends the event loop like exit(0); the program then starts itself again with its arguments.
  void restart() {
    restart_requested_ = true;
    exit(0);
  }
  bool restart_requested() const { return restart_requested_; }

  // Runs the event loop on the calling (main) thread until exit; returns the exit code.
  virtual int run(Hooks hooks) = 0;

 private:
  std::atomic<bool> restart_requested_{false};
};

// Allowed schemes for open_url: http, https, mailto, tel.
bool openable_url(std::string_view url);

}  // namespace orvik::shell
