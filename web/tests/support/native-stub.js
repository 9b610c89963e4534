// The native side of the page bridge, for page tests: what the desktop shell
// does with the messages the real bridge script (desktop-shell/desktop/
// bridge.js) posts, and the one entry point by which it delivers events and
// channel messages. Evaluated as an expression and called with the window
// and its configuration, before the bridge script runs:
//   (<this text>)(window, { label, handler, channelKey, grants: { commands, listeners } })
// It installs window.webkit.messageHandlers[handler] and window.__bridgeStub.
(function installNativeStub(window, config) {
  'use strict';
  const { label, handler, channelKey, grants } = config;
  const calls = [];
  const replies = new Map(); // command -> answer or 'hold'
  const held = [];
  const channels = []; // page-side ids, in the order the calls carried them
  const nextIndex = new Map();
  let defaultReply = { value: null };
  let nextCall = 1;

  const ok = (value) => JSON.stringify({ ok: true, value: value === undefined ? null : value });
  const refused = (error) => JSON.stringify({ ok: false, error });
  const envelope = (answer) => ('error' in answer ? refused(answer.error) : ok(answer.value));

  function mayInvoke(command) {
    return (grants.commands[command] || []).includes(label);
  }

  function postMessage(text) {
    const message = JSON.parse(text);
    const id = nextCall++;
    const at = window.performance.now();
    if (message.kind === 'listen') {
      const allowed = grants.listeners.includes(label);
      const error = allowed ? undefined : `Listening to events not allowed by ACL for window ${label}`;
      calls.push({ id, at, kind: 'listen', event: message.event, refused: error });
      return Promise.resolve(allowed ? ok(null) : refused(error));
    }
    const command = message.command;
    const payload = message.payload;
    if (!mayInvoke(command)) {
      const error = `Command ${command} not allowed by ACL`;
      calls.push({ id, at, kind: 'invoke', command, payload, refused: error });
      return Promise.resolve(refused(error));
    }
    calls.push({ id, at, kind: 'invoke', command, payload });
    if (payload && typeof payload === 'object') {
      for (const value of Object.values(payload)) {
        if (value && typeof value === 'object' && Object.keys(value).length === 1 && channelKey in value) {
          channels.push(value[channelKey]);
        }
      }
    }
    const rule = replies.has(command) ? replies.get(command) : defaultReply;
    if (rule === 'hold') {
      return new Promise((resolve) => held.push({ id, command, payload, resolve }));
    }
    return Promise.resolve(envelope(rule));
  }

  function deliver(kind, name, text, channel, index) {
    return window.__sorvanelDeliver(kind, name, text, channel, index);
  }

  function takeIndex(channel, index) {
    const next = nextIndex.get(channel) || 0;
    const chosen = index === undefined ? next : index;
    nextIndex.set(channel, Math.max(next, chosen + 1));
    return chosen;
  }

  const stub = {
    label,
    // Every message the page posted, in order, refused ones with their text;
    // `at` is the page clock (performance.now()) when it was posted.
    calls,
    // How later calls of `command` are answered: {value}, {error} (an AppError
    // object or a text) or 'hold' (kept until `settle`).
    reply(command, answer) {
      replies.set(command, answer);
    },
    // The answer of commands without a rule (at first {value: null}).
    replyByDefault(answer) {
      defaultReply = answer;
    },
    // The held calls, oldest first, as {id, command, payload}.
    held(command) {
      return held.filter((h) => command === undefined || h.command === command)
        .map(({ id, command: c, payload }) => ({ id, command: c, payload }));
    },
    settle(id, answer) {
      const index = held.findIndex((h) => h.id === id);
      if (index < 0) throw new Error(`no held call ${id}`);
      const [call] = held.splice(index, 1);
      call.resolve(envelope(answer));
    },
    // As the shell: only to a window that may listen. True when delivered.
    emit(name, payload) {
      if (!grants.listeners.includes(label)) return false;
      deliver('event', name, JSON.stringify(payload), 0, 0);
      return true;
    },
    channels() {
      return channels.slice();
    },
    // A channel message with the next index (or the given one: early ones are
    // held back by the page until the gap is filled).
    send(channel, message, index) {
      deliver('channel', '', JSON.stringify(message), channel, takeIndex(channel, index));
    },
    end(channel, index) {
      deliver('channel-end', '', '', channel, takeIndex(channel, index));
    },
  };

  window.webkit = { messageHandlers: { [handler]: { postMessage } } };
  Object.defineProperty(window, '__bridgeStub', { value: stub });
})
