#pragma once

// Scripts for the standalone fake server (and for tests that prefer data to
// code). A script is JSON:
//   {
//     "lifetime_ms": 600000,
//     "tls": false,
//     "http": [ {"method": "GET", "path": "/a", "status": 200,
//                "headers": {"Content-Type": "application/json"}, "body": "{}",
//                "body_bytes": 70000, "delay_ms": 0,
//                "stall": "before_head" | "after_head", "stall_after_body_bytes": 10,
//                "declared_length": 5, "omit_length": false, "chunk_size": 100,
//                "reset": "before_head" | "after_head", "close": false} ],
//     "websocket": [ {"path": "/ws", "steps": [
//                {"send_text": "hi"}, {"send_binary": "raw"}, {"ping": "abc"},
//                {"read": 1}, {"echo": 10}, {"delay_ms": 50}, {"close": 1000},
//                {"stall": true}, {"drop": true}]} ]
//   }
// Unknown keys are refused so that a typing error does not pass silently.

#include <chrono>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "fake_server.hpp"

namespace sorvanel::fakes {

struct WsStep {
  enum class Kind { SendText, SendBinary, Ping, Read, Echo, Delay, Close, Stall, Drop };
  Kind kind = Kind::SendText;
  std::string data;       // SendText, SendBinary, Ping
  std::size_t count = 1;  // Read, Echo: how many messages
  std::chrono::milliseconds delay{0};
  std::uint16_t code = 1000;  // Close
};

// A handler that plays the steps in order and ends when they run out or the
// connection is gone. Messages read are recorded as events "ws:text:<data>"
// or "ws:binary:<size>".
WsHandler ws_script(std::vector<WsStep> steps);

struct FakeScript {
  std::chrono::milliseconds lifetime{600000};
  bool tls = false;
  struct HttpRoute {
    std::string method;
    std::string path;
    HttpReply reply;
  };
  struct WsRoute {
    std::string path;
    std::vector<WsStep> steps;
  };
  std::vector<HttpRoute> http;
  std::vector<WsRoute> websocket;
};

std::expected<FakeScript, std::string> parse_script(std::string_view json_text);
void apply_script(const FakeScript& script, FakeServer& server);

}  // namespace sorvanel::fakes
