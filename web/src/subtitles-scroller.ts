// Scrolls the newest subtitle line when its translation grows taller than the
// panel shows: it first shows the beginning, and 300 ms after it first
// overflows it glides to the end at a reading pace; from then on it follows
// every growth of the same line. The glide is a transform transition run by
// the web view; this code only picks its target and duration.

// What the scroller reads of a computed style: property values by name.
export interface StyleReading {
  getPropertyValue(property: string): string;
}

export interface ScrollerDependencies {
  requestFrame(callback: () => void): number;
  cancelFrame(handle: number): void;
  setTimer(callback: () => void, delayMs: number): number;
  clearTimer(handle: number): void;
  // Calls `callback` when any of the elements changes size; returns the
  // function that stops observing.
  observeResize(elements: Element[], callback: () => void): () => void;
  computedStyle(element: Element): StyleReading;
}

export const defaultScrollerDependencies: ScrollerDependencies = {
  requestFrame: (callback) => window.requestAnimationFrame(() => callback()),
  cancelFrame: (handle) => window.cancelAnimationFrame(handle),
  setTimer: (callback, delayMs) => window.setTimeout(callback, delayMs),
  clearTimer: (handle) => window.clearTimeout(handle),
  observeResize(elements, callback) {
    if (typeof ResizeObserver === 'undefined') return () => {};
    const observer = new ResizeObserver(() => callback());
    for (const element of elements) observer.observe(element);
    return () => observer.disconnect();
  },
  computedStyle: (element) => window.getComputedStyle(element),
};

export const SETTLE_DELAY_MS = 300;
export const SCROLL_SPEED_PX_PER_S = 44;
export const SHORTEST_MOVE_MS = 260;
export const FALLBACK_LINE_HEIGHT_PX = 32;

// How long a move of `distance` pixels takes: the reading pace, but never so
// quick that it looks like a jump.
export function moveDuration(distance: number): number {
  if (distance === 0) return 0;
  return Math.max(SHORTEST_MOVE_MS, Math.round((distance / SCROLL_SPEED_PX_PER_S) * 1000));
}

function pixels(text: string): number | undefined {
  const value = Number.parseFloat(text);
  return Number.isFinite(value) ? value : undefined;
}

interface ManagedLine {
  id: string | null;
  wrap: HTMLElement;
  text: HTMLElement;
}

export class SubtitleScroller {
  private lineId: string | null | undefined;
  private offset = 0;
  private following = false;
  private frame: number | undefined;
  private timer: number | undefined;
  private destroyed = false;
  private readonly stopObserving: () => void;

  constructor(
    private readonly content: HTMLElement,
    private readonly viewport: HTMLElement,
    private readonly dependencies: ScrollerDependencies = defaultScrollerDependencies,
  ) {
    this.stopObserving = dependencies.observeResize([content, viewport], () => this.schedule());
  }

  // Several calls before the next frame give one update.
  schedule(): void {
    if (this.destroyed) return;
    if (this.frame !== undefined) this.dependencies.cancelFrame(this.frame);
    this.frame = this.dependencies.requestFrame(() => {
      this.frame = undefined;
      this.update();
    });
  }

  destroy(): void {
    this.destroyed = true;
    if (this.frame !== undefined) this.dependencies.cancelFrame(this.frame);
    this.frame = undefined;
    this.clearSettle();
    this.stopObserving();
    for (const text of this.content.querySelectorAll<HTMLElement>('.translated')) this.show(text, 0, 0);
    this.lineId = undefined;
    this.following = false;
  }

  private update(): void {
    const line = this.newestLine();
    if (!line) {
      this.clearSettle();
      this.lineId = undefined;
      this.offset = 0;
      this.following = false;
      return;
    }
    const overflow = this.measure(line);
    if (line.id !== this.lineId) {
      this.clearSettle();
      this.lineId = line.id;
      this.following = false;
      this.offset = 0;
      this.show(line.text, 0, 0);
    }
    this.offset = Math.min(this.offset, overflow);
    if (overflow === 0) {
      this.clearSettle();
      this.following = false;
      this.show(line.text, 0, 0);
      return;
    }
    if (this.following) {
      this.glideTo(line.text, overflow);
      return;
    }
    this.show(line.text, this.offset, 0);
    // The wait runs from the first overflow; later growth does not push the
    // glide further away.
    if (this.timer === undefined) {
      this.timer = this.dependencies.setTimer(() => this.settle(), SETTLE_DELAY_MS);
    }
  }

  private settle(): void {
    this.timer = undefined;
    if (this.destroyed) return;
    const line = this.newestLine();
    if (!line || line.id !== this.lineId) {
      this.schedule();
      return;
    }
    const overflow = this.measure(line);
    if (overflow === 0) {
      this.following = false;
      this.offset = 0;
      this.show(line.text, 0, 0);
      return;
    }
    this.following = true;
    this.glideTo(line.text, overflow);
  }

  // The last line of the content, when it is a subtitle line.
  private newestLine(): ManagedLine | undefined {
    const element = this.content.lastElementChild;
    const wrap = element?.querySelector<HTMLElement>('.translated-wrap');
    const text = element?.querySelector<HTMLElement>('.translated');
    if (!element || !wrap || !text) return undefined;
    return { id: element.getAttribute('data-subtitle-id'), wrap, text };
  }

  // Caps the line's visible height and returns by how much its translation
  // overflows it, in whole pixels.
  private measure(line: ManagedLine): number {
    const style = this.dependencies.computedStyle.bind(this.dependencies);
    const lineHeight = pixels(style(line.text).getPropertyValue('line-height')) ?? FALLBACK_LINE_HEIGHT_PX;
    const wanted =
      pixels(style(this.viewport).getPropertyValue('--subtitle-visible-height')) ??
      pixels(style(line.wrap).getPropertyValue('max-height')) ??
      2 * lineHeight;
    const content = style(this.content);
    const padding =
      (pixels(content.getPropertyValue('padding-top')) ?? 0) + (pixels(content.getPropertyValue('padding-bottom')) ?? 0);
    const room = Math.max(lineHeight, this.viewport.clientHeight - padding);
    const visible = Math.max(lineHeight, Math.min(room, wanted));
    line.wrap.style.setProperty('max-height', `${visible}px`);
    return Math.ceil(Math.max(0, line.text.scrollHeight - visible));
  }

  // Moves to `target` from wherever the text is on screen now (a glide under
  // way included), at the reading pace.
  private glideTo(text: HTMLElement, target: number): void {
    const from = this.onScreenOffset(text);
    this.offset = target;
    this.show(text, target, moveDuration(Math.abs(target - from)));
  }

  private onScreenOffset(text: HTMLElement): number {
    const transform = this.dependencies.computedStyle(text).getPropertyValue('transform').trim();
    let shift: number | undefined;
    const matrix = /^matrix(3d)?\(([^)]*)\)$/.exec(transform);
    if (matrix) {
      const values = matrix[2]!.split(',').map((v) => Number(v.trim()));
      shift = matrix[1] ? values[13] : values[5];
    } else {
      const translate = /^translateY\(\s*(-?[\d.]+(?:e[-+]?\d+)?)px\s*\)$/i.exec(transform);
      if (translate) shift = Number(translate[1]);
    }
    if (shift === undefined || !Number.isFinite(shift)) return this.offset;
    return Math.max(0, -shift);
  }

  private show(text: HTMLElement, offset: number, durationMs: number): void {
    text.style.setProperty('transition-duration', `${durationMs}ms`);
    text.style.setProperty('transform', `translateY(${-offset}px)`);
  }

  private clearSettle(): void {
    if (this.timer !== undefined) this.dependencies.clearTimer(this.timer);
    this.timer = undefined;
  }
}
