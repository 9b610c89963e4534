// The windows of the description: how they come up, and requests and reads
// through their handles.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "desktop/gtk_shell_fixture_testing.hpp"
#include "desktop/x11_testing.hpp"

namespace sorvanel::desktop {
namespace {

using namespace shell_test;

// Asking the page for its visibility state first shows that the tone really plays from a hidden
// page. The script then awaits testPlayTone, so its result is there only once that call has
// finished, and a mismatch prints the whole answer.
TEST_F(GtkShellTest, HiddenWindowPlaysSoundWithoutAGesture) {
  ASSERT_TRUE(make_shell("audio"));
  run_with_driver([&](Driver& d) {
    ASSERT_TRUE(d.wait_ready("hidden"));
    EXPECT_EQ(d.eval("hidden", "return document.visibilityState;"), json("hidden"));
    auto played = d.eval("hidden", "return await testPlayTone();");
    EXPECT_EQ(played["ended"], json(true)) << played;
  });
}

// Runs on the driver's thread while the shell's loop runs, so the requests and reads here cross to
// another thread. The last block runs after the driver is done and covers the same handles once
// the loop is over.
TEST_F(GtkShellTest, WindowRequestsAndReads) {
  ASSERT_TRUE(make_shell("windows"));
  run_with_driver([&](Driver& d) {
    ASSERT_TRUE(d.wait_ready("main"));
    EXPECT_EQ(shell->webview_labels(), (std::vector<std::string>{"main", "other", "hidden"}));
    EXPECT_EQ(shell->window("nobody"), nullptr);
    auto main = shell->window("main");
    ASSERT_TRUE(main);
    EXPECT_EQ(main->scale_factor(), 1.0);
    // Visibility is read as an expected value and compared with false instead of being negated: a
    // failed read does not equal false, so it fails the check too.
    EXPECT_EQ(shell->window("hidden")->is_visible(), false);
    EXPECT_EQ(main->is_visible(), true);

    // Mouse pass-through empties the window's input region and restores it.
    auto shape = [&] {
      // GTK may be used on its main thread only, so the search for the window and the shape query
      // both run there and only the answer comes back.
      return d.on_main([shell = shell] {
        GtkWidget* w = nullptr;
        for (GList* l = gtk_window_list_toplevels(); l; l = l->next) {
          const char* title = gtk_window_get_title(GTK_WINDOW(l->data));
          if (title && std::string_view(title) == "Shell test main") {
            w = GTK_WIDGET(l->data);
          }
        }
        return w && x11::has_empty_input_shape(w);
      });
    };
    EXPECT_EQ(shape(), false);
    ASSERT_TRUE(main->set_ignore_cursor_events(true));
    EXPECT_EQ(shape(), true);
    ASSERT_TRUE(main->set_ignore_cursor_events(false));
    EXPECT_EQ(shape(), false);

    // A window that people cannot resize still takes the sizes it is given,
    // smaller than its web view's natural size too.
    ASSERT_TRUE(apply_rect(*main, {40, 300, 720, 72}));
    // The window system applies moves and resizes some time after the request, so one read could
    // still see the old geometry. This polls up to 100 times with 20 ms pauses, about two seconds,
    // and needs size and position to match in the same round.
    auto settled = [&](PhysicalPosition p, PhysicalSize s) {
      for (int i = 0; i < 100; ++i) {
        if (main->outer_size() == s && main->outer_position() == p) return true;
        std::this_thread::sleep_for(20ms);
      }
      return false;
    };
    EXPECT_TRUE(settled({40, 300}, {720, 72}));
    // Only the size is requested here, so the wait that follows also checks that the window stayed
    // at 40, 300.
    ASSERT_TRUE(main->set_size(600, 120));
    EXPECT_TRUE(settled({40, 300}, {600, 120}));

    ASSERT_TRUE(shell->window("other")->hide());
    EXPECT_EQ(shell->window("other")->is_visible(), false);
    ASSERT_TRUE(shell->window("other")->show());
    EXPECT_EQ(shell->window("other")->is_visible(), true);
    ASSERT_TRUE(shell->window("other")->set_position(560, 40));

    // The work area comes from the monitor (Xvfb's one screen, no panels),
    // read natively on the main thread also when asked from this thread: the
    // estimate would take panel room off the height.
    auto monitor = main->current_monitor();
    // There are two layers to check: the read itself can fail, and a read that worked can still
    // find no monitor.
    ASSERT_TRUE(monitor && *monitor);
    EXPECT_EQ(std::make_tuple((*monitor)->x, (*monitor)->y, (*monitor)->width, (*monitor)->height,
                              (*monitor)->scale_factor),
              std::make_tuple(0, 0, 1280u, 800u, 1.0));
    EXPECT_EQ(primary_work_area(main), (WorkArea{0, 0, 1280, 800}));
    // The same question asked on the main thread must give the same answer. ASSERT_TRUE first
    // makes sure that the job came back with a result, because the next line dereferences it.
    auto on_main = d.on_main([main] { return primary_work_area(main); });
    ASSERT_TRUE(on_main);
    EXPECT_EQ(*on_main, (WorkArea{0, 0, 1280, 800}));

    // Keep a picture of the test windows beside the test.
    d.let_run("main", 200ms);
    auto result = GtkShellTesting::save_screenshot_waiting(
        shell, std::filesystem::path(SORVANEL_TEST_OUTPUT_DIR) / "desktop_shell_windows.png", 10s);
    EXPECT_TRUE(result) << result.error();
  });
  // After the loop ended nothing can be handed over.
  auto main = shell->window("main");
  // A handle can still be had after the loop ended, but each request and read through it must come
  // back as an error instead of waiting for a loop that no longer runs.
  ASSERT_TRUE(main);
  EXPECT_FALSE(main->show());
  EXPECT_FALSE(main->scale_factor());
  EXPECT_FALSE(main->set_position(0, 0));
  EXPECT_FALSE(main->current_monitor());
  EXPECT_FALSE(shell->emit("main", "test://late", json(nullptr)));
}

// What GTK holds for each test window, read on the main thread: realised,
// shown, and whether its web view was told to load a page.
struct NativeWindow {
  std::string title;
  bool realized = false;
  bool visible = false;
  bool loading = false;
  friend bool operator==(const NativeWindow&, const NativeWindow&) = default;
  // Lets a failed comparison print words instead of raw bytes, for example "Shell test main
  // realized visible" for a window that is shown but has no page loading.
  friend std::ostream& operator<<(std::ostream& os, const NativeWindow& w) {
    return os << w.title << (w.realized ? " realized" : "") << (w.visible ? " visible" : "")
              << (w.loading ? " loading" : "");
  }
};

// Must be called on the main thread. It asks GTK directly instead of going through the shell's
// handles, so it can check the state behind them.
std::vector<NativeWindow> native_windows() {
  std::vector<NativeWindow> found;
  GList* toplevels = gtk_window_list_toplevels();
  for (GList* l = toplevels; l; l = l->next) {
    const char* title = gtk_window_get_title(GTK_WINDOW(l->data));
    // GTK lists every toplevel of the process, so untitled windows and those without the test
    // prefix are left out.
    if (!title || !std::string_view(title).starts_with("Shell test ")) continue;
    GtkWidget* child = gtk_bin_get_child(GTK_BIN(l->data));
    // WebKit gives a null address until a load was requested, so a non-null one means that the
    // view was told to load a page.
    const bool loading =
        child && WEBKIT_IS_WEB_VIEW(child) && webkit_web_view_get_uri(WEBKIT_WEB_VIEW(child));
    found.push_back({title, static_cast<bool>(gtk_widget_get_realized(GTK_WIDGET(l->data))),
                     static_cast<bool>(gtk_widget_get_visible(GTK_WIDGET(l->data))), loading});
  }
  // Only the list belongs to the caller; the windows in it stay with GTK.
  g_list_free(toplevels);
  // GTK promises no order for its toplevels. Sorting by title gives hidden, main, other, the order
  // of the expected lists.
  std::sort(found.begin(), found.end(), [](auto& a, auto& b) { return a.title < b.title; });
  return found;
}

// Takes one picture of the windows inside the setup hook and a second once the pages are ready,
// then compares both after the run. The variables are declared out here because the hook and the
// driver thread fill them by reference.
TEST_F(GtkShellTest, SetupPlacesRealisedWindowsBeforeAnyPageLoadsOrShows) {
  ASSERT_TRUE(make_shell("order"));
  std::vector<NativeWindow> at_setup;
  std::expected<void, AppError> placed;
  std::expected<void, std::string> pass_through;
  std::thread driver;
  std::vector<NativeWindow> after;
  std::optional<json> first_layout;
  bool settled = false;
  shell->set_setup([&](const std::shared_ptr<AppHandle>& app) -> std::expected<void, std::string> {
    at_setup = native_windows();
    auto main = app->window("main");
    placed = apply_rect(*main, {40, 300, 600, 120});
    pass_through = main->set_ignore_cursor_events(true);
    // The driver needs a thread of its own: it waits for pages that can load only once the hook
    // has returned and the loop goes on.
    driver = std::thread([&, shell = shell] {
      Driver d(shell);
      // The exit request stands after this block, so run() also returns when the pages never
      // become ready; the empty results then fail the checks.
      if (d.wait_ready("main", "other", "hidden")) {
        // The page's first layout already had the placed size.
        first_layout = d.eval("main", "return window.testState.firstSize;");
        auto w = shell->window("main");
        for (int i = 0; i < 100 && !settled; ++i) {
          settled = w->outer_size() == PhysicalSize{600, 120} &&
                    w->outer_position() == PhysicalPosition{40, 300};
          if (!settled) std::this_thread::sleep_for(20ms);
        }
        auto read = d.on_main([] { return native_windows(); });
        if (read) after = *read;
      }
      (void)shell->request_exit(0);
    });
    return {};
  });
  EXPECT_EQ(shell->run(), 0);
  // The join comes before the checks, since they read what the driver thread wrote.
  driver.join();
  EXPECT_EQ(at_setup, (std::vector<NativeWindow>{{"Shell test hidden", true, false, false},
                                                 {"Shell test main", true, false, false},
                                                 {"Shell test other", true, false, false}}));
  EXPECT_TRUE(placed);
  EXPECT_TRUE(pass_through);
  EXPECT_EQ(first_layout, (json{600, 120}));
  EXPECT_TRUE(settled);
  // The flags are realized, visible and loading: by now all three windows load a page, yet the
  // hidden one is still not shown.
  EXPECT_EQ(after, (std::vector<NativeWindow>{{"Shell test hidden", true, false, true},
                                              {"Shell test main", true, true, true},
                                              {"Shell test other", true, true, true}}));
}

}  // namespace
}  // namespace sorvanel::desktop
