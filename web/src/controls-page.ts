// The controls page: builds its four parts (settings dialog, sign-in panel,
// session strip, usage gauge), wires them to each other and starts them in a
// fixed order.
import type { BackendClient } from './backend-client';
import { AuthController } from './controls-auth';
import { AuthView, QrCanvasRenderer } from './controls-auth-view';
import { SessionGate, SessionStatusView } from './controls-session';
import { SettingsController, SettingsView } from './controls-settings';
import { UsageController, UsageView } from './controls-usage';
import { quietly } from './quietly';

export type StartUp = () => Promise<void>;

// Starts the `rest` one after another in the background (a failing one is
// reported and the next still starts), then `first`; settles as `first`
// does. The background run begins before `first`, so its first part sends
// its requests ahead of `first`'s.
export async function initInOrder(first: StartUp, rest: readonly (readonly [string, StartUp])[]): Promise<void> {
  void (async () => {
    for (const [name, start] of rest) {
      try {
        await start();
      } catch (error) {
        console.warn(`Controls ${name} initialization failed`, error);
      }
    }
  })();
  await first();
}

export async function mountControls(root: HTMLElement, client: BackendClient): Promise<() => void> {
  // Diagnostics never stop the page.
  const note = (message: string) => quietly(() => client.diagnostic('controls', message));
  note('mount started');

  // The mode the page itself last asked for. The native side lays the window
  // out for the shortcut before it tells the page, so a compact request the
  // page sent a moment earlier (sign-in completing) may reach the window
  // after that layout; one sent between the settings button's expansion and
  // the dialog's opening does so for certain. The page cannot tell which
  // came first, so a dialog that opens while its last word was the compact
  // bar asks for the expanded window again: sent after every request before
  // it, it is the one the window ends with.
  let lastMode: boolean | undefined;
  const setMode = (expanded: boolean) => {
    lastMode = expanded;
    return client.setControlsMode(expanded);
  };
  // The sign-in part asks for modes through the same record.
  const authClient: BackendClient = { ...client, setControlsMode: setMode };

  const dialog = root.querySelector<HTMLElement>('#settings-overlay');
  if (!dialog) throw new Error('Controls settings markup is incomplete');
  const settingsView = new SettingsView(dialog);

  // The usage part reports every render to the session part, which exists
  // only from the next statement on.
  let gate: SessionGate | undefined;
  // What the sign-in part last told the page.
  let signedIn = false;
  const usage = new UsageController(client, new UsageView(root), () => gate?.refreshAvailability());
  const session: SessionGate = new SessionGate(client, new SessionStatusView(root), () => dialogPart.settings(), usage);
  gate = session;
  const dialogPart: SettingsController = new SettingsController(
    client,
    settingsView,
    root,
    async ({ session: next, subtitle }) => {
      await session.applySettings(next);
      await client.applySubtitlePreferences(subtitle);
    },
    // Signed out, the sign-in panel still needs the expanded window: in
    // the compact bar the style sheet hides it, pairing code and all.
    async () => {
      if (signedIn) await setMode(false);
    },
    { input: session },
  );

  // A failed request leaves the window as it is; the dialog opens anyway.
  const openDialog = () => {
    if (lastMode === false) quietly(() => setMode(true));
    dialogPart.open();
  };

  let alive = true;
  const settingsButton = root.querySelector<HTMLElement>('#btn-settings');
  // The dialog needs the expanded window; when that fails it stays closed.
  const openSettings = () => {
    setMode(true).then(
      () => {
        if (alive) openDialog();
      },
      () => {},
    );
  };
  settingsButton?.addEventListener('click', openSettings);

  const auth = new AuthController(
    authClient,
    new AuthView(root, new QrCanvasRenderer(), () => setMode(true)),
    {
      // The usage part first: the session part's start rule reads it.
      setAuthEnabled: (flag) => {
        signedIn = flag;
        usage.setAuthEnabled(flag);
        session.setAuthEnabled(flag);
      },
    },
    { now: () => Date.now(), isSettingsOpen: () => dialog.classList.contains('visible') },
  );

  const framed =
    (name: string, start: StartUp): StartUp =>
    async () => {
      note(`${name} init started`);
      await start();
      note(`${name} init completed`);
    };
  await initInOrder(framed('auth', () => auth.init()), [
    ['settings', framed('settings', () => dialogPart.init())],
    ['session', framed('session', () => session.init())],
    ['usage', framed('usage', () => usage.init())],
  ]);

  const unlisten = await client.onControlsSettings((expanded) => {
    if (expanded === true) openDialog();
    else if (expanded === false) dialogPart.dismissFromNative();
  });

  return () => {
    if (!alive) return;
    alive = false;
    settingsButton?.removeEventListener('click', openSettings);
    unlisten();
    dialogPart.destroy();
    auth.destroy();
    usage.destroy();
    session.destroy();
  };
}
