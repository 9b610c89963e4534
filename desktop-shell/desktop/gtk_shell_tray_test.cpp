// The tray icon and menu, and global shortcuts through the X server.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "desktop/gtk_shell_fixture_testing.hpp"
#include "desktop/x11_testing.hpp"

namespace sorvanel::desktop {
namespace {

using namespace shell_test;

TEST_F(GtkShellTest, TrayAndShortcuts) {
  ASSERT_TRUE(make_shell("tray"));
  std::vector<std::string> chosen;
  std::atomic<int> presses{0};
  std::expected<void, std::string> tray, shortcut, taken;
  x11::OtherClient other_client;
  ASSERT_TRUE(other_client.connected());
  run_with_driver([&](Driver& d) {
    auto built = d.on_main([&] {
      tray = shell->create_tray(
          {"main",
           "Shell Test",
           {{"toggle", "Toggle", false}, {"", "", true}, {"quit", "Quit", false}}},
          [&](std::string_view id) { chosen.emplace_back(id); });
      shortcut = shell->register_shortcut("CommandOrControl+Shift+T", [&](ShortcutState state) {
        if (state == ShortcutState::kPressed) ++presses;
      });
      // Another client holds Ctrl+Shift+Y: our grab is refused.
      other_client.grab_control_shift('Y');
      taken = shell->register_shortcut("CommandOrControl+Shift+Y", [](ShortcutState) {});
      return true;
    });
    ASSERT_TRUE(built);
    EXPECT_TRUE(tray) << tray.error();
    EXPECT_TRUE(shortcut) << shortcut.error();
    EXPECT_FALSE(taken);
    EXPECT_TRUE(std::filesystem::exists(GtkShellTesting::tray_icon_file(*shell)));
    auto activated = d.on_main([&] {
      return GtkShellTesting::activate_tray_entry(*shell, "toggle") &&
             GtkShellTesting::activate_tray_entry(*shell, "quit") &&
             !GtkShellTesting::activate_tray_entry(*shell, "");
    });
    EXPECT_EQ(activated, true);
    // The keys typed through the server, which hands them to the grab: one
    // press. Ctrl+Shift+Y goes to the client that holds it, not to us.
    other_client.press_control_shift('y');
    other_client.press_control_shift('t');
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (presses.load() == 0 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(20ms);
    }
    EXPECT_EQ(presses.load(), 1);
  });
  EXPECT_EQ(chosen, (std::vector<std::string>{"toggle", "quit"}));
  // The tray image is the window icon as a 32x32 PNG.
  GError* error = nullptr;
  GdkPixbuf* icon =
      gdk_pixbuf_new_from_file(GtkShellTesting::tray_icon_file(*shell).c_str(), &error);
  ASSERT_NE(icon, nullptr);
  EXPECT_EQ(gdk_pixbuf_get_width(icon), 32);
  EXPECT_EQ(gdk_pixbuf_get_height(icon), 32);
  g_object_unref(icon);
}

}  // namespace
}  // namespace sorvanel::desktop
