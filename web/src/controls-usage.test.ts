// The usage part: its texts, the gauge's mark, and the controller over the
// real markup and the page bridge's stub (time zone UTC, locale en-US: see
// vitest.config.ts).
import { beforeEach, describe, expect, test } from 'vitest';

import {
  ENTITLEMENT,
  commands,
  flush,
  mountStrip,
  settleHeld,
  showControlsPage,
  stub,
  usage,
  useFakeClock,
} from '../tests/support/controls-strip.js';
import type { UsageSnapshot } from './backend-client';
import {
  UsageView,
  describeUsage,
  formatPeriodEnd,
  formatUsageDuration,
  type EntitlementSummary,
} from './controls-usage';

beforeEach(() => {
  useFakeClock();
});

describe('texts', () => {
  test.each([
    [3725, '1:02:05'],
    [59, '0:59'],
    [600, '10:00'],
    [3600, '1:00:00'],
    [86_399, '23:59:59'],
    [360_000, '100:00:00'],
    [0, '0:00'],
    [59.99, '0:59'],
    [-5, '0:00'],
    [Number.NaN, '0:00'],
    [Number.POSITIVE_INFINITY, '0:00'],
  ])('formatUsageDuration(%d) is %s', (seconds, text) => {
    expect(formatUsageDuration(seconds)).toBe(text);
  });

  test.each([
    ['2025-03-31T23:59:59Z', '3/31/2025, 11:59:59 PM'],
    ['2025-04-01T08:30:00+09:00', '3/31/2025, 11:30:00 PM'],
    ['end of month', 'end of month'],
    ['2025-13-01T00:00:00Z', '2025-13-01T00:00:00Z'],
  ])('formatPeriodEnd(%j) is %j', (text, shown) => {
    expect(formatPeriodEnd(text)).toBe(shown);
  });

  const entitlement = (remainingSeconds: number, periodEnd?: string): EntitlementSummary =>
    periodEnd === undefined ? { remainingSeconds } : { remainingSeconds, periodEnd };
  const NO_DATE = 'when the month ends';

  // The first matching row wins.
  test.each<[string, UsageSnapshot | undefined, EntitlementSummary | undefined, boolean, string, string]>([
    ['loading, nothing known', undefined, undefined, true, 'Checking usage…', 'Loading account usage.'],
    ['nothing known', undefined, undefined, false, 'Usage unavailable', 'Usage information is temporarily unavailable.'],
    ['0 seconds while active', usage('active', 0), entitlement(0, NO_DATE), false, 'No usage available', `No usage remains. Period ends ${NO_DATE}.`],
    ['0 seconds, loading', undefined, entitlement(0), true, 'No usage available', 'No usage remains.'],
    ['an entitlement only', undefined, entitlement(3725), false, 'Usage ready', '1:02:05 remaining.'],
    ['an entitlement only, loading', undefined, entitlement(3725), true, 'Usage ready', '1:02:05 remaining.'],
    ['active', usage('active', 3725), entitlement(3725), false, 'Usage active', '1:02:05 remaining.'],
    ['active, no entitlement', usage('active'), undefined, false, 'Usage active', 'Remaining unavailable.'],
    ['recovering with 125 s', usage('recovering', 125), entitlement(125), false, 'Reconnecting', '2:05 remaining. Connection interrupted; usage is recovering.'],
    ['exhausted with time on the entitlement', usage('exhausted', 40), entitlement(40, NO_DATE), false, 'No usage available', `No usage remains. Period ends ${NO_DATE}.`],
    ['prepared', usage('prepared', 59), entitlement(59), false, 'Usage starting', '0:59 remaining.'],
    ['stopped with a period end', usage('stopped', 600), entitlement(600, '2025-03-31T23:59:59Z'), false, 'Usage ready', '10:00 remaining. Period ends 3/31/2025, 11:59:59 PM.'],
    ['stopped, a period end that is no date', usage('stopped', 600), entitlement(600, NO_DATE), false, 'Usage ready', `10:00 remaining. Period ends ${NO_DATE}.`],
    ['stopped, an empty period end', usage('stopped', 600), entitlement(600, ''), false, 'Usage ready', '10:00 remaining.'],
  ])('describeUsage: %s', (_name, snapshot, summary, loading, compact, detail) => {
    expect(describeUsage(snapshot, summary, loading)).toEqual({ compact, detail });
  });

  // The gauge's mark, in its order of precedence.
  test.each<[UsageSnapshot | undefined, EntitlementSummary | undefined, boolean, string]>([
    [usage('active', 0), entitlement(0), false, 'exhausted'],
    [undefined, entitlement(0), true, 'exhausted'],
    [usage('recovering', 10), entitlement(10), true, 'recovering'],
    [usage('prepared'), undefined, false, 'prepared'],
    [undefined, undefined, true, 'loading'],
    [undefined, entitlement(10), false, 'stopped'],
    [undefined, undefined, false, 'unavailable'],
  ])('data-usage-phase of %j / %j (loading %s) is %s', (snapshot, summary, loading, phase) => {
    const root = showControlsPage();
    new UsageView(root).render(snapshot, summary, loading);
    expect(root.querySelector('#usage-status')!.getAttribute('data-usage-phase')).toBe(phase);
  });

  test('the view: texts as label, title and usage line; destroy resets them; a missing element stops it', () => {
    const root = showControlsPage();
    const view = new UsageView(root);
    const gauge = root.querySelector('#usage-status')!;
    const line = root.querySelector('#usage-detail')!;
    view.render(usage('recovering', 125), entitlement(125, '<b>soon</b>'));
    expect([gauge.getAttribute('aria-label'), gauge.getAttribute('title')]).toEqual(['Reconnecting', 'Reconnecting']);
    expect(line.textContent).toBe('2:05 remaining. Period ends <b>soon</b>. Connection interrupted; usage is recovering.');
    expect(line.children).toHaveLength(0);
    view.destroy();
    expect([gauge.getAttribute('aria-label'), gauge.getAttribute('title')]).toEqual(['Usage unavailable', 'Usage unavailable']);
    expect(gauge.getAttribute('data-usage-phase')).toBe('unavailable');
    expect(line.textContent).toBe('');

    for (const id of ['usage-status', 'usage-detail']) {
      const page = showControlsPage();
      page.querySelector(`#${id}`)!.remove();
      expect(() => new UsageView(page)).toThrow(`Missing usage element: #${id}`);
    }
  });
});

describe('UsageController', () => {
  test('start-up: loading, then both fetches together; the first entitlement with the usage\'s seconds', async () => {
    const mounting = mountStrip({ signedIn: false, usageAnswer: 'hold', entitlementsAnswer: 'hold' });
    await flush();
    const gauge = document.getElementById('usage-status')!;
    expect(gauge.getAttribute('data-usage-phase')).toBe('loading');
    expect(document.getElementById('usage-detail')!.textContent).toBe('Loading account usage.');
    expect(stub.held().map((h) => h.command)).toEqual(['get_usage_state', 'get_entitlements']);
    settleHeld('get_entitlements', {
      value: [{ ...ENTITLEMENT, periodEnd: '2025-03-31T23:59:59Z' }, { ...ENTITLEMENT, remainingSeconds: 1 }],
    });
    await flush();
    // Both outcomes are awaited before anything is shown.
    expect(gauge.getAttribute('data-usage-phase')).toBe('loading');
    settleHeld('get_usage_state', { value: usage('stopped', 600) });
    const strip = await mounting;
    expect(strip.usage.entitlement).toEqual({ ...ENTITLEMENT, periodEnd: '2025-03-31T23:59:59Z', remainingSeconds: 600 });
    expect(gauge.getAttribute('data-usage-phase')).toBe('stopped');
    expect(strip.detail.textContent).toBe('10:00 remaining. Period ends 3/31/2025, 11:59:59 PM.');
  });

  test('a usage event during a fetch wins over the fetched snapshot; the fetched entitlement is still merged', async () => {
    const strip = await mountStrip();
    stub.reply('get_usage_state', 'hold');
    stub.reply('get_entitlements', 'hold');
    void strip.usage.refresh();
    stub.emit('usage://state', usage('active', 500));
    settleHeld('get_entitlements', { value: [{ ...ENTITLEMENT, remainingSeconds: 900, periodEnd: 'next month' }] });
    settleHeld('get_usage_state', { value: usage('stopped', 900) });
    await flush();
    expect(strip.usage.usage).toEqual(usage('active', 500));
    expect(strip.usage.entitlement).toMatchObject({ remainingSeconds: 500, periodEnd: 'next month' });
    expect(strip.gauge.getAttribute('data-usage-phase')).toBe('active');
    expect(strip.detail.textContent).toBe('8:20 remaining. Period ends next month.');
  });

  test('a fetch overtaken by a newer one does not merge its entitlement', async () => {
    const strip = await mountStrip();
    stub.reply('get_usage_state', 'hold');
    stub.reply('get_entitlements', 'hold');
    void strip.usage.refresh();
    const [olderUsage, olderEntitlements] = stub.held();
    void strip.usage.refresh();
    settleHeld('get_entitlements', { value: [{ ...ENTITLEMENT, periodEnd: 'newer' }] });
    settleHeld('get_usage_state', { value: usage('stopped') });
    await flush();
    stub.settle(olderEntitlements!.id, { value: [{ ...ENTITLEMENT, periodEnd: 'older' }] });
    stub.settle(olderUsage!.id, { value: usage('stopped') });
    await flush();
    expect(strip.usage.entitlement?.periodEnd).toBe('newer');
  });

  test('a failed fetch with nothing known shows "unavailable" and blocks starting', async () => {
    const strip = await mountStrip({
      usageAnswer: { error: 'Usage management is unavailable' },
      entitlementsAnswer: { value: [] },
    });
    expect(strip.gauge.getAttribute('data-usage-phase')).toBe('unavailable');
    expect(strip.gauge.getAttribute('aria-label')).toBe('Usage unavailable');
    expect(strip.detail.textContent).toBe('Usage information is temporarily unavailable.');
    expect(strip.usage.blocked).toBe(true);
    expect(strip.usage.canStart()).toBe(false);
    expect(strip.button()).toEqual({ text: 'Start', disabled: true });
  });

  test('a failed fetch keeps what is known', async () => {
    const strip = await mountStrip();
    stub.reply('get_usage_state', { error: 'timeout' });
    await strip.usage.refresh();
    expect(strip.usage.usage).toEqual(usage('stopped', 3725));
    expect(strip.usage.canStart()).toBe(true);
    expect(strip.gauge.getAttribute('data-usage-phase')).toBe('stopped');
  });

  test('"usage://exhausted" is shown as exhausted whatever phase it carries', async () => {
    const strip = await mountStrip();
    stub.emit('usage://exhausted', usage('active', 12));
    expect(strip.usage.usage?.phase).toBe('exhausted');
    expect(strip.gauge.getAttribute('data-usage-phase')).toBe('exhausted');
    expect(strip.gauge.getAttribute('aria-label')).toBe('No usage available');
    expect(strip.button().disabled).toBe(true);
  });

  test('a snapshot copies its remaining seconds into the entitlement and lifts a block', async () => {
    const strip = await mountStrip({ entitlements: [{ ...ENTITLEMENT, periodEnd: 'soon' }] });
    stub.reply('get_usage_state', 'hold');
    strip.usage.blockSource({ type: 'account', id: 'authenticated-account' }, 'conflict');
    expect(strip.usage.canStart()).toBe(false);
    expect(strip.gauge.getAttribute('data-usage-phase')).toBe('stopped');
    expect(strip.gauge.getAttribute('aria-label')).toBe('Usage ready');
    stub.emit('usage://state', usage('stopped', 42));
    expect(strip.usage.entitlement).toMatchObject({ remainingSeconds: 42, periodEnd: 'soon' });
    expect(strip.usage.canStart()).toBe(true);
    // A snapshot without remaining seconds leaves the entitlement's.
    stub.emit('usage://state', usage('active'));
    expect(strip.usage.entitlement?.remainingSeconds).toBe(42);
    expect(strip.detail.textContent).toBe('0:42 remaining. Period ends soon.');
  });

  test('every render reports a change, so the strip follows the start rule', async () => {
    const strip = await mountStrip();
    strip.changed.mockClear();
    stub.emit('usage://state', usage('active', 10));
    expect(strip.changed).toHaveBeenCalledTimes(1);
    expect(strip.button().disabled).toBe(true);
    stub.emit('usage://state', usage('stopped', 10));
    expect(strip.changed).toHaveBeenCalledTimes(2);
    expect(strip.button().disabled).toBe(false);
    await strip.usage.refresh();
    expect(strip.changed).toHaveBeenCalledTimes(3);
  });

  test('signing out forgets usage and blocks; signing in fetches again; the same flag twice does nothing', async () => {
    const strip = await mountStrip();
    strip.setSignedIn(false);
    expect(strip.usage.usage).toBeUndefined();
    expect(strip.usage.entitlement).toBeUndefined();
    expect(strip.usage.selectedSource()).toBeUndefined();
    expect(strip.gauge.getAttribute('data-usage-phase')).toBe('unavailable');
    strip.setSignedIn(false);
    strip.setSignedIn(true);
    strip.setSignedIn(true);
    await flush();
    expect(commands()).toEqual(['get_usage_state', 'get_entitlements']);
    expect(strip.usage.selectedSource()).toEqual({ type: 'account', id: 'authenticated-account' });
    expect(strip.usage.canStart()).toBe(true);
  });

  test('after destroy the gauge stays reset and late replies and events change nothing', async () => {
    const strip = await mountStrip();
    stub.reply('get_usage_state', 'hold');
    void strip.usage.refresh();
    strip.usage.destroy();
    settleHeld('get_usage_state', { value: usage('active', 10) });
    stub.emit('usage://state', usage('active', 10));
    await flush();
    expect(strip.gauge.getAttribute('data-usage-phase')).toBe('unavailable');
    expect(strip.detail.textContent).toBe('');
    expect(strip.usage.canStart()).toBe(false);
  });
});
