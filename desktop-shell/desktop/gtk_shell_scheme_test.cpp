// The test pages under our scheme, and the policy they are served with.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "desktop/assets.hpp"
#include "desktop/gtk_shell_fixture_testing.hpp"
#include "shell_test_assets.hpp"

namespace sorvanel::desktop {
namespace {

using namespace shell_test;

TEST_F(GtkShellTest, SchemeServesEmbeddedAssetsUnderThePolicy) {
  ASSERT_TRUE(make_shell("scheme"));
  run_with_driver([&](Driver& d) {
    ASSERT_TRUE(d.wait_ready("main"));
    // The module script (with its imports) ran: 'self' matches our scheme.
    // The inline script did not: the policy is in force.
    EXPECT_EQ(d.eval("main",
                     "return [window.testState.ready, !!window.inlineScriptRan, "
                     "location.origin, getComputedStyle(document.body).marginTop];"),
              (json{true, false, "sorvanel://localhost", "0px"}));
    auto served = d.eval("main",
                         "const r = await fetch('/assets/tone.js');"
                         "const text = await r.text();"
                         "const missing = await fetch('/assets/missing.js');"
                         "return {status: r.status, type: r.headers.get('content-type'),"
                         "        starts: text.slice(0, 20), length: text.length,"
                         "        missing: missing.status};");
    const Asset* tone = testing::shell_test_assets().find("/assets/tone.js");
    ASSERT_NE(tone, nullptr);
    EXPECT_EQ(served, (json{{"status", 200},
                            {"type", "text/javascript"},
                            {"starts", "// A 0.2-second 440 "},
                            {"length", tone->original_size},
                            {"missing", 404}}));
    // The page's policy header carries the script hash-sources.
    auto policy = d.eval("main",
                         "const r = await fetch('/index.html');"
                         "return r.headers.get('content-security-policy');");
    auto hashes = testing::shell_test_assets().script_hashes;
    ASSERT_EQ(hashes.size(), 2u);
    EXPECT_EQ(policy, json(policy_with_script_hashes(kPolicy, hashes)));

    // Web storage is shared by the windows and kept on disk.
    EXPECT_EQ(d.eval("main", "localStorage.setItem('shared', 'from main'); return true;"),
              json(true));
    EXPECT_TRUE(d.wait_for("other", "return localStorage.getItem('shared') === 'from main';"));

    // Leaving our pages is refused: a file URL (what a dropped file opens)
    // and another site; new windows are not opened.
    EXPECT_EQ(d.eval("main", "location.href = 'file:///etc/hostname'; return true;"), json(true));
    EXPECT_EQ(d.eval("main", "location.href = 'http://127.0.0.1:9/'; return true;"), json(true));
    EXPECT_TRUE(d.let_run("main", 300ms));
    EXPECT_EQ(
        d.eval("main", "return [location.href, window.open('file:///etc/hostname') === null];"),
        (json{"sorvanel://localhost/index.html", true}));
  });
}

}  // namespace
}  // namespace sorvanel::desktop
