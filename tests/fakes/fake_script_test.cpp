/*
 * Checks parse_script alone, without starting a server: one script that uses many of the keys must
 * arrive field by field, and a list of faulty scripts must each be refused.
 */
#include <gtest/gtest.h>

#include "fake_script.hpp"

namespace sorvanel::fakes {
namespace {

TEST(FakeScript, ReadsRepliesAndSteps) {
  auto script = parse_script(R"({
    "lifetime_ms": 1500, "tls": true,
    "http": [{"method": "POST", "path": "/a", "status": 401, "headers": {"X-A": "1"},
              "body_bytes": 70000, "stall": "after_head", "declared_length": 5,
              "chunk_size": 7, "reset": "before_head", "gate": "g"}],
    "websocket": [{"path": "/ws", "steps": [{"ping": "abc"}, {"echo": 2}, {"close": 4000}]}]
  })");
  // Stops the test here on failure, because the lines below dereference the result.
  ASSERT_TRUE(script) << script.error();
  EXPECT_EQ(script->lifetime.count(), 1500);
  EXPECT_TRUE(script->tls);
  ASSERT_EQ(script->http.size(), 1u);
  const auto& r = script->http[0];
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.reply.status, 401);
  // The body comes from "body_bytes"; the declared length of 5 stays separate and does not shorten
  // it.
  EXPECT_EQ(r.reply.body.size(), 70000u);
  EXPECT_TRUE(r.reply.stall_after_head);
  EXPECT_FALSE(r.reply.stall_before_head);
  EXPECT_EQ(r.reply.declared_length, 5u);
  EXPECT_EQ(r.reply.chunk_size, 7u);
  EXPECT_EQ(r.reply.reset, HttpReply::Reset::BeforeHead);
  EXPECT_EQ(r.reply.gate, "g");
  ASSERT_EQ(script->websocket.size(), 1u);
  const auto& steps = script->websocket[0].steps;
  ASSERT_EQ(steps.size(), 3u);
  EXPECT_EQ(steps[0].kind, WsStep::Kind::Ping);
  EXPECT_EQ(steps[0].data, "abc");
  EXPECT_EQ(steps[1].kind, WsStep::Kind::Echo);
  EXPECT_EQ(steps[1].count, 2u);
  EXPECT_EQ(steps[2].code, 4000);
}

TEST(FakeScript, RefusesMistakes) {
  // In order: a misspelt key at the top and in a route, an unknown stall word, a route without a
  // path, an unknown step, a step with two keys, and text that is not JSON. Together they reach
  // both catch branches of parse_script.
  const char* bad[] = {
      R"({"lifetme_ms": 5})",
      R"({"http": [{"path": "/a", "stauts": 200}]})",
      R"({"http": [{"path": "/a", "stall": "sometimes"}]})",
      R"({"http": [{"status": 200}]})",
      R"({"websocket": [{"path": "/ws", "steps": [{"shout": "x"}]}]})",
      R"({"websocket": [{"path": "/ws", "steps": [{"ping": "a", "read": 1}]}]})",
      "not json",
  };
  // Printing the script tells which entry was accepted by mistake.
  for (const char* text : bad) EXPECT_FALSE(parse_script(text)) << text;
}

}  // namespace
}  // namespace sorvanel::fakes
