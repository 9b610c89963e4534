// The sign-in part of the controls page: while the desktop is signed out it
// asks for a pairing challenge by itself and shows it as a QR code and a
// manual code with a countdown; while signed in it leaves only the account
// part of the strip, whose Log out goes through a confirmation. It also tells
// the page whether the desktop is signed in and asks the native side for the
// expanded or the compact window as the state needs. What it shows, and
// how, is the view's (controls-auth-view.ts).
import type { AuthSnapshot, BackendClient } from './backend-client';
import { AuthView, failedAuthSnapshot, isText, secondsUntil, type Remover } from './controls-auth-view';
import { quietly } from './quietly';

export type { AuthSnapshot } from './backend-client';

const COUNTDOWN_INTERVAL_MS = 250;

// --- The guard of automatic renewals ---------------------------------------

// Each challenge is renewed automatically at most once, and only one that
// was once seen with time left: a challenge that arrives already expired (or
// with a time that does not parse) waits for the user, or every round trip
// would bring a new pairing.
export class AutoRegenerateGuard {
  private readonly renewed = new Set<string>();
  private readonly seenLive = new Set<string>();

  shouldRegenerate(challengeId: string, expiresAt: unknown, now: number): boolean {
    if (secondsUntil(expiresAt, now) > 0) {
      this.seenLive.add(challengeId);
      return false;
    }
    if (this.renewed.has(challengeId) || !this.seenLive.has(challengeId)) return false;
    this.renewed.add(challengeId);
    return true;
  }
}

// --- The controller --------------------------------------------------------

// What the sign-in part tells the rest of the page.
export interface AuthGate {
  setAuthEnabled(flag: boolean): void;
}

export interface AuthControllerOptions {
  // The current time in milliseconds.
  now: () => number;
  // Whether the settings dialog is shown.
  isSettingsOpen: () => boolean;
}

type ActionWork = () => Promise<AuthSnapshot | undefined>;

interface AuthState {
  life: 'live' | 'destroyed';
  // Whether an action (a command sequence) runs.
  action: 'idle' | 'running';
  // 'requested' while a pairing start is under way: signed-out snapshots
  // meanwhile start none.
  pairing: 'idle' | 'requested';
  // 'requested' once the user logged out from this page: pairing waits for
  // Connect account.
  logout: 'none' | 'requested';
  // "auth://state" events received, to tell whether one overtook a reply.
  events: number;
  // The snapshot last handled.
  current: AuthSnapshot | undefined;
  // Handles snapshots one after another.
  queue: Promise<void>;
}

export class AuthController {
  private readonly guard = new AutoRegenerateGuard();
  private readonly state: AuthState = {
    life: 'live',
    action: 'idle',
    pairing: 'idle',
    logout: 'none',
    events: 0,
    current: undefined,
    queue: Promise.resolve(),
  };

  private countdownTimer: ReturnType<typeof setInterval> | undefined;
  private unlisten: (() => void) | undefined;
  private readonly removers: Remover[] = [];

  constructor(
    private readonly client: BackendClient,
    private readonly view: AuthView,
    private readonly sessionGate: AuthGate,
    private readonly options: AuthControllerOptions,
  ) {}

  // Resolves once the first snapshot (from get_auth_state, or an event that
  // came first) has been handled. Fails when the subscription fails.
  async init(): Promise<void> {
    this.removers.push(
      this.view.onRegenerate(() => this.regenerate()),
      this.view.onLogout(() => this.logout()),
      this.view.onLogoutDismissed(() => this.logoutDismissed()),
      this.view.onConnect(() => this.connect()),
    );
    const unlisten = await this.client.onAuthState((snapshot) => {
      this.state.events += 1;
      void this.enqueueSnapshot(snapshot);
    });
    if (!this.alive) {
      unlisten();
      return;
    }
    this.unlisten = unlisten;

    const events = this.state.events;
    let snapshot: AuthSnapshot;
    try {
      snapshot = await this.client.getAuthState();
    } catch (error) {
      if (this.state.events === events) await this.enqueueSnapshot(failedAuthSnapshot(error));
      return;
    }
    if (this.state.events === events) await this.enqueueSnapshot(snapshot);
  }

  destroy(): void {
    if (!this.alive) return;
    this.state.life = 'destroyed';
    this.clearTimer();
    this.unlisten?.();
    this.unlisten = undefined;
    for (const remove of this.removers.splice(0)) remove();
    this.state.current = undefined;
    this.state.pairing = 'idle';
    this.sessionGate.setAuthEnabled(false);
    this.view.destroy();
  }

  // Handled after every snapshot queued before it; a failing handling does
  // not stop the queue.
  private enqueueSnapshot(snapshot: AuthSnapshot): Promise<void> {
    const handled = this.state.queue.then(() => this.handleSnapshot(snapshot)).catch(() => {});
    this.state.queue = handled;
    return handled;
  }

  private handleSnapshot(snapshot: AuthSnapshot): void {
    if (!this.alive) return;
    const previous = this.state.current?.status;
    const { status } = snapshot;
    this.state.current = snapshot;
    this.sessionGate.setAuthEnabled(status === 'signed_in');
    if (status !== 'pending') this.clearTimer();
    if (status === 'pending' || status === 'signed_in' || status === 'failed') this.state.pairing = 'idle';
    if (status !== 'signed_in') this.requestExpanded();

    this.logRenderDiagnostics('before', status);
    const drawn = this.view.render(snapshot, this.options.now());
    this.logRenderDiagnostics('after', status);
    if (status === 'pending') {
      void drawn.then(() => {
        if (this.alive) this.logRenderDiagnostics('settled', status);
      });
    }

    if (!this.alive) return;
    switch (status) {
      case 'signed_out':
        if (this.state.logout === 'none') this.ensurePairing();
        break;
      case 'pending':
        this.startTimer(snapshot);
        break;
      case 'signed_in':
        if (previous !== 'signed_in' && !this.options.isSettingsOpen()) {
          quietly(() => this.client.setControlsMode(false));
        }
        break;
      default:
        break;
    }
  }

  // Presence and lengths only: never the codes, the QR text or the id.
  private logRenderDiagnostics(phase: 'before' | 'after' | 'settled', status: string): void {
    const items = [`phase=${phase}`, `status=${status}`];
    const current = this.state.current;
    if (current?.status === 'pending') {
      items.push(
        `snapshot.challenge=${String(isText(current.challengeId))}`,
        `snapshot.manual-code.length=${String(isText(current.manualCode) ? current.manualCode.length : 0)}`,
        `snapshot.qr=${String(isText(current.qrUri) && current.qrUri !== '')}`,
        `snapshot.expires=${String(isText(current.expiresAt))}`,
      );
    }
    const shown = this.view.diagnostics();
    items.push(
      `pairing.hidden=${String(shown.pairingHidden)}`,
      `manual-code.length=${String(shown.manualCodeLength)}`,
      `canvas=${String(shown.canvasWidth)}x${String(shown.canvasHeight)}`,
      `qr=${shown.qrRender}`,
    );
    quietly(() => this.client.diagnostic('auth-render', items.join(' ')));
  }

  // Returns whether a pairing start began.
  private ensurePairing(): boolean {
    if (!this.alive || this.state.pairing === 'requested') return false;
    const began = this.runAction(
      async () => {
        await this.client.setControlsMode(true);
        if (!this.alive) return undefined;
        return this.client.beginAuthLogin();
      },
      () => {
        this.state.pairing = 'idle';
      },
    );
    if (began) this.state.pairing = 'requested';
    return began;
  }

  // Runs a command sequence as the one action of the moment; its result is
  // shown unless an "auth://state" event overtook it. Returns whether it
  // began. Nothing inside escapes.
  private runAction(work: ActionWork, onFailure?: () => void): boolean {
    if (!this.alive || this.busy) return false;
    const events = this.state.events;
    this.state.action = 'running';
    this.view.setBusy(true);
    void this.performAction(work, onFailure, events);
    return true;
  }

  private async applyActionResult(events: number, result: AuthSnapshot | undefined): Promise<void> {
    await this.drainQueue();
    if (!this.alive) return;
    if (this.state.events === events) {
      if (result) await this.enqueueSnapshot(result);
      return;
    }
    // An event came in while the command ran: its reply may be older than
    // the event, so the state is asked again.
    const again = this.state.events;
    let fresh: AuthSnapshot;
    try {
      fresh = await this.client.getAuthState();
    } catch {
      await this.drainQueue();
      return;
    }
    await this.drainQueue();
    if (this.alive && this.state.events === again) await this.enqueueSnapshot(fresh);
  }

  // After every action: a signed-out state that nobody asked for starts
  // pairing again.
  private reconcileCurrentSnapshot(): void {
    if (!this.alive || this.busy) return;
    if (this.state.current?.status !== 'signed_out' || this.state.logout === 'requested') return;
    this.state.pairing = 'idle';
    this.ensurePairing();
  }

  private startTimer(snapshot: Extract<AuthSnapshot, { status: 'pending' }>): void {
    this.clearTimer();
    const challengeId = snapshot.challengeId;
    const tick = () => {
      const current = this.state.current;
      if (!this.alive || current?.status !== 'pending' || current.challengeId !== challengeId) return;
      const now = this.options.now();
      // Frozen while an action runs.
      if (this.busy) return;
      if (this.guard.shouldRegenerate(current.challengeId, current.expiresAt, now)) {
        this.clearTimer();
        this.regenerate();
      } else {
        void this.view.render(current, now);
      }
    };
    this.countdownTimer = setInterval(tick, COUNTDOWN_INTERVAL_MS);
    tick();
  }

  private clearTimer(): void {
    if (this.countdownTimer === undefined) return;
    clearInterval(this.countdownTimer);
    this.countdownTimer = undefined;
  }

  // Regenerate or Try again, and the automatic renewal.
  private regenerate(): void {
    if (!this.alive || this.busy) return;
    const wasPending = this.state.current?.status === 'pending';
    this.view.clearPairingCredentials();
    this.clearTimer();
    this.runAction(async () => {
      if (wasPending) {
        try {
          await this.client.cancelAuthLogin();
        } catch {
          // A new challenge is asked for regardless.
        }
      }
      if (!this.alive) return undefined;
      await this.client.setControlsMode(true);
      if (!this.alive) return undefined;
      return this.client.beginAuthLogin();
    });
  }

  // The user confirmed Log out.
  private logout(): void {
    if (!this.alive || this.busy) return;
    this.state.logout = 'requested';
    this.view.setLoggingOut();
    this.runAction(() => this.client.logoutDevice());
  }

  // The confirmation closed without logging out. The window was expanded
  // for it; left so, the transparent window would lie over the desktop and
  // swallow its clicks.
  private logoutDismissed(): void {
    if (!this.alive || this.state.current?.status !== 'signed_in' || this.options.isSettingsOpen()) return;
    quietly(() => this.client.setControlsMode(false));
  }

  private connect(): void {
    if (!this.alive) return;
    this.state.logout = 'none';
    this.ensurePairing();
  }

  private requestExpanded(): void {
    quietly(() => this.client.setControlsMode(true));
  }

  private async performAction(work: ActionWork, onFailure: (() => void) | undefined, events: number): Promise<void> {
    try {
      let result: AuthSnapshot | undefined;
      try {
        result = await work();
      } catch (error) {
        onFailure?.();
        result = failedAuthSnapshot(error);
      }
      await this.applyActionResult(events, result);
    } catch {
      // Failures inside an action never escape it.
    } finally {
      this.state.action = 'idle';
      if (this.alive) this.view.setBusy(false);
      this.reconcileCurrentSnapshot();
    }
  }

  // Waits until every snapshot queued so far, and any queued meanwhile, has
  // been handled.
  private async drainQueue(): Promise<void> {
    let tail: Promise<void>;
    do {
      tail = this.state.queue;
      await tail;
    } while (tail !== this.state.queue);
  }

  private get alive(): boolean {
    return this.state.life === 'live';
  }

  private get busy(): boolean {
    return this.state.action === 'running';
  }
}
