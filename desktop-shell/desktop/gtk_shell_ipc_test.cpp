// Page calls, events and channels between the test pages and the shell.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#if defined(__SANITIZE_ADDRESS__)
// From the sanitizer's allocator (GCC installs no header for it).
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#else
#include <malloc.h>
#endif

#include <array>
#include <cstddef>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "desktop/gtk_shell_fixture_testing.hpp"
#include "desktop/router.hpp"

namespace sorvanel::desktop {
namespace {

using namespace shell_test;

TEST_F(GtkShellTest, PageCallsAreCheckedHandedOverAndAnswered) {
  ASSERT_TRUE(make_shell("calls"));
  run_with_driver([](Driver& d) {
    ASSERT_TRUE(d.wait_ready("main", "other"));
    struct Case {
      std::string label;
      std::string call;
      json expected;
    };
    const std::vector<Case> cases = {
        {"main",
         "pageBridge.invokeCommand('sync_echo', {a: [1, 'x']})",
         {{"resolved", true}, {"value", {{"a", {1, "x"}}}}}},
        {"main",
         "pageBridge.invokeCommand('sync_echo')",
         {{"resolved", true}, {"value", json::object()}}},
        {"main",
         "pageBridge.invokeCommand('async_echo', {n: 2})",
         {{"resolved", true}, {"value", {{"later", {{"n", 2}}}}}}},
        {"other",
         "pageBridge.invokeCommand('async_echo', {})",
         {{"resolved", false}, {"error", "Command async_echo not allowed by ACL"}}},
        {"main",
         "pageBridge.invokeCommand('no_such_command', {})",
         {{"resolved", false}, {"error", "Command no_such_command not allowed by ACL"}}},
        {"main",
         "pageBridge.invokeCommand('Sync_echo', {})",
         {{"resolved", false}, {"error", "Command Sync_echo not allowed by ACL"}}},
        {"main",
         "pageBridge.invokeCommand('declined', {})",
         {{"resolved", false}, {"error", "Command declined not found"}}},
        {"main",
         "pageBridge.invokeCommand('fails_with_object', {})",
         {{"resolved", false}, {"error", {{"code", "test_failure"}, {"recoverable", true}}}}},
        {"main",
         "pageBridge.invokeCommand('drops_resolver', {})",
         {{"resolved", false}, {"error", std::string(Resolver::kDroppedText)}}},
        // The caller is known by its web view, whatever the page claims.
        {"other",
         "pageBridge.invokeCommand('who_am_i', {windowLabel: 'main', label: 'main'})",
         {{"resolved", true}, {"value", "other"}}},
    };
    for (const auto& c : cases) {
      EXPECT_EQ(d.eval(c.label, "return await testOutcome(" + c.call + ");"), c.expected)
          << c.label << ": " << c.call;
    }
    // The label property cannot be rewritten by the page.
    EXPECT_EQ(d.eval("other",
                     "try { pageBridge.windowLabel = 'main'; } catch (e) {}"
                     "try { window.pageBridge = {windowLabel: 'main'}; } catch (e) {}"
                     "return pageBridge.windowLabel;"),
              json("other"));
  });
  // Refused calls never reached the handler.
  EXPECT_THAT(commands.callers,
              ::testing::UnorderedElementsAre("main:sync_echo", "main:sync_echo", "main:async_echo",
                                              "main:declined", "main:fails_with_object",
                                              "main:drops_resolver", "other:who_am_i"));
}

TEST_F(GtkShellTest, EventsReachTheAddressedWindowInOrderAsData) {
  ASSERT_TRUE(make_shell("events"));
  run_with_driver([this](Driver& d) {
    ASSERT_TRUE(d.wait_ready("main", "other"));
    EXPECT_EQ(d.eval("main", "return await testListen('test://event');"), json(true));
    EXPECT_EQ(d.eval("other", "return await testOutcome(testListen('test://event'));"),
              (json{{"resolved", false}, {"error", listen_refused_text("other")}}));
    const json tricky = {{"text", "');alert(1);//</script>\u2028\"\\"}, {"n", 1.5}};
    EXPECT_TRUE(shell->emit("main", "test://event", tricky));
    EXPECT_TRUE(shell->emit("other", "test://event", json("not for main")));
    EXPECT_TRUE(shell->emit("nobody", "test://event", json("lost")));
    EXPECT_TRUE(shell->emit("main", "test://other-name", json("other name")));
    // From several threads, each thread's own events keep their order.
    std::vector<std::thread> senders;
    for (int t = 0; t < 2; ++t) {
      senders.emplace_back([this, t] {
        for (int i = 0; i < 40; ++i)
          (void)shell->emit("main", "test://event", json{{"t", t}, {"i", i}});
      });
    }
    for (auto& s : senders) s.join();
    ASSERT_TRUE(d.wait_for("main", "return testState.events.length >= 81;"));
    auto events = d.eval("main", "return testState.events;");
    ASSERT_EQ(events.size(), 81u);
    EXPECT_EQ(events[0], (json{{"name", "test://event"}, {"payload", tricky}}));
    std::array<int, 2> next{0, 0};
    for (std::size_t k = 1; k < events.size(); ++k) {
      const auto& p = events[k]["payload"];
      ASSERT_TRUE(p.is_object()) << p;
      int t = p["t"];
      EXPECT_EQ(p["i"], next[t]++);
    }
    EXPECT_EQ(d.eval("other", "return testState.events.length;"), json(0));
    // Ending the subscription stops delivery.
    EXPECT_EQ(d.eval("main", "testUnlisten(); return true;"), json(true));
    EXPECT_TRUE(shell->emit("main", "test://event", json("after unlisten")));
    EXPECT_TRUE(d.let_run("main", 100ms));
    EXPECT_EQ(d.eval("main", "return testState.events.length;"), json(81));
  });
}

TEST_F(GtkShellTest, ChannelsDeliverInOrderToOnePageLoad) {
  ASSERT_TRUE(make_shell("channels"));
  run_with_driver([&](Driver& d) {
    ASSERT_TRUE(d.wait_ready("hidden"));
    auto first_id = d.eval("hidden", "return await testChannel('open_channel', {});");
    ASSERT_TRUE(first_id.is_number()) << first_id;
    const auto opened = commands.opened_channels();
    ASSERT_EQ(opened.size(), 1u);
    const StreamChannelPtr channel = opened[0];
    const std::string big(3 * 1024 * 1024, 'x');
    std::vector<std::thread> senders;
    // Two threads; the page restores the sending order of the whole channel.
    for (int t = 0; t < 2; ++t) {
      senders.emplace_back([&channel, t] {
        for (int i = 0; i < 50; ++i) {
          ASSERT_TRUE(channel->send(json{{"t", t}, {"i", i}}.dump()));
        }
      });
    }
    for (auto& s : senders) s.join();
    ASSERT_TRUE(channel->send(json{{"big", big}}.dump()));
    const std::string path = "testState.channels[" + first_id.dump() + "].messages";
    ASSERT_TRUE(d.wait_for("hidden", "return " + path + ".length === 101;"));
    auto messages =
        d.eval("hidden", "return " + path + ".map(m => m.big ? {big: m.big.length} : m);");
    std::array<int, 2> next{0, 0};
    for (std::size_t k = 0; k < 100; ++k) {
      int t = messages[k]["t"];
      EXPECT_EQ(messages[k]["i"], next[t]++);
    }
    EXPECT_EQ(messages[100], (json{{"big", big.size()}}));

    // After a reload the old channel is dead and its messages reach nobody.
    auto hidden = shell->window("hidden");
    ASSERT_TRUE(hidden);
    EXPECT_TRUE(hidden->reload());
    ASSERT_TRUE(d.wait_for("hidden",
                           "return !!(window.testState && testState.ready && "
                           "Object.keys(testState.channels).length === 0);"));
    auto second_id = d.eval("hidden", "return await testChannel('open_channel', {});");
    EXPECT_NE(second_id, first_id);
    EXPECT_FALSE(channel->send(json("stale").dump()));
    const StreamChannelPtr second = commands.opened_channels().back();
    EXPECT_NE(second->id(), channel->id());
    ASSERT_TRUE(second->send(json("fresh").dump()));
    ASSERT_TRUE(second->close());
    ASSERT_TRUE(d.wait_for("hidden",
                           "return Object.values(testState.channels).some("
                           "c => c.messages.length === 1);"));
    EXPECT_EQ(d.eval("hidden", "return Object.values(testState.channels).map(c => c.messages);"),
              (json{{"fresh"}}));
  });
}

// Bytes the process holds from its allocator: the sanitizer's count when it
// replaced malloc, else the main arena's, where the main thread (which hands
// the messages to WebKit) allocates.
std::size_t heap_in_use() {
#if defined(__SANITIZE_ADDRESS__)
  return __sanitizer_get_current_allocated_bytes();
#else
  const auto info = mallinfo2();
  return info.uordblks + info.hblkhd;
#endif
}

TEST_F(GtkShellTest, DeliveredMessagesAndEventsLeaveNothingBehind) {
  ASSERT_TRUE(make_shell("memory"));
  run_with_driver([&](Driver& d) {
    ASSERT_TRUE(d.wait_ready("main", "hidden"));
    // The pages count what arrives and keep nothing.
    EXPECT_EQ(d.eval("main", "testState.keep = false; return await testListen('test://event');"),
              json(true));
    auto id = d.eval("hidden", "testState.keep = false; return await testChannel('open_channel');");
    ASSERT_TRUE(id.is_number()) << id;
    const auto opened = commands.opened_channels();
    ASSERT_EQ(opened.size(), 1u);
    const StreamChannelPtr channel = opened[0];
    // Large texts, as a spoken line's audio is, a hundred at a time, each
    // hundred waited for, so that what is still on its way counts for little.
    const std::string text(64 * 1024, 'x');
    const std::string message = json(text).dump();
    constexpr int kBatch = 100;
    int delivered = 0;
    auto deliver = [&](int batches) {
      for (int b = 0; b < batches; ++b) {
        for (int i = 0; i < kBatch; ++i) {
          if (!channel->send(message) || !shell->emit("main", "test://event", json(text))) {
            return false;
          }
        }
        delivered += kBatch;
        const auto all = std::to_string(delivered);
        if (!d.wait_for("hidden",
                        "return testState.channels[" + id.dump() + "].count === " + all + ";") ||
            !d.wait_for("main", "return testState.eventCount === " + all + ";")) {
          return false;
        }
      }
      return true;
    };
    // The first hundred fill whatever caches the path keeps.
    ASSERT_TRUE(deliver(1));
    const std::size_t before = heap_in_use();
    ASSERT_TRUE(deliver(10));
    const std::size_t after = heap_in_use();
    // 2,000 deliveries carry 125 MiB of text: a copy kept for each would show
    // several times over.
    constexpr std::size_t kBound = 32u << 20;
    EXPECT_LT(after, before + kBound)
        << "the heap grew from " << (before >> 20) << " MiB to " << (after >> 20) << " MiB";
  });
}

TEST_F(GtkShellTest, ChannelsAndEventsRefuseTextAPageCannotTake) {
  ASSERT_TRUE(make_shell("refusals"));
  run_with_driver([&](Driver& d) {
    ASSERT_TRUE(d.wait_ready("main", "hidden"));
    EXPECT_EQ(d.eval("main", "return await testListen('test://event');"), json(true));
    auto id = d.eval("hidden", "return await testChannel('open_channel', {});");
    ASSERT_TRUE(id.is_number()) << id;
    const auto opened = commands.opened_channels();
    ASSERT_EQ(opened.size(), 1u);
    const StreamChannelPtr channel = opened[0];
    struct Case {
      std::string text;
      std::string refusal;
    };
    const std::vector<Case> cases = {
        {"\"\xff\"", "is not valid UTF-8"},
        {"\"\xc3\"", "is not valid UTF-8"},          // cut short
        {"\"\xed\xa0\x80\"", "is not valid UTF-8"},  // a surrogate
        {std::string("\"a\0b\"", 5), "contains a NUL byte"},
    };
    for (const auto& c : cases) {
      auto sent = channel->send(c.text);
      ASSERT_FALSE(sent);
      EXPECT_EQ(sent.error(), "the channel message " + c.refusal);
      auto emitted = shell->emit("main", "test://event" + c.text, json("refused"));
      ASSERT_FALSE(emitted);
      EXPECT_EQ(emitted.error(), "the event name " + c.refusal);
    }
    // The refusals took no place in the order: what follows arrives.
    ASSERT_TRUE(channel->send(json("after \u00e9").dump()));
    ASSERT_TRUE(shell->emit("main", "test://event", json("after")));
    const std::string messages = "testState.channels[" + id.dump() + "].messages";
    ASSERT_TRUE(d.wait_for("hidden", "return " + messages + ".length === 1;"));
    EXPECT_EQ(d.eval("hidden", "return " + messages + ";"), (json{"after \u00e9"}));
    ASSERT_TRUE(d.wait_for("main", "return testState.events.length === 1;"));
    EXPECT_EQ(d.eval("main", "return testState.events;"),
              (json{{{"name", "test://event"}, {"payload", "after"}}}));
  });
}

}  // namespace
}  // namespace sorvanel::desktop
