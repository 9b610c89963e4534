// The manifest as the shell receives it, and the embedded front end checked
// against the files the web build wrote.
#include "manifest/manifest.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sodium.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "desktop/assets.hpp"

namespace sorvanel::manifest {
namespace {

using desktop::WindowSpec;

// The labels each row of the grants table is tried against. The empty string is not among them, so
// a row whose window is "" expects a refusal for all three.
const std::vector<std::string> kLabels = {"overlay", "controls", "audio"};

TEST(Manifest, NameVersionIdentifierAndWindows) {
  const auto m = build_app_context();
  EXPECT_EQ(m.product_name, "Sorvanel Business");
  EXPECT_EQ(m.version, "0.1.2");
  EXPECT_EQ(m.shell.identifier, "com.sorvanel.business");
  EXPECT_EQ(m.shell.scheme, "sorvanel");

  // Packs eleven fields into a tuple so that two specs compare with one ==. A WindowSpec field
  // left out of this list is not compared, so a new field has to be added here as well as to the
  // expected values.
  auto fields = [](const WindowSpec& w) {
    return std::make_tuple(w.label, w.page, w.title, w.width, w.height, w.transparent, w.decorated,
                           w.always_on_top, w.skip_taskbar, w.resizable, w.visible);
  };
  const std::vector<WindowSpec> expected = {
      {.label = "overlay",
       .page = "index.html",
       .title = "Sorvanel Business",
       .width = 960,
       .height = 540,
       .transparent = true,
       .decorated = false,
       .always_on_top = true,
       .skip_taskbar = true,
       .resizable = false,
       .visible = true},
      {.label = "controls",
       .page = "controls.html",
       .title = "Sorvanel Controls",
       .width = 720,
       .height = 72,
       .transparent = true,
       .decorated = false,
       .always_on_top = true,
       .skip_taskbar = true,
       .resizable = false,
       .visible = true},
      {.label = "audio",
       .page = "audio.html",
       .title = "Sorvanel Audio",
       .width = 320,
       .height = 180,
       .transparent = false,
       .decorated = false,
       .always_on_top = false,
       .skip_taskbar = true,
       .resizable = true,
       .visible = false},
  };
  // Stops the test on a mismatch, since the loop indexes both lists by the expected count and
  // would read past the end of a shorter one. Windows are compared by position, so their order
  // counts too.
  ASSERT_EQ(m.shell.windows.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(fields(m.shell.windows[i]), fields(expected[i])) << expected[i].label;
  }
}

TEST(Manifest, EachCommandIsGrantedToItsOneWindowOnly) {
  const auto grants = build_app_context().shell.grants;
  // Command -> the one window that may call it ("" for none).
  const std::map<std::string, std::string> table = {
      {"apply_subtitle_preferences", "controls"},
      {"begin_auth_login", "controls"},
      {"cancel_auth_login", "controls"},
      {"cancel_desktop_pairing", "controls"},
      {"check_system_audio_permission", "controls"},
      {"create_desktop_pairing", "controls"},
      {"diagnostic_log", "controls"},
      {"get_auth_state", "controls"},
      {"get_desktop_auth_state", "controls"},
      {"get_entitlements", "controls"},
      {"get_platform_capabilities", "controls"},
      {"get_session_state", "controls"},
      {"get_tts_status", "controls"},
      {"get_usage_state", "controls"},
      {"list_system_audio_sources", "controls"},
      {"logout_desktop", "controls"},
      {"logout_device", "controls"},
      {"request_system_audio_permission", "controls"},
      {"set_controls_mode", "controls"},
      {"set_tts_route", "controls"},
      {"start_session", "controls"},
      {"start_synthetic_capture", "controls"},
      {"start_system_audio", "controls"},
      {"stop_session", "controls"},
      {"stop_synthetic_capture", "controls"},
      {"stop_system_audio", "controls"},
      {"translate_mock", "controls"},
      {"tts_stop", "controls"},
      {"get_overlay_state", "overlay"},
      {"register_audio_player", "audio"},
      {"audio_playback_completed", "audio"},
      {"set_click_through", ""},
      {"toggle_status_ui", ""},
      // Names no command bears, as a page might send them.
      {"", ""},
      {"Get_session_state", ""},
      {"get_session_state ", ""},
      {"GET_OVERLAY_STATE", ""},
  };
  for (const auto& [command, window] : table) {
    for (const auto& label : kLabels) {
      // Compares two booleans, so a missing grant fails as surely as an extra one. For
      // get_overlay_state the right side is true for "overlay" and false for "controls" and
      // "audio".
      EXPECT_EQ(grants.allows_command(label, command), label == window)
          << "window " << label << ", command '" << command << "'";
    }
  }
  // Nothing beyond the table: the 33 commands, each listed once.
  std::set<std::string> listed;
  // The loop above asks only about names in the table; this one goes the other way, from the
  // grants back to the table, and so finds a command that has no row.
  for (const auto& c : grants.commands) {
    // insert reports false in second when the name is already in the set, which is how a command
    // listed twice shows up.
    EXPECT_TRUE(listed.insert(c.name).second) << c.name;
    EXPECT_TRUE(table.contains(c.name)) << c.name;
  }
  // The rows give 28 commands for controls, 1 for overlay, 2 for audio and 2 for no window; the
  // four malformed names are not counted. A new command needs a row above and a higher count here.
  EXPECT_EQ(listed.size(), 33u);
}

TEST(Manifest, OnlyOverlayAndControlsMayListen) {
  const auto grants = build_app_context().shell.grants;
  EXPECT_TRUE(grants.allows_listen("overlay"));
  EXPECT_TRUE(grants.allows_listen("controls"));
  EXPECT_FALSE(grants.allows_listen("audio"));
  EXPECT_FALSE(grants.allows_listen(""));
}

TEST(Manifest, IconIsA32By32RgbaDrawing) {
  const auto m = build_app_context();
  EXPECT_EQ(m.shell.icon_width, 32);
  EXPECT_EQ(m.shell.icon_height, 32);
  // 32 * 32 pixels of 4 bytes each. It has to hold before alpha is called, because the lambda
  // indexes the buffer unchecked.
  ASSERT_EQ(m.shell.icon_rgba.size(), 4096u);
  // Rows are stored one after another and alpha is the fourth byte of a pixel: (31, 31) gives (31
  // * 32 + 31) * 4 + 3 = 4095, the last byte.
  auto alpha = [&](int x, int y) { return m.shell.icon_rgba[(y * 32 + x) * 4 + 3]; };
  // Rounded corners are see-through, the tile is solid.
  EXPECT_EQ(alpha(0, 0), 0);
  EXPECT_EQ(alpha(31, 31), 0);
  EXPECT_EQ(alpha(16, 3), 255);
  EXPECT_EQ(alpha(3, 16), 255);
}

// --- The embedded front end against the web build's output ---------------

std::string read_file(const std::filesystem::path& path) {
  // Binary mode keeps line endings as they are on disk, which the byte-for-byte comparison needs.
  // A file that can't be opened yields an empty string, not an error.
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The value of the first `attribute="..."` after `from` in `html`, with the
// entities the build writes decoded.
std::string attribute_after(const std::string& html, std::size_t from, const std::string& name) {
  const std::string key = name + "=\"";
  auto start = html.find(key, from);
  if (start == std::string::npos) return {};
  start += key.size();
  // Without a closing quote find returns npos, and substr then takes the rest of the document.
  auto value = html.substr(start, html.find('"', start) - start);
  // &amp; is decoded last. Decoded first, "&amp;lt;" would become "&lt;" and then "<", one level
  // too far.
  for (auto [entity, ch] : {std::pair{"&quot;", "\""}, {"&lt;", "<"}, {"&amp;", "&"}}) {
    // Searching on from p + 1 steps over the character just written, so "&amp;amp;" ends as
    // "&amp;".
    for (auto p = value.find(entity); p != std::string::npos; p = value.find(entity, p + 1)) {
      value.replace(p, std::string_view(entity).size(), ch);
    }
  }
  return value;
}

// Builds a script hash as a policy spells it, single quotes included, so it can be compared as
// text with the table's entry.
std::string sha256_hash_source(const std::string& bytes) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  // The length macro counts the terminating zero: 32 digest bytes make 44 characters, 45 with the
  // zero. That lets b64 be appended below as a C string.
  char b64[sodium_base64_ENCODED_LEN(crypto_hash_sha256_BYTES, sodium_base64_VARIANT_ORIGINAL)];
  sodium_bin2base64(b64, sizeof b64, digest, sizeof digest, sodium_base64_VARIANT_ORIGINAL);
  return std::string("'sha256-") + b64 + "'";
}

TEST(ManifestAssets, TableHoldsExactlyTheBuiltFiles) {
  const auto m = build_app_context();
  ASSERT_NE(m.shell.assets, nullptr);
  const auto& table = *m.shell.assets;
  const std::filesystem::path dist = SORVANEL_WEB_DIST;

  std::map<std::string, std::string> served;
  for (const auto& asset : table.assets) {
    auto bytes = desktop::decompress(asset);
    ASSERT_TRUE(bytes) << bytes.error();
    // The leading slash is cut because joining a path with an absolute one discards the left side:
    // dist / "/index.html" would lose dist.
    EXPECT_EQ(*bytes, read_file(dist / std::string(asset.path).substr(1))) << asset.path;
    served.emplace(asset.path, *bytes);
  }
  std::vector<std::string> on_disk;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dist)) {
    if (entry.is_regular_file()) {
      // generic_string uses forward slashes on every platform, and the added "/" gives the form
      // the asset paths have.
      on_disk.push_back("/" + std::filesystem::relative(entry.path(), dist).generic_string());
    }
  }
  // Compares both ways: a built file missing from the table fails, and so does a table entry with
  // no file.
  EXPECT_THAT(on_disk, ::testing::UnorderedElementsAreArray([&] {
                std::vector<std::string> keys;
                for (const auto& [path, _] : served) keys.push_back(path);
                return keys;
              }()));

  // Three pages, one script, one sheet.
  std::vector<std::string> scripts, sheets, pages;
  for (const auto& asset : table.assets) {
    std::string path(asset.path);
    if (path.ends_with(".js")) {
      scripts.push_back(path);
      EXPECT_EQ(asset.mime_type, "text/javascript");
    } else if (path.ends_with(".css")) {
      sheets.push_back(path);
      EXPECT_EQ(asset.mime_type, "text/css");
    } else {
      // Whatever is neither script nor sheet lands here, so an asset of another kind fails the
      // type check and the list of pages below.
      pages.push_back(path);
      EXPECT_EQ(asset.mime_type, "text/html");
    }
  }
  // A path listed twice would collapse into one key of served, so the table's own size is checked
  // as well.
  EXPECT_EQ(table.assets.size(), 5u);
  EXPECT_THAT(pages,
              ::testing::UnorderedElementsAre("/index.html", "/controls.html", "/audio.html"));
  // Fatal, like the next check, because scripts[0] and sheets[0] are read from here on.
  ASSERT_EQ(scripts.size(), 1u);
  ASSERT_EQ(sheets.size(), 1u);
  EXPECT_THAT(scripts[0], ::testing::MatchesRegex("/assets/main-[A-Za-z0-9]+\\.js"));
  EXPECT_THAT(sheets[0], ::testing::MatchesRegex("/assets/main-[A-Za-z0-9]+\\.css"));

  // The hash-source the shell adds to the policy is that of the served script.
  ASSERT_EQ(table.script_hashes.size(), 1u);
  // The hash is taken over the decompressed bytes, since a browser hashes the script text it runs.
  EXPECT_EQ(table.script_hashes[0], sha256_hash_source(served.at(scripts[0])));

  // Each page carries, before its script and sheet, the very policy the
  // shell sends as its header, and refers to the table's script and sheet.
  const auto header =
      desktop::policy_with_script_hashes(m.shell.content_security_policy, table.script_hashes);
  for (const auto& page : pages) {
    const auto& html = served.at(page);
    const auto meta = html.find("<meta http-equiv=\"Content-Security-Policy\"");
    const auto script = html.find("<script ");
    const auto sheet = html.find("<link rel=\"stylesheet\"");
    // A tag not found gives npos, the largest size_t, so without these checks a page with no
    // script would pass the order comparison below.
    ASSERT_NE(meta, std::string::npos) << page;
    ASSERT_NE(script, std::string::npos) << page;
    ASSERT_NE(sheet, std::string::npos) << page;
    // A policy in a meta element does not apply to content that precedes it, hence the order.
    EXPECT_LT(meta, script) << page;
    EXPECT_LT(meta, sheet) << page;
    // The search is case-sensitive, so it passes over "Content-Security-Policy" and stops at the
    // content attribute.
    EXPECT_EQ(attribute_after(html, meta, "content"), header) << page;
    EXPECT_EQ(attribute_after(html, script, "src"), scripts[0]) << page;
    EXPECT_EQ(attribute_after(html, sheet, "href"), sheets[0]) << page;
    // One script per page, and it is the module.
    EXPECT_EQ(html.find("<script", script + 1), std::string::npos) << page;
  }
}

TEST(Manifest, PolicyKeepsTheDirectivesInTheirOrder) {
  const auto m = build_app_context();
  // Compared as one exact string, spacing included. This is the policy before script hashes are
  // added, so script-src holds 'self' alone.
  EXPECT_EQ(m.shell.content_security_policy,
            "default-src 'self'; script-src 'self'; style-src 'self'; connect-src 'none'; "
            "media-src 'self' blob: data:; object-src 'none'; base-uri 'none'");
}

}  // namespace
}  // namespace sorvanel::manifest
