// The page bridge, injected at document start into the top frame of our own
// pages. Before injecting it the shell fills in three placeholders: the
// script message handler's name, the key of a channel inside call arguments
// and the window's label (a JSON string literal). The page tests run the
// same text over a stub of the native side.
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
