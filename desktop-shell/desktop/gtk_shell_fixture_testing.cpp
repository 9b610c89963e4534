#include "desktop/gtk_shell_fixture_testing.hpp"

#include <unistd.h>

#include <system_error>
#include <utility>

#include "shell_test_assets.hpp"

namespace sorvanel::desktop::shell_test {

std::filesystem::path scratch_root() {
  return std::filesystem::temp_directory_path() /
         ("sorvanel-shell-test-" + std::to_string(getpid()));
}

std::filesystem::path scratch_dir(const std::string& name) {
  auto dir = scratch_root() / name;
  std::filesystem::create_directories(dir);
  return dir;
}

ShellConfig test_config(const std::string& name) {
  ShellConfig c;
  c.identifier = "com.sorvanel.shell-test";
  c.windows = {
      {.label = "main",
       .page = "index.html",
       .title = "Shell test main",
       .width = 480,
       .height = 160,
       .transparent = true,
       .decorated = false,
       .always_on_top = true,
       .skip_taskbar = true,
       .resizable = false,
       .visible = true},
      {.label = "other",
       .page = "other.html",
       .title = "Shell test other",
       .width = 320,
       .height = 180,
       .resizable = true,
       .visible = true},
      {.label = "hidden",
       .page = "other.html",
       .title = "Shell test hidden",
       .width = 320,
       .height = 180,
       .visible = false},
  };
  c.content_security_policy = std::string(kPolicy);
  c.grants.commands = {
      {"sync_echo", {"main", "other"}},
      {"async_echo", {"main"}},
      {"declined", {"main"}},
      {"fails_with_object", {"main"}},
      {"drops_resolver", {"main"}},
      {"who_am_i", {"main", "other"}},
      {"open_channel", {"main", "hidden"}},
  };
  c.grants.listeners = {"main"};
  c.assets = &testing::shell_test_assets();
  c.icon_width = 32;
  c.icon_height = 32;
  c.icon_rgba.resize(32 * 32 * 4);
  for (std::size_t i = 0; i < c.icon_rgba.size(); i += 4) {
    c.icon_rgba[i] = 200;
    c.icon_rgba[i + 1] = 60;
    c.icon_rgba[i + 2] = 30;
    c.icon_rgba[i + 3] = 255;
  }
  c.data_dir = scratch_dir(name) / "data";
  c.runtime_dir = scratch_dir(name) / "run";
  return c;
}

void GtkShellTest::TearDown() {
  // The shell's last owner is this thread, where GTK and WebKit live, and
  // its web views are gone before their storage is.
  shell.reset();
  std::error_code ec;
  std::filesystem::remove_all(scratch_root(), ec);
}

bool GtkShellTest::make_shell(const std::string& name) {
  // One shell at a time: the one before is gone before the next is made.
  shell = nullptr;
  auto made = GtkShell::create(test_config(name));
  if (!made) {
    ADD_FAILURE() << made.error();
    return false;
  }
  (*made)->set_command_handler(commands.handler());
  shell = *made;
  return true;
}

void GtkShellTest::run_with_driver(std::function<void(Driver&)> script) {
  std::thread driver;
  shell->set_setup([&](const std::shared_ptr<AppHandle>&) -> std::expected<void, std::string> {
    driver = std::thread([shell = shell, script] {
      Driver d(shell);
      script(d);
      (void)shell->request_exit(0);
    });
    return {};
  });
  const int code = shell->run();
  driver.join();
  EXPECT_EQ(code, 0);
}

}  // namespace sorvanel::desktop::shell_test
