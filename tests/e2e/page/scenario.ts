// The controls window of the whole-application tests. It stands where the
// controls page stands, with the same grants, and does nothing by itself:
// the test calls `e2e.invoke` through the test executable's hook, and the
// page reports every result and every event it receives as one diagnostic
// line, which the test reads on the application's standard error:
//   [sorvanel:e2e] ready
//   [sorvanel:e2e] event <name> <payload as JSON>
//   [sorvanel:e2e] result <tag> <value as JSON>
//   [sorvanel:e2e] error <tag> <rejection as JSON>
//   [sorvanel:e2e] stamp stt://result <milliseconds since the epoch>

interface Bridge {
  invokeCommand(name: string, args?: unknown): Promise<unknown>;
  listenEvent(name: string, callback: (payload: unknown) => void): Promise<unknown>;
}

declare global {
  interface Window {
    readonly pageBridge?: Bridge;
    e2e?: { invoke(tag: string, name: string, args?: unknown): void };
  }
}

// Every event the shell sends to the controls window.
const EVENTS = [
  'session://state',
  'stt://connection',
  'stt://result',
  'app://error',
  'tts://state',
  'auth://state',
  'usage://state',
  'usage://exhausted',
  'overlay://state',
  'controls://settings',
];

function bridge(): Bridge {
  const b = window.pageBridge;
  if (!b) throw new Error('no page bridge');
  return b;
}

// One line each, in the order the page saw them: diagnostic_log is answered
// inside the shell's handler, so the lines keep the order of the calls.
function report(message: string): Promise<unknown> {
  const shown = document.getElementById('log');
  if (shown) shown.textContent = `${shown.textContent ?? ''}${message}\n`.slice(-4000);
  return bridge().invokeCommand('diagnostic_log', { scope: 'e2e', message });
}

function text(value: unknown): string {
  try {
    return JSON.stringify(value === undefined ? null : value);
  } catch {
    return JSON.stringify(String(value));
  }
}

window.e2e = {
  invoke(tag: string, name: string, args?: unknown): void {
    bridge()
      .invokeCommand(name, args)
      .then(
        (value) => report(`result ${tag} ${text(value)}`),
        (error) => report(`error ${tag} ${text(error)}`),
      )
      .catch(() => undefined);
  },
};

async function start(): Promise<void> {
  for (const name of EVENTS) {
    // The bridge hands listeners the event as {event, payload}.
    await bridge().listenEvent(name, (delivered) => {
      const payload =
        delivered !== null && typeof delivered === 'object' && 'payload' in delivered
          ? (delivered as { payload: unknown }).payload
          : delivered;
      // Recognition results also carry the moment they reached the page, on
      // the wall clock the stand-ins stamp their messages with.
      if (name === 'stt://result') {
        void report(`stamp ${name} ${(performance.timeOrigin + performance.now()).toFixed(3)}`);
      }
      void report(`event ${name} ${text(payload)}`);
    });
  }
  await report('ready');
}

start().catch((error) => {
  void report(`error page ${text(String(error))}`);
});

export {};
