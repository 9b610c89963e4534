// The subtitle panel's geometry and look: kept inside the window, moved and
// resized by the primary button while click-through is off, changed by the
// subtitle preferences, and stored in the page's web storage so that the
// next start shows it where the user left it.
import type { SubtitlePreferences } from './backend-client';

export type PanelLayoutKind = 'translation' | 'original-translation';

export interface SubtitlePanelLayout {
  fontSize: number;
  visibleLines: number;
  width: number;
  height: number;
  x: number;
  y: number;
  layout: PanelLayoutKind;
}

export interface ViewportSize {
  width: number;
  height: number;
}

export type PanelStorage = Pick<Storage, 'getItem' | 'setItem'>;

export const PANEL_STORAGE_KEY = 'sorvanel.subtitlePanel.v1';

const FONT_SIZES = [20, 24, 28, 32] as const;
const LINE_HEIGHT = 1.34;
const EDGE = 12;
const BOTTOM_EDGE = 48;
const DEFAULTS = { fontSize: 24, visibleLines: 2, width: 920, height: 118 };

// A stored or given member that can be used as a number; anything else
// (text, object, NaN) counts as missing, so a damaged record cannot place
// the panel at "NaNpx".
function numberOr(value: unknown, fallback: number): number {
  return typeof value === 'number' && !Number.isNaN(value) ? value : fallback;
}

// The listed size nearest to `size`; a tie goes to the smaller. Held to the
// list's range first, so an infinite size still has a nearest one.
function nearestFontSize(size: number): number {
  const held = Math.min(FONT_SIZES[FONT_SIZES.length - 1], Math.max(FONT_SIZES[0], size));
  let best: number = FONT_SIZES[0];
  for (const candidate of FONT_SIZES) {
    if (Math.abs(candidate - held) < Math.abs(best - held)) best = candidate;
  }
  return best;
}

function minPanelHeight(fontSize: number, visibleLines: number): number {
  return Math.max(82, Math.ceil(fontSize * LINE_HEIGHT * visibleLines + 30));
}

// The size is fixed first and the position is then held inside the viewport
// with that final size.
export function clampPanelLayout(
  partial: Partial<Record<keyof SubtitlePanelLayout, unknown>>,
  viewport: ViewportSize,
): SubtitlePanelLayout {
  const fontSize = nearestFontSize(numberOr(partial.fontSize, DEFAULTS.fontSize));
  const visibleLines = Math.min(4, Math.max(1, Math.round(numberOr(partial.visibleLines, DEFAULTS.visibleLines))));
  const minHeight = minPanelHeight(fontSize, visibleLines);
  const maxWidth = Math.max(320, viewport.width - 24);
  const maxHeight = Math.max(minHeight, Math.floor(viewport.height * 0.45));
  const width = Math.min(maxWidth, Math.max(320, numberOr(partial.width, DEFAULTS.width)));
  const height = Math.min(maxHeight, Math.max(minHeight, numberOr(partial.height, DEFAULTS.height)));
  const x = Math.min(
    Math.max(EDGE, viewport.width - width - EDGE),
    Math.max(EDGE, numberOr(partial.x, (viewport.width - width) / 2)),
  );
  const y = Math.min(
    Math.max(EDGE, viewport.height - height - BOTTOM_EDGE),
    Math.max(EDGE, numberOr(partial.y, viewport.height - height - 120)),
  );
  const layout: PanelLayoutKind = partial.layout === 'original-translation' ? 'original-translation' : 'translation';
  return { fontSize, visibleLines, width, height, x, y, layout };
}

function isRecord(value: unknown): value is Record<string, unknown> {
  return typeof value === 'object' && value !== null && !Array.isArray(value);
}

// The stored layout, clamped to `viewport`; the defaults for whatever cannot
// be read or used.
export function loadPanelLayout(storage: PanelStorage, viewport: ViewportSize): SubtitlePanelLayout {
  try {
    const text = storage.getItem(PANEL_STORAGE_KEY);
    const stored: unknown = text === null ? {} : JSON.parse(text);
    return clampPanelLayout(isRecord(stored) ? stored : {}, viewport);
  } catch {
    return clampPanelLayout({}, viewport);
  }
}

// Throws when the storage refuses the write (full or disabled).
export function savePanelLayout(storage: PanelStorage, layout: SubtitlePanelLayout): void {
  storage.setItem(PANEL_STORAGE_KEY, JSON.stringify(layout));
}

// The page's local storage, looked up at each use: where storage is
// disabled even the lookup throws, and that must count as a failed read or
// write, not as a failed mount.
export const pageStorage: PanelStorage = {
  getItem: (key) => window.localStorage.getItem(key),
  setItem: (key, value) => window.localStorage.setItem(key, value),
};

const windowViewport = (): ViewportSize => ({ width: window.innerWidth, height: window.innerHeight });

interface Gesture {
  mode: 'drag' | 'resize';
  pointerId: number;
  startX: number;
  startY: number;
  start: SubtitlePanelLayout;
}

type ResizeSource = Pick<EventTarget, 'addEventListener' | 'removeEventListener'>;

export class SubtitlePanel {
  private readonly panel: HTMLElement;
  private readonly handle: HTMLElement;
  private current: SubtitlePanelLayout;
  // No gesture can start before the first overlay state says the window
  // takes the mouse.
  private clickThrough = true;
  private gesture: Gesture | undefined;
  // True while the panel shows the defaults because nothing was stored when
  // the page loaded, and nothing the user did has changed them since. A
  // window that is laid out at one size and then placed at another (as the
  // shell does at start) then shows the defaults of its final size instead
  // of the first size's defaults pulled into it.
  private untouchedDefaults: boolean;
  private readonly listeners: [EventTarget, string, (event: Event) => void][];

  constructor(
    root: HTMLElement,
    private readonly storage: PanelStorage = pageStorage,
    private readonly viewport: () => ViewportSize = windowViewport,
    private readonly resizeSource: ResizeSource = window,
  ) {
    const panel = root.querySelector<HTMLElement>('#subtitle-history');
    const handle = root.querySelector<HTMLElement>('#subtitle-resize-handle');
    if (!panel || !handle) throw new Error('Subtitle panel markup is incomplete');
    this.panel = panel;
    this.handle = handle;
    this.untouchedDefaults = nothingStored(storage);
    this.current = loadPanelLayout(storage, viewport());
    const pointer = (handler: (event: PointerEvent) => void) => (event: Event) => handler(event as PointerEvent);
    this.listeners = [
      [panel, 'pointerdown', pointer((event) => this.press(event, 'drag', panel))],
      [handle, 'pointerdown', pointer((event) => this.press(event, 'resize', handle))],
      [panel, 'pointermove', pointer((event) => this.move(event))],
      [panel, 'pointerup', pointer((event) => this.release(event))],
      [panel, 'pointercancel', pointer((event) => this.release(event))],
    ];
  }

  init(): void {
    this.show(this.current);
    this.panel.classList.toggle('click-through', this.clickThrough);
    for (const [target, type, listener] of this.listeners) target.addEventListener(type, listener);
    this.resizeSource.addEventListener('resize', this.onWindowResize);
  }

  destroy(): void {
    for (const [target, type, listener] of this.listeners) target.removeEventListener(type, listener);
    this.resizeSource.removeEventListener('resize', this.onWindowResize);
    this.gesture = undefined;
  }

  setClickThrough(on: boolean): void {
    this.clickThrough = on;
    this.panel.classList.toggle('click-through', on);
    if (!on || !this.gesture) return;
    const { pointerId } = this.gesture;
    for (const element of [this.panel, this.handle]) {
      if (element.hasPointerCapture(pointerId)) element.releasePointerCapture(pointerId);
    }
    this.gesture = undefined;
    this.store();
  }

  applyPreferences(preferences: SubtitlePreferences): void {
    this.untouchedDefaults = false;
    const next = preferences.reset
      ? {}
      : {
          ...this.current,
          layout: preferences.layout,
          fontSize: preferences.fontSize,
          visibleLines: preferences.visibleLines,
        };
    this.current = clampPanelLayout(next, this.viewport());
    this.show(this.current);
    this.store();
  }

  private readonly onWindowResize = (): void => {
    this.current = clampPanelLayout(this.untouchedDefaults ? {} : this.current, this.viewport());
    this.show(this.current);
    this.store();
  };

  private press(event: PointerEvent, mode: Gesture['mode'], element: HTMLElement): void {
    // A press on the handle resizes; it must not also start a drag.
    if (mode === 'resize') event.stopPropagation();
    if (this.clickThrough || event.button !== 0) return;
    const { pointerId, clientX: startX, clientY: startY } = event;
    this.gesture = { mode, pointerId, startX, startY, start: this.current };
    element.setPointerCapture(event.pointerId);
    event.preventDefault();
  }

  private move(event: PointerEvent): void {
    const gesture = this.gesture;
    if (!gesture || event.pointerId !== gesture.pointerId) return;
    const dx = event.clientX - gesture.startX;
    const dy = event.clientY - gesture.startY;
    const { start } = gesture;
    const moved =
      gesture.mode === 'drag'
        ? { ...start, x: start.x + dx, y: start.y + dy }
        : { ...start, width: start.width + dx, height: start.height + dy };
    this.untouchedDefaults = false;
    this.current = clampPanelLayout(moved, this.viewport());
    this.show(this.current);
    event.preventDefault();
  }

  private release(event: PointerEvent): void {
    if (!this.gesture || event.pointerId !== this.gesture.pointerId) return;
    this.gesture = undefined;
    this.store();
  }

  // A refused write leaves the layout shown but not stored, and its error
  // ends the handler that stored.
  private store(): void {
    savePanelLayout(this.storage, this.current);
  }

  private show(layout: SubtitlePanelLayout): void {
    const style = this.panel.style;
    style.setProperty('left', `${layout.x}px`);
    style.setProperty('top', `${layout.y}px`);
    style.setProperty('bottom', 'auto');
    style.setProperty('translate', 'none');
    style.setProperty('width', `${layout.width}px`);
    style.setProperty('height', `${layout.height}px`);
    style.setProperty('--subtitle-font-size', `${layout.fontSize}px`);
    style.setProperty('--subtitle-visible-height', `${layout.fontSize * LINE_HEIGHT * layout.visibleLines}px`);
    this.panel.classList.toggle('layout-translation', layout.layout === 'translation');
    this.panel.classList.toggle('layout-original-translation', layout.layout === 'original-translation');
  }
}

function nothingStored(storage: PanelStorage): boolean {
  try {
    return storage.getItem(PANEL_STORAGE_KEY) === null;
  } catch {
    return true;
  }
}
