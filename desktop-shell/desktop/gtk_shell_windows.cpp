// The windows of the description with their web views, and the handles that
// request and read them from any thread.
#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "desktop/bridge_script.hpp"
#include "desktop/gtk_shell_impl.hpp"

namespace sorvanel::desktop {

// Where a window's page is under our scheme: the page as a path from the root.
std::string page_location(const WindowSpec& spec) {
  return spec.page.starts_with('/') ? spec.page : "/" + spec.page;
}

// The asset a page loads from: its location without query or fragment.
std::string_view page_asset_path(std::string_view location) {
  return location.substr(0, location.find_first_of("?#"));
}

GdkPixbuf* icon_pixbuf(const ShellConfig& c) {
  if (c.icon_width <= 0 || c.icon_height <= 0 ||
      c.icon_rgba.size() != static_cast<std::size_t>(c.icon_width) * c.icon_height * 4) {
    return nullptr;
  }
  auto* copy = static_cast<guchar*>(g_memdup2(c.icon_rgba.data(), c.icon_rgba.size()));
  return gdk_pixbuf_new_from_data(
      copy, GDK_COLORSPACE_RGB, TRUE, 8, c.icon_width, c.icon_height, c.icon_width * 4,
      [](guchar* pixels, gpointer) { g_free(pixels); }, nullptr);
}

namespace {

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  if (event == WEBKIT_LOAD_COMMITTED) static_cast<WindowEntry*>(data)->load_id.fetch_add(1);
}

gboolean on_delete_event(GtkWidget* widget, GdkEvent*, gpointer) {
  gtk_widget_hide(widget);
  return TRUE;
}

}  // namespace

void GtkShell::Impl::create_windows() {
  GRef<GdkPixbuf> icon(icon_pixbuf(config));
  for (const auto& spec : config.windows) {
    auto w = std::make_shared<WindowEntry>();
    w->spec = spec;
    w->impl = this;
    GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    g_object_ref_sink(win);
    GtkWindow* gw = GTK_WINDOW(win);
    gtk_window_set_title(gw, spec.title.c_str());
    gtk_window_set_default_size(gw, spec.width, spec.height);
    gtk_window_set_resizable(gw, spec.resizable);
    gtk_window_set_decorated(gw, spec.decorated);
    gtk_window_set_keep_above(gw, spec.always_on_top);
    gtk_window_set_skip_taskbar_hint(gw, spec.skip_taskbar);
    gtk_window_set_skip_pager_hint(gw, spec.skip_taskbar);
    if (icon.p) gtk_window_set_icon(gw, icon.p);
    if (!spec.resizable) {
      // GTK sizes a window that cannot be resized to its content's natural
      // size (a web view asks for 200 pixels of height); the size request
      // makes the described size, and later programmatic sizes, hold.
      gtk_widget_set_size_request(win, spec.width, spec.height);
    }
    if (spec.transparent) {
      if (GdkVisual* visual = gdk_screen_get_rgba_visual(gtk_widget_get_screen(win))) {
        gtk_widget_set_visual(win, visual);
      }
      gtk_widget_set_app_paintable(win, TRUE);
    }
    g_signal_connect(win, "delete-event", G_CALLBACK(on_delete_event), nullptr);

    w->content = webkit_user_content_manager_new();
    const std::string allow = config.scheme + "://*/*";
    const char* allow_list[] = {allow.c_str(), nullptr};
    auto script = bridge_script(spec.label);
    WebKitUserScript* user_script =
        webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow_list, nullptr);
    webkit_user_content_manager_add_script(w->content, user_script);
    webkit_user_script_unref(user_script);
    const std::string signal =
        "script-message-with-reply-received::" + std::string(kIpcHandlerName);
    g_signal_connect(w->content, signal.c_str(), G_CALLBACK(on_script_message), this);
    webkit_user_content_manager_register_script_message_handler_with_reply(
        w->content, std::string(kIpcHandlerName).c_str(), nullptr);

    // Sound plays without a gesture: the hidden audio page never gets one.
    GRef<WebKitWebsitePolicies> policies(
        webkit_website_policies_new_with_policies("autoplay", WEBKIT_AUTOPLAY_ALLOW, nullptr));
    w->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                           "user-content-manager", w->content, "settings", settings,
                                           "website-policies", policies.p, nullptr));
    if (spec.transparent) {
      GdkRGBA clear{0, 0, 0, 0};
      webkit_web_view_set_background_color(w->view, &clear);
    }
    g_signal_connect(w->view, "decide-policy", G_CALLBACK(on_decide_policy), this);
    g_signal_connect(w->view, "load-changed", G_CALLBACK(on_load_changed), w.get());
    gtk_container_add(GTK_CONTAINER(win), GTK_WIDGET(w->view));
    gtk_widget_show(GTK_WIDGET(w->view));
    // Realised but neither loaded nor shown: the setup places the windows
    // first (position, size and input shape need a native window), so that
    // no page lays out at the described size and no window flashes there.
    gtk_widget_realize(win);
    w->window = win;
    windows.push_back(std::move(w));
  }
}

void GtkShell::Impl::open_windows() {
  for (const auto& w : windows) {
    const std::string uri = config.scheme + "://localhost" + page_location(w->spec);
    webkit_web_view_load_uri(w->view, uri.c_str());
    if (w->spec.visible) gtk_widget_show(w->window);
  }
}

void GtkShell::Impl::destroy_windows() {
  for (auto& w : windows) {
    if (w->window) {
      gtk_widget_destroy(w->window);
      g_object_unref(w->window);
    }
    if (w->content) g_object_unref(w->content);
    w->window = nullptr;
    w->view = nullptr;
    w->content = nullptr;
    w->load_id.fetch_add(1);
  }
}

// Outside the unnamed namespace: the shell's friend, for its loop's state.
class GtkWindowHandle final : public WindowHandle {
 public:
  GtkWindowHandle(std::weak_ptr<GtkShell> shell, std::shared_ptr<WindowEntry> entry)
      : shell_(std::move(shell)), entry_(std::move(entry)) {}

  const std::string& label() const override { return entry_->spec.label; }

  std::expected<void, std::string> show() override {
    return request([](WindowEntry& w) { gtk_widget_show(w.window); });
  }
  std::expected<void, std::string> hide() override {
    return request([](WindowEntry& w) { gtk_widget_hide(w.window); });
  }
  std::expected<void, std::string> focus() override {
    return request([](WindowEntry& w) {
      gtk_widget_show(w.window);
      gtk_window_present(GTK_WINDOW(w.window));
    });
  }
  std::expected<void, std::string> reload() override {
    return request([](WindowEntry& w) { webkit_web_view_reload(w.view); });
  }
  std::expected<void, std::string> set_ignore_cursor_events(bool ignore) override {
    return request([ignore](WindowEntry& w) {
      GdkWindow* gdk = gtk_widget_get_window(w.window);
      if (!gdk) return;
      if (ignore) {
        cairo_region_t* empty = cairo_region_create();
        gdk_window_input_shape_combine_region(gdk, empty, 0, 0);
        cairo_region_destroy(empty);
      } else {
        gdk_window_input_shape_combine_region(gdk, nullptr, 0, 0);
      }
    });
  }
  std::expected<void, WindowSystemError> set_position(std::int32_t x, std::int32_t y) override {
    return as_port(request([x, y](WindowEntry& w) {
      const int scale = std::max(1, gtk_widget_get_scale_factor(w.window));
      gtk_window_move(GTK_WINDOW(w.window), x / scale, y / scale);
    }));
  }
  std::expected<void, WindowSystemError> set_size(std::uint32_t width,
                                                  std::uint32_t height) override {
    return as_port(request([width, height](WindowEntry& w) {
      const int scale = std::max(1, gtk_widget_get_scale_factor(w.window));
      constexpr std::uint32_t kMax = 1u << 20;  // far beyond any screen, far below int
      const int lw = std::max(1, static_cast<int>(std::min(width, kMax)) / scale);
      const int lh = std::max(1, static_cast<int>(std::min(height, kMax)) / scale);
      if (!w.spec.resizable) gtk_widget_set_size_request(w.window, lw, lh);
      gtk_window_resize(GTK_WINDOW(w.window), lw, lh);
    }));
  }
  std::expected<std::optional<MonitorInfo>, WindowSystemError> current_monitor() override {
    auto answer = read([](WindowEntry& w) -> std::optional<MonitorInfo> {
      GdkMonitor* monitor = monitor_of(w);
      if (!monitor) return std::nullopt;
      GdkRectangle g;
      gdk_monitor_get_geometry(monitor, &g);
      const int scale = std::max(1, gdk_monitor_get_scale_factor(monitor));
      return MonitorInfo{
          g.x * scale, g.y * scale, static_cast<std::uint32_t>(std::max(0, g.width)) * scale,
          static_cast<std::uint32_t>(std::max(0, g.height)) * scale, static_cast<double>(scale)};
    });
    if (!answer) return std::unexpected(WindowSystemError{answer.error()});
    return *answer;
  }
  std::optional<ScreenFrames> screen_frames() override {
    // Main thread only (the port's rule); GDK gives top-left, downward-y
    // points, flipped here against a reference height of 0.
    if (!entry_->window) return std::nullopt;
    GdkMonitor* monitor = monitor_of(*entry_);
    if (!monitor) return std::nullopt;
    GdkRectangle g, v;
    gdk_monitor_get_geometry(monitor, &g);
    gdk_monitor_get_workarea(monitor, &v);
    auto up = [](const GdkRectangle& r) {
      return ScreenRect{static_cast<double>(r.x), -static_cast<double>(r.y + r.height),
                        static_cast<double>(r.width), static_cast<double>(r.height)};
    };
    return ScreenFrames{up(g), up(v)};
  }
  bool is_main_thread() const override {
    auto shell = shell_.lock();
    return shell && shell->on_main_thread();
  }
  bool post_to_main(std::function<void()> job) override {
    auto shell = shell_.lock();
    return shell && shell->post(std::move(job)).has_value();
  }

  std::expected<double, std::string> scale_factor() override {
    return read([](WindowEntry& w) -> double { return gtk_widget_get_scale_factor(w.window); });
  }
  std::expected<PhysicalPosition, std::string> outer_position() override {
    return read([](WindowEntry& w) {
      const int scale = std::max(1, gtk_widget_get_scale_factor(w.window));
      int x = 0, y = 0;
      GdkWindow* gdk = gtk_widget_get_window(w.window);
      if (gdk && gtk_widget_get_mapped(w.window)) {
        GdkRectangle frame;
        gdk_window_get_frame_extents(gdk, &frame);
        x = frame.x;
        y = frame.y;
      } else {
        gtk_window_get_position(GTK_WINDOW(w.window), &x, &y);
      }
      return PhysicalPosition{x * scale, y * scale};
    });
  }
  std::expected<PhysicalSize, std::string> outer_size() override {
    return read([](WindowEntry& w) {
      const int scale = std::max(1, gtk_widget_get_scale_factor(w.window));
      int width = 0, height = 0;
      GdkWindow* gdk = gtk_widget_get_window(w.window);
      if (gdk && gtk_widget_get_mapped(w.window)) {
        GdkRectangle frame;
        gdk_window_get_frame_extents(gdk, &frame);
        width = frame.width;
        height = frame.height;
      } else {
        gtk_window_get_size(GTK_WINDOW(w.window), &width, &height);
      }
      return PhysicalSize{static_cast<std::uint32_t>(std::max(0, width * scale)),
                          static_cast<std::uint32_t>(std::max(0, height * scale))};
    });
  }
  std::expected<bool, std::string> is_visible() override {
    return read([](WindowEntry& w) -> bool { return gtk_widget_get_visible(w.window); });
  }

 private:
  static GdkMonitor* monitor_of(WindowEntry& w) {
    GdkWindow* gdk = gtk_widget_get_window(w.window);
    if (!gdk) return nullptr;
    return gdk_display_get_monitor_at_window(gtk_widget_get_display(w.window), gdk);
  }

  static std::expected<void, WindowSystemError> as_port(std::expected<void, std::string> r) {
    if (!r) return std::unexpected(WindowSystemError{r.error()});
    return {};
  }

  template <class F>
  std::expected<void, std::string> request(F f) {
    auto shell = shell_.lock();
    if (!shell || shell->loop_ended()) return std::unexpected(std::string(kLoopEnded));
    auto job = [entry = entry_, f]() {
      if (entry->window) f(*entry);
    };
    if (shell->on_main_thread()) {
      job();
      return {};
    }
    return shell->post(std::move(job));
  }

  template <class F>
  auto read(F f) -> std::expected<std::invoke_result_t<F&, WindowEntry&>, std::string> {
    using R = std::invoke_result_t<F&, WindowEntry&>;
    auto shell = shell_.lock();
    if (!shell) return std::unexpected(std::string(kLoopEnded));
    auto answer = shell->call([entry = entry_, f]() -> std::expected<R, std::string> {
      if (!entry->window) return std::unexpected("the window " + entry->spec.label + " is gone");
      return f(*entry);
    });
    if (!answer) return std::unexpected(answer.error());
    return *answer;
  }

  std::weak_ptr<GtkShell> shell_;
  std::shared_ptr<WindowEntry> entry_;
};

WindowHandlePtr GtkShell::window(std::string_view label) {
  auto w = impl_->find(label);
  if (!w) return nullptr;
  return std::make_shared<GtkWindowHandle>(weak_from_this(), std::move(w));
}

std::vector<std::string> GtkShell::webview_labels() {
  std::vector<std::string> labels;
  for (const auto& w : impl_->windows) labels.push_back(w->spec.label);
  return labels;
}

}  // namespace sorvanel::desktop
