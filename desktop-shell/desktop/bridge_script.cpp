#include "desktop/bridge_script.hpp"

#include <nlohmann/json.hpp>

#include "util/json.hpp"

namespace sorvanel::desktop {

namespace {

// The label is the one value written into the script; it is written as a JSON
// string literal, which JavaScript reads as data.
constexpr std::string_view kScript = R"JS(
(() => {
  'use strict';
  const handler = window.webkit && window.webkit.messageHandlers &&
      window.webkit.messageHandlers.@HANDLER@;
  if (!handler || window.pageBridge) return;
  const post = (message) => handler.postMessage(JSON.stringify(message)).then((reply) => {
    const envelope = JSON.parse(reply);
    if (envelope.ok) return envelope.value;
    throw envelope.error;
  });
  const listeners = new Map();
  let nextListener = 1;
  const channels = new Map();
  // Random ids: a reloaded page never reuses an id of the page before it.
  const newChannelId = () => {
    const words = new Uint32Array(2);
    crypto.getRandomValues(words);
    return (words[0] & 0x1fffff) * 0x100000000 + words[1] + 1;
  };

  class StreamChannel {
    #id;
    #next = 0;
    #early = new Map();
    #end = -1;
    constructor() {
      do { this.#id = newChannelId(); } while (channels.has(this.#id));
      this.onmessage = () => {};
      channels.set(this.#id, this);
    }
    get id() { return this.#id; }
    toJSON() { return { @MARKER@: this.#id }; }
    _receive(index, text, isEnd) {
      if (index < this.#next) return;
      if (isEnd) this.#end = index; else this.#early.set(index, text);
      for (;;) {
        if (this.#next === this.#end) { channels.delete(this.#id); return; }
        if (!this.#early.has(this.#next)) return;
        const message = this.#early.get(this.#next);
        this.#early.delete(this.#next);
        this.#next += 1;
        try { this.onmessage(JSON.parse(message)); } catch (e) { console.error(e); }
      }
    }
  }

  const invokeCommand = (name, args) => post({
    kind: 'invoke',
    command: String(name),
    payload: args === undefined || args === null ? {} : args,
  });

  const listenEvent = (name, callback) => post({ kind: 'listen', event: String(name) }).then(() => {
    const id = nextListener++;
    listeners.set(id, { name: String(name), callback });
    return () => { listeners.delete(id); };
  });

  const deliver = (kind, name, text, channel, index) => {
    if (kind === 'event') {
      const payload = JSON.parse(text);
      for (const entry of Array.from(listeners.values())) {
        if (entry.name !== name) continue;
        try { entry.callback({ event: name, payload }); } catch (e) { console.error(e); }
      }
    } else if (kind === 'channel' || kind === 'channel-end') {
      const target = channels.get(channel);
      if (target) target._receive(index, text, kind === 'channel-end');
    }
    return true;
  };

  const bridge = Object.freeze({
    windowLabel: @LABEL@,
    invokeCommand,
    listenEvent,
    StreamChannel,
  });
  Object.defineProperty(window, 'pageBridge', { value: bridge, enumerable: true });
  Object.defineProperty(window, '__sorvanelDeliver', { value: deliver });
})();
)JS";

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  for (auto pos = text.find(from); pos != std::string::npos;
       pos = text.find(from, pos + to.size())) {
    text.replace(pos, from.size(), to);
  }
}

}  // namespace

std::string bridge_script(std::string_view window_label) {
  std::string script(kScript);
  replace_all(script, "@HANDLER@", kIpcHandlerName);
  replace_all(script, "@MARKER@", "__sorvanelChannel");
  replace_all(script, "@LABEL@", util::to_json_text(nlohmann::json(std::string(window_label))));
  return script;
}

}  // namespace sorvanel::desktop
