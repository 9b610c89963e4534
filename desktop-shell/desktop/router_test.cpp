#include "desktop/router.hpp"

#include <gtest/gtest.h>

#include "desktop/accelerator.hpp"

namespace sorvanel::desktop {
namespace {

using json = nlohmann::json;

struct Answer {
  std::optional<CommandOutcome> outcome;
  int count = 0;
};

Invocation call(std::string label, std::string command, Answer& answer,
                json payload = json::object()) {
  Invocation inv;
  inv.window_label = std::move(label);
  inv.command = std::move(command);
  inv.payload = std::move(payload);
  inv.resolver = Resolver([&answer](CommandOutcome o) {
    answer.outcome = std::move(o);
    ++answer.count;
  });
  return inv;
}

Grants test_grants() {
  Grants g;
  g.commands = {
      {"get_state", {"overlay"}}, {"start", {"controls"}}, {"only_granted", {"controls"}}};
  g.listeners = {"overlay", "controls"};
  return g;
}

TEST(CommandRouter, GrantsDecideBeforeTheHandlerAndRefusalsAreTexts) {
  CommandRouter router(test_grants());
  std::vector<std::string> reached;
  router.set_handler([&](Invocation& inv) {
    reached.push_back(inv.window_label + ":" + inv.command);
    if (inv.command == "only_granted") return false;
    inv.resolver.resolve(json{{"ok", inv.command}});
    return true;
  });
  struct Case {
    std::string label, command;
    bool resolved;
    json value;
  };
  const std::vector<Case> cases = {
      {"overlay", "get_state", true, {{"ok", "get_state"}}},
      {"controls", "get_state", false, "Command get_state not allowed by ACL"},
      {"audio", "start", false, "Command start not allowed by ACL"},
      {"controls", "Start", false, "Command Start not allowed by ACL"},
      {"controls", "start ", false, "Command start  not allowed by ACL"},
      {"controls", "", false, "Command  not allowed by ACL"},
      {"controls", "only_granted", false, "Command only_granted not found"},
  };
  for (const auto& c : cases) {
    Answer answer;
    router.invoke(call(c.label, c.command, answer));
    ASSERT_EQ(answer.count, 1) << c.label << " " << c.command;
    EXPECT_EQ(answer.outcome->resolved, c.resolved) << c.command;
    EXPECT_EQ(json::parse(answer.outcome->json_text), c.value) << c.command;
  }
  EXPECT_EQ(reached, (std::vector<std::string>{"overlay:get_state", "controls:only_granted"}));
}

TEST(CommandRouter, NoHandlerMeansNotFoundAndListenFollowsItsGrant) {
  CommandRouter router(test_grants());
  Answer answer;
  router.invoke(call("overlay", "get_state", answer));
  EXPECT_EQ(json::parse(answer.outcome->json_text), json("Command get_state not found"));
  EXPECT_TRUE(router.check_listen("controls"));
  EXPECT_EQ(router.check_listen("audio"), std::unexpected(listen_refused_text("audio")));
}

TEST(Resolver, AnswersOnceAndADroppedOneRejects) {
  Answer answer;
  {
    Resolver r([&](CommandOutcome o) {
      answer.outcome = std::move(o);
      ++answer.count;
    });
    Resolver moved = std::move(r);
    EXPECT_FALSE(r.pending());
    moved.reject(json{{"code", "x"}});
    moved.resolve(1);
    moved.reject_text("late");
  }
  EXPECT_EQ(answer.count, 1);
  EXPECT_FALSE(answer.outcome->resolved);
  EXPECT_EQ(answer.outcome->json_text, R"({"code":"x"})");

  Answer dropped;
  { Invocation inv = call("a", "b", dropped); }
  EXPECT_EQ(dropped.count, 1);
  EXPECT_EQ(json::parse(dropped.outcome->json_text), json(std::string(Resolver::kDroppedText)));

  // Assigning over a pending resolver answers the one it replaces.
  Answer replaced, kept;
  Resolver a([&](CommandOutcome o) { replaced.outcome = o, ++replaced.count; });
  a = Resolver([&](CommandOutcome o) { kept.outcome = o, ++kept.count; });
  EXPECT_EQ(replaced.count, 1);
  a.resolve(nullptr);
  EXPECT_EQ(kept.outcome->json_text, "null");
}

TEST(ChannelMarkers, OnlyTopLevelMarkerObjectsCount) {
  const json payload = {{"channel", {{"__sorvanelChannel", 42}}},
                        {"other", {{"__sorvanelChannel", 7}, {"extra", 1}}},
                        {"negative", {{"__sorvanelChannel", -1}}},
                        {"nested", {{"inner", {{"__sorvanelChannel", 9}}}}},
                        {"text", "__sorvanelChannel"}};
  EXPECT_EQ(channel_markers(payload),
            (std::vector<std::pair<std::string, std::uint64_t>>{{"channel", 42}}));
  EXPECT_TRUE(channel_markers(json::array({json{{"__sorvanelChannel", 1}}})).empty());
}

TEST(Accelerator, MapsToGtkFormOrRefuses) {
  const std::vector<std::pair<std::string, std::expected<std::string, std::string>>> cases = {
      {"CommandOrControl+Shift+T", "<Ctrl><Shift>t"},
      {"CmdOrCtrl+Alt+a", "<Ctrl><Alt>a"},
      {"Super+F5", "<Super>F5"},
      {"Ctrl+Control+X", "<Ctrl>x"},
      {"Shift+", std::unexpected("invalid shortcut Shift+")},
      {"Hyper+T", std::unexpected("unknown modifier Hyper in shortcut Hyper+T")},
      {"Control+Shift", std::unexpected("shortcut Control+Shift has no key")},
      {"", std::unexpected("invalid shortcut ")},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(gtk_accelerator(in), out) << in;
}

}  // namespace
}  // namespace sorvanel::desktop
