/*
 * Turns a JSON script into routes of a fake server. Parsing runs from the document through
 * reply_of for each HTTP route and step_of for each WebSocket step, and yields either a whole
 * FakeScript or one error text. apply_script then registers the result, with ws_script wrapping
 * each step list in a handler that plays it on the connection's thread. Nothing reaches a server
 * until the whole text has parsed.
 */
#include "fake_script.hpp"

#include <nlohmann/json.hpp>

#include <thread>

namespace sorvanel::fakes {

using nlohmann::json;

// The handler owns its copy of the steps and cannot change them, so each call plays the list from
// its first step. A send, ping or read that fails means the connection is gone or the server is
// stopping, and the rest of the list is given up.
WsHandler ws_script(std::vector<WsStep> steps) {
  return [steps = std::move(steps)](WsSession& ws) {
    for (const auto& step : steps) {
      switch (step.kind) {
        case WsStep::Kind::SendText:
          if (!ws.send_text(step.data)) return;
          break;
        case WsStep::Kind::SendBinary:
          if (!ws.send_binary(step.data)) return;
          break;
        case WsStep::Kind::Ping:
          if (!ws.ping(step.data)) return;
          break;
        case WsStep::Kind::Read:
        case WsStep::Kind::Echo:
          // Read and Echo share this loop; Echo merely sends each frame back. A count of 0 waits
          // for nothing and moves on to the next step.
          for (std::size_t i = 0; i < step.count; ++i) {
            auto frame = ws.read();
            if (!frame) return;
            // Recorded before the echo goes out, so the event is there even when sending back
            // fails. The text "hi" gives "ws:text:hi", a binary message of 3 bytes gives
            // "ws:binary:3".
            ws.server().record_event(frame->text
                                         ? "ws:text:" + frame->data
                                         : "ws:binary:" + std::to_string(frame->data.size()));
            if (step.kind == WsStep::Kind::Echo &&
                !(frame->text ? ws.send_text(frame->data) : ws.send_binary(frame->data))) {
              return;
            }
          }
          break;
        case WsStep::Kind::Delay:
          std::this_thread::sleep_for(step.delay);
          break;
        // Close, Stall and Drop end the script: steps listed after one of them are not played.
        case WsStep::Kind::Close:
          ws.close(step.code);
          return;
        case WsStep::Kind::Stall:
          ws.stall();
          return;
        case WsStep::Kind::Drop:
          ws.drop();
          return;
      }
    }
  };
}

namespace {

// Carries a refusal out of the nested helpers to parse_script, which turns it into the error
// result. It never leaves parse_script.
struct ScriptError {
  std::string message;
};

void only_keys(const json& obj, std::initializer_list<std::string_view> keys,
               std::string_view where) {
  // Checked first because items() also walks arrays, whose indexes would then be reported as
  // unknown keys.
  if (!obj.is_object()) throw ScriptError{std::string(where) + " must be an object"};
  for (const auto& [k, v] : obj.items()) {
    if (std::find(keys.begin(), keys.end(), k) == keys.end()) {
      throw ScriptError{std::string(where) + ": unknown key \"" + k + "\""};
    }
  }
}

HttpReply reply_of(const json& r) {
  only_keys(r,
            {"method", "path", "status", "headers", "body", "body_bytes", "delay_ms", "stall",
             "stall_after_body_bytes", "declared_length", "omit_length", "chunk_size", "reset",
             "close", "gate"},
            "http route");
  HttpReply reply;
  reply.status = r.value("status", 200);
  if (r.contains("headers")) {
    for (const auto& [k, v] : r.at("headers").items())
      reply.headers.push_back({k, v.get<std::string>()});
  }
  reply.body = r.value("body", std::string());
  // Overrides "body" when both are given: 70000 makes a body of 70000 'x' characters without
  // spelling it out in the script.
  if (r.contains("body_bytes")) reply.body.assign(r.at("body_bytes").get<std::size_t>(), 'x');
  reply.delay = std::chrono::milliseconds(r.value("delay_ms", 0));
  // An absent key reads as an empty string, which leaves both stall flags off. Any other unknown
  // word is refused, so a misspelt stall cannot turn into a normal reply. "reset" below works the
  // same way.
  const std::string stall = r.value("stall", std::string());
  if (stall == "before_head") {
    reply.stall_before_head = true;
  } else if (stall == "after_head") {
    reply.stall_after_head = true;
  } else if (!stall.empty()) {
    throw ScriptError{"stall must be before_head or after_head"};
  }
  // The optional fields are set only when their key is present, since 0 is a meaningful value
  // here: it differs from having no stall or no declared length.
  if (r.contains("stall_after_body_bytes")) {
    reply.stall_after_body_bytes = r.at("stall_after_body_bytes").get<std::size_t>();
  }
  if (r.contains("declared_length"))
    reply.declared_length = r.at("declared_length").get<std::uint64_t>();
  reply.omit_length = r.value("omit_length", false);
  if (r.contains("chunk_size")) reply.chunk_size = r.at("chunk_size").get<std::size_t>();
  const std::string reset = r.value("reset", std::string());
  if (reset == "before_head") {
    reply.reset = HttpReply::Reset::BeforeHead;
  } else if (reset == "after_head") {
    reply.reset = HttpReply::Reset::AfterHead;
  } else if (!reset.empty()) {
    throw ScriptError{"reset must be before_head or after_head"};
  }
  reply.close = r.value("close", false);
  reply.gate = r.value("gate", std::string());
  return reply;
}

WsStep step_of(const json& s) {
  // The size check must precede begin(), which has no element to give on an empty object. It also
  // refuses {"ping": "a", "read": 1}, where the order of the two steps would be unclear.
  if (!s.is_object() || s.size() != 1)
    throw ScriptError{"a WebSocket step is an object with one key"};
  const auto first = s.begin();
  const std::string key = first.key();
  const json& value = first.value();
  WsStep step;
  if (key == "send_text") {
    step.kind = WsStep::Kind::SendText;
    step.data = value.get<std::string>();
  } else if (key == "send_binary") {
    step.kind = WsStep::Kind::SendBinary;
    step.data = value.get<std::string>();
  } else if (key == "ping") {
    step.kind = WsStep::Kind::Ping;
    step.data = value.get<std::string>();
  } else if (key == "read") {
    step.kind = WsStep::Kind::Read;
    step.count = value.get<std::size_t>();
  } else if (key == "echo") {
    step.kind = WsStep::Kind::Echo;
    step.count = value.get<std::size_t>();
  } else if (key == "delay_ms") {
    step.kind = WsStep::Kind::Delay;
    step.delay = std::chrono::milliseconds(value.get<std::int64_t>());
  } else if (key == "close") {
    step.kind = WsStep::Kind::Close;
    step.code = value.get<std::uint16_t>();
  } else if (key == "stall") {
    // Only the key counts for "stall" and "drop"; their value is not looked at.
    step.kind = WsStep::Kind::Stall;
  } else if (key == "drop") {
    step.kind = WsStep::Kind::Drop;
  } else {
    throw ScriptError{"unknown WebSocket step \"" + key + "\""};
  }
  return step;
}

}  // namespace

std::expected<FakeScript, std::string> parse_script(std::string_view json_text) {
  try {
    const json doc = json::parse(json_text);
    only_keys(doc, {"lifetime_ms", "tls", "http", "websocket"}, "script");
    FakeScript script;
    // The type of the default decides the type read, so the int64_t keeps long lifetimes from
    // being narrowed to int. 600000 ms is ten minutes, the same as the default in FakeScript.
    script.lifetime = std::chrono::milliseconds(doc.value("lifetime_ms", std::int64_t{600000}));
    script.tls = doc.value("tls", false);
    for (const auto& r : doc.value("http", json::array())) {
      // "path" is the one required key: at() throws a json::exception without it, caught below. A
      // missing method becomes empty, which a route takes as any method.
      script.http.push_back(
          {r.value("method", std::string()), r.at("path").get<std::string>(), reply_of(r)});
    }
    for (const auto& w : doc.value("websocket", json::array())) {
      only_keys(w, {"path", "steps"}, "websocket route");
      FakeScript::WsRoute route{w.at("path").get<std::string>(), {}};
      for (const auto& s : w.value("steps", json::array())) route.steps.push_back(step_of(s));
      script.websocket.push_back(std::move(route));
    }
    return script;
  } catch (const ScriptError& e) {
    return std::unexpected(e.message);
  } catch (const json::exception& e) {
    return std::unexpected(std::string("bad script: ") + e.what());
  }
}

void apply_script(const FakeScript& script, FakeServer& server) {
  // Registered in script order, and the server prefers the latest match, so of two entries for the
  // same method and path the later one answers.
  for (const auto& r : script.http) server.reply(r.method, r.path, r.reply);
  for (const auto& w : script.websocket) server.websocket(w.path, ws_script(w.steps));
}

}  // namespace sorvanel::fakes
