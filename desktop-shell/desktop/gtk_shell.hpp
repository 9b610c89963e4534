#pragma once

// The desktop shell on GTK 3 and WebKitGTK 4.1 (X11): windows from the
// description, pages served from the embedded assets over our own URL
// scheme, page calls and events, streaming channels, tray and shortcuts,
// exit handling. Every GTK call runs on the thread that calls `run`.

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "app_handle.hpp"
#include "desktop/config.hpp"
#include "desktop/exit.hpp"
#include "ipc.hpp"

namespace sorvanel::desktop {

class GtkShell final : public AppHandle, public std::enable_shared_from_this<GtkShell> {
 public:
  // Opens the display (GTK) and prepares the web context. Fails when there
  // is no display or the description is unusable; a window whose page is not
  // in the asset table is also reported as a diagnostic line.
  static std::expected<std::shared_ptr<GtkShell>, std::string> create(ShellConfig config);
  ~GtkShell() override;

  // Set the hooks before the first page call (GTK: before run); they are
  // read without a lock afterwards.
  void set_command_handler(CommandHandler handler);
  void set_setup(SetupHook hook);
  void set_exit_hook(ExitHook hook);

  // Creates and realises the windows in order, calls the setup hook once the
  // loop runs, then loads the pages and shows the windows described as
  // visible (nothing loads or shows after a failed setup), and runs the loop
  // until an exit request passes the exit hook. Returns
  // that request's code, or kSetupFailedCode after a failed setup (its text
  // is written to standard error). SIGINT, SIGTERM and SIGHUP are exit
  // requests from the system (code 128 + signal). Closing a window hides
  // it: the windows live as long as the loop.
  int run();

  // AppHandle
  std::expected<void, std::string> emit(std::string_view window_label, std::string_view event_name,
                                        const nlohmann::ordered_json& payload) override;
  WindowHandlePtr window(std::string_view label) override;
  std::vector<std::string> webview_labels() override;
  std::expected<void, std::string> request_exit(int code) override;
  std::expected<void, std::string> post(std::function<void()> job) override;
  bool on_main_thread() const override;
  std::expected<void, std::string> create_tray(const TraySpec& spec,
                                               TrayMenuHandler on_menu) override;
  std::expected<void, std::string> register_shortcut(std::string_view accelerator,
                                                     ShortcutHandler on_event) override;

  // The same as request_exit with a chosen origin.
  std::expected<void, std::string> request_exit(int code, ExitSource source);

  struct Impl;

 private:
  // The test hooks (gtk_shell_testing.hpp) reach the windows and the tray.
  friend class GtkShellTesting;
  // A window's handle refuses requests once the loop has ended.
  friend class GtkWindowHandle;
  // True once run() has returned: nothing can be handed over any more.
  bool loop_ended() const;
  GtkShell();
  std::unique_ptr<Impl> impl_;
};

}  // namespace sorvanel::desktop
