// The audio page in Chromium over the shell's bridge script: it registers its
// playback channel, plays what arrives in order, acknowledges each item, and
// stops at once. Sound plays without a gesture, as in the shell's hidden
// window (and with no sound device on the machine).
import { afterAll, beforeAll, describe, expect, test } from 'vitest';
import type { Page } from 'playwright-core';

import {
  bridgeStubScript,
  distDir,
  openPage,
  pageStub,
  saveScreenshot,
  serveFolder,
  useChromium,
  type FolderServer,
  type PageStub,
  type StubCall,
} from '../support/index.js';

// A WAV file of 16-bit mono PCM at 24,000 Hz (what the speech backend makes
// of raw PCM): a 440 Hz tone whose amplitude tells the items apart.
function wav(amplitude: number, seconds = 0.2): number[] {
  const rate = 24_000;
  const samples = Math.round(rate * seconds);
  const data = Buffer.alloc(44 + samples * 2);
  data.write('RIFF', 0);
  data.writeUInt32LE(36 + samples * 2, 4);
  data.write('WAVE', 8);
  data.write('fmt ', 12);
  data.writeUInt32LE(16, 16);
  data.writeUInt16LE(1, 20); // PCM
  data.writeUInt16LE(1, 22); // mono
  data.writeUInt32LE(rate, 24);
  data.writeUInt32LE(rate * 2, 28);
  data.writeUInt16LE(2, 32);
  data.writeUInt16LE(16, 34);
  data.write('data', 36);
  data.writeUInt32LE(samples * 2, 40);
  for (let i = 0; i < samples; i += 1) {
    data.writeInt16LE(Math.round(amplitude * 32767 * Math.sin((2 * Math.PI * 440 * i) / rate)), 44 + i * 2);
  }
  return [...data];
}

// Every started buffer source, with its peak (which item) and the page clock;
// the peaks of the sources stopped and of those that ended.
const RECORD_STARTS = `(() => {
  const starts = [], stopped = [], ended = [];
  Object.defineProperty(window, '__audio', { value: { starts, stopped, ended } });
  const peakOf = (source) => {
    let peak = 0;
    for (const v of source.buffer.getChannelData(0)) peak = Math.max(peak, Math.abs(v));
    return Math.round(peak * 10) / 10;
  };
  const { start, stop } = AudioBufferSourceNode.prototype;
  AudioBufferSourceNode.prototype.start = function (...args) {
    const peak = peakOf(this);
    starts.push({ peak, at: performance.now(), state: this.context.state });
    this.addEventListener('ended', () => ended.push(peak));
    return start.apply(this, args);
  };
  AudioBufferSourceNode.prototype.stop = function (...args) {
    stopped.push(peakOf(this));
    return stop.apply(this, args);
  };
})();`;

interface Start {
  peak: number;
  at: number;
  state: string;
}

interface AudioRecord {
  starts: Start[];
  stopped: number[];
  ended: number[];
}

const audioRecord = (page: Page) => page.evaluate(() => (window as unknown as { __audio: AudioRecord }).__audio);
const starts = async (page: Page) => (await audioRecord(page)).starts;
const acks = (calls: StubCall[]) => calls.filter((c) => c.command === 'audio_playback_completed');

async function waitForAcks(stub: PageStub, count: number): Promise<StubCall[]> {
  return stub.waitForCalls((calls) => (acks(calls).length >= count ? acks(calls) : undefined), `${count} acknowledgements`);
}

describe('audio page', () => {
  const browser = useChromium(['--autoplay-policy=no-user-gesture-required']);
  let server: FolderServer;
  beforeAll(async () => {
    server = await serveFolder(distDir);
  });
  afterAll(() => server.close());

  async function openAudioPage() {
    const opened = await openPage(browser(), server.url('/audio.html'), {
      initScripts: [bridgeStubScript('audio'), RECORD_STARTS],
    });
    const stub = pageStub(opened.page);
    const registration = await stub.waitForCalls(
      (calls) => calls.find((c) => c.command === 'register_audio_player'),
      'register_audio_player',
    );
    const [channel] = await stub.channels();
    return { ...opened, stub, registration, channel: channel! };
  }

  test('registers its channel, then plays items in order and acknowledges each', async () => {
    const { page, stub, registration, channel } = await openAudioPage();
    expect(registration.payload).toEqual({ channel: { __sorvanelChannel: channel } });
    // The page is marked; its diagnostics are refused by the grants and
    // change nothing.
    expect(await page.evaluate(() => document.documentElement.dataset['windowKind'])).toBe('audio');
    expect((await stub.invocations('diagnostic_log')).map((c) => c.refused)).toEqual([
      'Command diagnostic_log not allowed by ACL',
      'Command diagnostic_log not allowed by ACL',
    ]);

    await stub.send(channel, { action: 'play', id: 'tts_a', format: 'wav', bytes: wav(0.2) });
    await stub.send(channel, { action: 'play', id: 'tts_b', format: 'wav', bytes: wav(0.4) });
    await stub.send(channel, { action: 'replay', id: 'tts_c', format: 'wav', bytes: wav(0.6) });
    const done = await waitForAcks(stub, 3);
    expect(done.map((c) => c.payload)).toEqual([
      { id: 'tts_a', error: null },
      { id: 'tts_b', error: null },
      { id: 'tts_c', error: null },
    ]);
    const started = await starts(page);
    expect(started.map((s) => s.peak)).toEqual([0.2, 0.4, 0.6]);
    expect(started.every((s) => s.state === 'running')).toBe(true);
    // Each item started only after the one before it was acknowledged.
    expect(started[1]!.at).toBeGreaterThanOrEqual(done[0]!.at);
    expect(started[2]!.at).toBeGreaterThanOrEqual(done[1]!.at);
    await saveScreenshot(page, 'page-audio-playing');
  });

  test('bytes that do not decode are acknowledged with the decoder message on one line', async () => {
    const { page, stub, channel } = await openAudioPage();
    const junk = Array.from({ length: 64 }, (_, i) => (i * 37) % 256);
    const decoderMessage = await page.evaluate(
      (bytes) =>
        new AudioContext().decodeAudioData(new Uint8Array(bytes).buffer).then(
          () => 'decoded',
          (error: Error) => error.message,
        ),
      junk,
    );
    await stub.send(channel, { action: 'play', id: 'junk', format: 'mp3', bytes: junk });
    await stub.send(channel, { action: 'play', id: 'after', format: 'wav', bytes: wav(0.3) });
    const done = await waitForAcks(stub, 2);
    const expected = decoderMessage.replace(/[\r\n]+/g, ' ').slice(0, 160);
    expect(expected).not.toBe('decoded');
    expect(done.map((c) => c.payload)).toEqual([
      { id: 'junk', error: expected },
      { id: 'after', error: null },
    ]);
    expect(String(done[0]!.payload!['error'])).not.toMatch(/[\r\n]/);
  });

  test('a stop cuts the playing item short without acknowledging it; the next item plays at once', async () => {
    const { page, stub, channel } = await openAudioPage();
    await stub.send(channel, { action: 'play', id: 'long', format: 'wav', bytes: wav(0.8, 3) });
    await stub.send(channel, { action: 'play', id: 'waiting', format: 'wav', bytes: wav(0.5) });
    await page.waitForFunction(() => (window as unknown as { __audio: AudioRecord }).__audio.starts.length === 1);
    await stub.send(channel, { action: 'stop' });
    await stub.send(channel, { action: 'play', id: 'fresh', format: 'wav', bytes: wav(0.1) });
    const done = await waitForAcks(stub, 1);
    expect(done.map((c) => c.payload)).toEqual([{ id: 'fresh', error: null }]);
    const record = await audioRecord(page);
    // The long item was stopped and has ended; the waiting one never started.
    expect(record.stopped).toEqual([0.8]);
    expect(record.ended).toContain(0.8);
    expect(record.starts.map((s) => s.peak)).toEqual([0.8, 0.1]);
    expect(acks(await stub.calls()).map((c) => c.payload!['id'])).toEqual(['fresh']);
  });
});
