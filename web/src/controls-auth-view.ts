// The sign-in part's view: the pairing card (QR code, manual code,
// countdown, error), the account strip and the logout confirmation, and the
// texts they show. It draws what it is handed and reports the user's clicks;
// what to ask the native side and when is the controller's
// (controls-auth.ts).
import QRCode from 'qrcode';

import type { AuthSnapshot } from './backend-client';
import { parseTime } from './date-time';
import { requireElement } from './dom';
import { errorText } from './error-text';

const FALLBACK_ERROR_TEXT = 'Desktop sign-in could not be completed. Please try again.';
const QR_FAILURE_TEXT = 'QR code unavailable. Use the manual code or regenerate.';

// --- Helpers ---------------------------------------------------------------

export const isText = (value: unknown): value is string => typeof value === 'string';

export function secondsUntil(time: unknown, now: number): number {
  const at = isText(time) ? parseTime(time) : Number.NaN;
  if (Number.isNaN(at)) return 0;
  return Math.max(0, Math.ceil((at - now) / 1000));
}

export function countdownText(time: unknown, now: number): string {
  const seconds = secondsUntil(time, now);
  return seconds === 0 ? 'Code expired' : `Expires in ${String(seconds)} sec`;
}

export function formatManualCode(code: string): string {
  const groups: string[] = [];
  for (let start = 0; start < code.length; start += 4) groups.push(code.slice(start, start + 4));
  return groups.join(' ');
}

export function authErrorText(error: unknown): string {
  return errorText(error, FALLBACK_ERROR_TEXT);
}

// The page's own snapshot for a command that failed.
export function failedAuthSnapshot(error: unknown): AuthSnapshot {
  return { status: 'failed', code: 'desktop_auth_failed', message: authErrorText(error) };
}

// --- QR drawing ------------------------------------------------------------

export interface QrRenderer {
  // Draws the text as a QR code on the canvas; fails when it cannot be
  // encoded.
  render(canvas: HTMLCanvasElement, text: string): Promise<void>;
  clear(canvas: HTMLCanvasElement): void;
}

export const QR_OPTIONS = {
  width: 208,
  margin: 4,
  errorCorrectionLevel: 'M',
  color: { dark: '#000000', light: '#ffffff' },
} as const;

// The encoder takes a fractional scale and floors the image, so some symbol
// versions come out one pixel short of 208 (the style sheet shows the canvas
// at 208 regardless). It also sizes the canvas through its style object,
// which the page's policy allows, unlike a style attribute.
export class QrCanvasRenderer implements QrRenderer {
  async render(canvas: HTMLCanvasElement, text: string): Promise<void> {
    await QRCode.toCanvas(canvas, text, { ...QR_OPTIONS, color: { ...QR_OPTIONS.color } });
  }

  clear(canvas: HTMLCanvasElement): void {
    canvas.width = 0;
    canvas.height = 0;
  }
}

// --- The view --------------------------------------------------------------

export type QrRenderState = 'not_requested' | 'pending' | 'success' | 'failure';

export interface AuthViewDiagnostics {
  pairingHidden: boolean;
  manualCodeLength: number;
  canvasWidth: number;
  canvasHeight: number;
  qrRender: QrRenderState;
}

export type Remover = () => void;

function find<T extends HTMLElement>(root: ParentNode, selector: string, kind?: new () => T): T {
  return requireElement(root, selector, 'auth element', kind);
}

export class AuthView {
  // Outdates drawings begun for an earlier challenge.
  qrGeneration = 0;
  shownChallengeId: string | undefined;
  qrRenderState: QrRenderState = 'not_requested';
  destroyed = false;

  private readonly panel: HTMLElement;
  private readonly status: HTMLElement;
  private readonly pairing: HTMLElement;
  private readonly canvas: HTMLCanvasElement;
  private readonly code: HTMLElement;
  private readonly countdown: HTMLElement;
  private readonly error: HTMLElement;
  private readonly regenerate: HTMLButtonElement;
  private readonly compact: HTMLElement;
  private readonly summary: HTMLElement;
  private readonly remaining: HTMLElement;
  private readonly logout: HTMLButtonElement;
  private readonly connect: HTMLButtonElement;
  private readonly confirm: HTMLElement;
  private readonly confirmButton: HTMLButtonElement;
  private readonly cancelButton: HTMLButtonElement;

  // QR drawings run one after another.
  private drawing: Promise<void> = Promise.resolve();
  private readonly removers: Remover[] = [];
  private readonly dismissHandlers: (() => void)[] = [];

  constructor(
    root: ParentNode,
    private readonly qr: QrRenderer,
    private readonly prepareConfirmation: () => Promise<void>,
  ) {
    this.panel = find(root, '#auth-panel');
    this.status = find(root, '#auth-status');
    this.pairing = find(root, '#auth-pairing');
    this.canvas = find(root, '#auth-qr', HTMLCanvasElement);
    this.code = find(root, '#auth-code');
    this.countdown = find(root, '#auth-countdown');
    this.error = find(root, '#auth-error');
    this.regenerate = find(root, '#btn-auth-regenerate', HTMLButtonElement);
    this.compact = find(root, '#auth-compact');
    this.summary = find(root, '#account-summary');
    this.remaining = find(root, '#account-remaining');
    this.logout = find(root, '#btn-auth-logout', HTMLButtonElement);
    this.connect = find(root, '#btn-auth-connect', HTMLButtonElement);
    this.confirm = find(root, '#logout-confirm');
    this.confirmButton = find(root, '#btn-logout-confirm', HTMLButtonElement);
    this.cancelButton = find(root, '#btn-logout-cancel', HTMLButtonElement);

    // Ways out of the confirmation without logging out.
    this.listen(this.cancelButton, () => this.dismissConfirmation());
    this.listenTo(this.confirm, 'click', (event) => {
      if (event.target === this.confirm) this.dismissConfirmation();
    });
    const doc = this.panel.ownerDocument;
    this.listenTo(doc, 'keydown', (event) => {
      if ((event as KeyboardEvent).key !== 'Escape' || this.confirm.hidden) return;
      event.preventDefault();
      this.dismissConfirmation();
    });
  }

  // Renders a snapshot; resolves when the QR drawing it may have begun (and
  // every one before it) has finished.
  render(snapshot: AuthSnapshot, now: number): Promise<void> {
    if (this.destroyed) return this.drawing;
    const { status } = snapshot;
    this.panel.setAttribute('data-auth-state', status);
    this.error.textContent = '';
    this.summary.textContent = '';
    this.remaining.textContent = '';

    this.pairing.hidden = status !== 'pending';
    this.regenerate.hidden = status !== 'pending' && status !== 'failed';
    this.compact.hidden = status !== 'signed_in';
    this.logout.hidden = status !== 'signed_in';
    this.connect.hidden = status !== 'signed_out';
    if (status !== 'pending') this.clearCredentials();

    switch (status) {
      case 'signed_out':
        this.status.textContent = 'Signed out';
        break;
      case 'pending':
        this.status.textContent = 'Scan with Sorvanel Mobile or enter the code';
        this.code.textContent = formatManualCode(isText(snapshot.manualCode) ? snapshot.manualCode : '');
        this.countdown.textContent = countdownText(snapshot.expiresAt, now);
        this.regenerate.textContent = 'Regenerate';
        this.showQr(snapshot.challengeId, snapshot.qrUri);
        break;
      case 'signed_in':
        this.status.textContent = 'Desktop access verified';
        this.remaining.textContent = 'Connected';
        break;
      case 'failed':
        this.status.textContent = 'Desktop sign-in needs attention';
        this.error.textContent = authErrorText(snapshot);
        this.regenerate.textContent = 'Try again';
        break;
    }
    return this.drawing;
  }

  diagnostics(): AuthViewDiagnostics {
    return {
      pairingHidden: this.pairing.hidden,
      manualCodeLength: (this.code.textContent ?? '').length,
      canvasWidth: this.canvas.width,
      canvasHeight: this.canvas.height,
      qrRender: this.qrRenderState,
    };
  }

  // Regenerate, Log out, Connect account and the dialog's Log out are
  // disabled while an action runs; the dialog's Cancel never is.
  setBusy(flag: boolean): void {
    if (this.destroyed) return;
    this.panel.setAttribute('aria-busy', flag ? 'true' : 'false');
    for (const button of [this.regenerate, this.logout, this.connect, this.confirmButton]) button.disabled = flag;
  }

  onRegenerate(handler: () => void): Remover {
    return this.listen(this.regenerate, handler);
  }

  onConnect(handler: () => void): Remover {
    return this.listen(this.connect, handler);
  }

  // Log out in the strip asks for the confirmation; `handler` runs when the
  // user confirms it.
  onLogout(handler: () => void): Remover {
    const removeOpen = this.listen(this.logout, () => {
      void this.openConfirmation();
    });
    const removeConfirm = this.listen(this.confirmButton, () => {
      this.showLogoutConfirmation(false);
      handler();
    });
    return () => {
      removeOpen();
      removeConfirm();
    };
  }

  // `handler` runs when the confirmation is closed without logging out
  // (Cancel, a click beside its card, Escape).
  onLogoutDismissed(handler: () => void): Remover {
    this.dismissHandlers.push(handler);
    return () => {
      const index = this.dismissHandlers.indexOf(handler);
      if (index >= 0) this.dismissHandlers.splice(index, 1);
    };
  }

  // Shown: the focus goes to Cancel. Hidden: back to Log out in the strip.
  showLogoutConfirmation(flag: boolean): void {
    if (this.destroyed) return;
    this.confirm.hidden = !flag;
    if (flag) this.cancelButton.focus();
    else this.logout.focus();
  }

  setLoggingOut(): void {
    if (this.destroyed) return;
    this.status.textContent = 'Logging out…';
    this.setBusy(true);
  }

  // The shown code and QR code of a challenge that is being replaced. The
  // note that its QR code could not be drawn goes with them; any other
  // message stays until the next snapshot.
  clearPairingCredentials(): void {
    if (this.destroyed) return;
    if (this.error.textContent === QR_FAILURE_TEXT) this.error.textContent = '';
    this.clearCredentials();
  }

  destroy(): void {
    if (this.destroyed) return;
    for (const remove of this.removers.splice(0)) remove();
    this.dismissHandlers.splice(0);
    this.clearCredentials();
    this.summary.textContent = '';
    this.remaining.textContent = '';
    this.error.textContent = '';
    this.compact.hidden = true;
    this.destroyed = true;
  }

  clearCredentials(): void {
    this.qrGeneration += 1;
    this.shownChallengeId = undefined;
    this.setQrState('not_requested');
    this.code.textContent = '';
    this.countdown.textContent = '';
    this.qr.clear(this.canvas);
  }

  listen(button: HTMLElement, handler: () => void): Remover {
    return this.listenTo(button, 'click', () => handler());
  }

  private listenTo(target: EventTarget, type: string, handler: (event: Event) => void): Remover {
    target.addEventListener(type, handler);
    let removed = false;
    const remove = () => {
      if (removed) return;
      removed = true;
      target.removeEventListener(type, handler);
      const index = this.removers.indexOf(remove);
      if (index >= 0) this.removers.splice(index, 1);
    };
    this.removers.push(remove);
    return remove;
  }

  private async openConfirmation(): Promise<void> {
    try {
      await this.prepareConfirmation();
    } catch {
      // The dialog shows in whatever window there is.
    }
    if (!this.destroyed) this.showLogoutConfirmation(true);
  }

  private dismissConfirmation(): void {
    if (this.destroyed) return;
    this.showLogoutConfirmation(false);
    for (const handler of [...this.dismissHandlers]) handler();
  }

  // A challenge is drawn once; while its drawing has failed, every render
  // of it says so again (each render empties the error line first).
  private showQr(challengeId: string, qrUri: unknown): void {
    if (challengeId === this.shownChallengeId) {
      if (this.qrRenderState === 'failure') this.error.textContent = QR_FAILURE_TEXT;
      return;
    }
    this.shownChallengeId = challengeId;
    this.qrGeneration += 1;
    const generation = this.qrGeneration;
    this.setQrState('pending');
    this.qr.clear(this.canvas);
    const text = isText(qrUri) ? qrUri : '';
    this.drawing = this.drawing.then(() => this.draw(generation, text));
  }

  private async draw(generation: number, text: string): Promise<void> {
    const outdated = () => this.destroyed || generation !== this.qrGeneration;
    // Replaced or cleared while waiting for its turn: nothing to show.
    if (outdated()) return;
    try {
      await this.qr.render(this.canvas, text);
    } catch {
      if (outdated()) return;
      this.setQrState('failure');
      this.error.textContent = QR_FAILURE_TEXT;
      return;
    }
    // Finished after its challenge was replaced or cleared: never leave a
    // stale code on screen.
    if (outdated()) {
      this.qr.clear(this.canvas);
      return;
    }
    this.setQrState('success');
  }

  // The frame shows a placeholder in place of the white card while no code
  // is drawn (style sheet: data-qr on the frame).
  private setQrState(state: QrRenderState): void {
    this.qrRenderState = state;
    this.canvas.parentElement?.setAttribute('data-qr', state);
  }
}
