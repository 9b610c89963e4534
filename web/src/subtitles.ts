// The overlay page: the last few subtitle lines of the session, newest at the
// bottom, in one panel that the user can move and resize while click-through
// is off. The page only listens; its one command asks for the overlay state.
import type { BackendClient, OverlayState, SubtitleUpdate } from './backend-client';
import type { Teardown } from './bootstrap';
import { SubtitlePanel } from './subtitles-panel';
import { SubtitleScroller } from './subtitles-scroller';

export {
  clampPanelLayout,
  loadPanelLayout,
  savePanelLayout,
  SubtitlePanel,
  PANEL_STORAGE_KEY,
  type SubtitlePanelLayout,
} from './subtitles-panel';
export { defaultScrollerDependencies, SubtitleScroller, type ScrollerDependencies } from './subtitles-scroller';

export const MAX_LINES = 6;
export const FINAL_LINE_LIFETIME_MS = 15_000;
export const EXPIRY_TICK_MS = 1_000;

// --- History -----------------------------------------------------------------

interface HistoryEntry {
  update: SubtitleUpdate;
  // Only final lines expire; an interim line stays until it is final or
  // pushed out.
  expiresAt: number | undefined;
}

export class SubtitleHistory {
  // Map order is insertion order: oldest first.
  private readonly entries = new Map<string, HistoryEntry>();

  constructor(private readonly clock: () => number = () => Date.now()) {}

  // Any update makes its line the newest, even when a newer line exists.
  apply(update: SubtitleUpdate): void {
    this.entries.delete(update.id);
    const expiresAt = update.isFinal ? this.clock() + FINAL_LINE_LIFETIME_MS : undefined;
    this.entries.set(update.id, { update, expiresAt });
    for (const id of this.entries.keys()) {
      if (this.entries.size <= MAX_LINES) break;
      this.entries.delete(id);
    }
  }

  expire(now: number = this.clock()): void {
    for (const [id, entry] of this.entries) {
      if (entry.expiresAt !== undefined && entry.expiresAt <= now) this.entries.delete(id);
    }
  }

  history(): SubtitleUpdate[] {
    this.expire();
    return Array.from(this.entries.values(), (entry) => entry.update);
  }
}

// --- View ----------------------------------------------------------------------

function createLine(id: string): HTMLElement {
  const line = document.createElement('article');
  line.className = 'subtitle-line';
  line.setAttribute('data-subtitle-id', id);
  const original = document.createElement('p');
  original.className = 'original';
  const wrap = document.createElement('div');
  wrap.className = 'translated-wrap';
  const translated = document.createElement('p');
  translated.className = 'translated';
  wrap.append(translated);
  line.append(original, wrap);
  return line;
}

// Plain text only: a subtitle is never markup.
function setText(element: Element | null, text: string): void {
  if (element && element.textContent !== text) element.textContent = text;
}

export class SubtitleView {
  constructor(
    private readonly content: HTMLElement,
    viewport: HTMLElement,
    private readonly scroller: Pick<SubtitleScroller, 'schedule' | 'destroy'> = new SubtitleScroller(content, viewport),
  ) {}

  render(updates: readonly SubtitleUpdate[]): void {
    const wanted = new Set(updates.map((update) => update.id));
    const lines = new Map<string, HTMLElement>();
    for (const element of Array.from(this.content.children)) {
      const id = element.getAttribute('data-subtitle-id');
      if (id === null) continue;
      if (!wanted.has(id)) element.remove();
      else lines.set(id, element as HTMLElement);
    }
    for (const update of updates) {
      let line = lines.get(update.id);
      if (!line) {
        line = createLine(update.id);
        lines.set(update.id, line);
        this.content.append(line);
      }
      setText(line.querySelector('.original'), update.originalText);
      setText(line.querySelector('.translated'), update.translatedText);
    }
    // Into history order, from the newest back. A line moves only when it
    // is out of place: taking an element out of the document cancels its
    // running transition, and this runs every second, so moving every line
    // each time would cut the newest line's glide short.
    let next: Element | null = null;
    for (let i = updates.length - 1; i >= 0; i -= 1) {
      const line = lines.get(updates[i]!.id)!;
      if (line.nextElementSibling !== next) this.content.insertBefore(line, next);
      next = line;
    }
    this.scroller.schedule();
  }

  recalculate(): void {
    this.scroller.schedule();
  }

  destroy(): void {
    this.scroller.destroy();
  }
}

export interface OverlayView {
  subtitles: SubtitleView;
}

export function createOverlayView(root: HTMLElement): OverlayView {
  const content = root.querySelector<HTMLElement>('#subtitle-content');
  const viewport = root.querySelector<HTMLElement>('#subtitle-viewport');
  if (!content || !viewport) throw new Error('Overlay markup is incomplete');
  return { subtitles: new SubtitleView(content, viewport) };
}

// --- Controller ----------------------------------------------------------------

export class SubtitleController {
  constructor(
    private readonly store: SubtitleHistory,
    private readonly view: SubtitleView,
  ) {}

  apply(update: SubtitleUpdate): void {
    this.store.apply(update);
    this.view.render(this.store.history());
  }

  // Renders even when nothing expired: the tick is also the page's steady
  // re-render.
  expire(): void {
    this.store.expire();
    this.view.render(this.store.history());
  }

  recalculate(): void {
    this.view.recalculate();
  }

  destroy(): void {
    this.view.destroy();
  }
}

// --- Page ----------------------------------------------------------------------

export function applyOverlayState(root: HTMLElement, state: OverlayState): void {
  root.querySelector('#click-through-indicator')?.classList.toggle('visible', state.clickThrough === false);
}

export async function mountOverlay(root: HTMLElement, client: BackendClient): Promise<Teardown> {
  const view = createOverlayView(root);
  const controller = new SubtitleController(new SubtitleHistory(), view.subtitles);
  const panel = new SubtitlePanel(root);
  panel.init();

  const tick = window.setInterval(() => controller.expire(), EXPIRY_TICK_MS);
  const endSubtitles = await client.onSubtitle((update) => controller.apply(update));

  const applyState = (state: OverlayState) => {
    applyOverlayState(root, state);
    panel.setClickThrough(state.clickThrough);
  };
  let stateEvents = 0;
  const endStates = await client.onOverlayState((state) => {
    stateEvents += 1;
    applyState(state);
  });

  // An event that arrived while the request was under way is newer than the
  // reply.
  const seen = stateEvents;
  const state = await client.getOverlayState();
  if (stateEvents === seen) applyState(state);

  const endPreferences = await client.onSubtitlePreferences((preferences) => {
    panel.applyPreferences(preferences);
    controller.recalculate();
  });

  return () => {
    window.clearInterval(tick);
    controller.destroy();
    panel.destroy();
    endSubtitles();
    endStates();
    endPreferences();
  };
}
