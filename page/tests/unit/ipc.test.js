import { afterEach, beforeAll, describe, expect, it, vi } from 'vitest';

let ipc;
const posted = [];
let reply = null;

beforeAll(async () => {
  // The replies of the shell's start-up calls: answered, refused, lost.
  const lost = Promise.reject(new Error('handler gone'));
  lost.catch(() => {});
  window.__TALVIR_IPC__ = {
    token: 'load-token-1',
    early: {
      app_state: Promise.resolve(JSON.stringify({ ok: true, value: { screen: 'Main' } })),
      i18n_dictionary: Promise.resolve({ ok: false, error: 'reentry_locked' }),
      i18n_current_locale: lost,
      not_a_reply: 'en',
    },
  };
  window.webkit = {
    messageHandlers: {
      talvir: {
        postMessage: async (message) => {
          posted.push(message);
          return typeof reply === 'function' ? reply(message) : reply;
        },
      },
    },
  };
  ipc = await import('../../src/ipc.js');
});

afterEach(() => {
  posted.length = 0;
  vi.unstubAllGlobals();
});

describe('invoke', () => {
  it('tags calls with the load token and takes it out of the global', async () => {
    reply = { ok: true, value: { locked: false } };
    await expect(ipc.invoke('reentry_gate_state')).resolves.toEqual({ locked: false });
    expect(posted[0]).toEqual({ token: 'load-token-1', cmd: 'reentry_gate_state', args: {} });
    expect(window.__TALVIR_IPC__.token).toBeUndefined();
  });

  it('hands over each start-up reply once, opened as invoke opens it, and takes them out of the global', async () => {
    expect(window.__TALVIR_IPC__.early).toBeUndefined();
    await expect(ipc.take_early_answer('app_state')).resolves.toEqual({ screen: 'Main' });
    expect(ipc.take_early_answer('app_state')).toBeNull();
    await expect(ipc.take_early_answer('i18n_dictionary')).rejects.toBe('reentry_locked');
    await expect(ipc.take_early_answer('i18n_current_locale')).rejects.toBe('handler gone');
    expect(ipc.take_early_answer('not_a_reply')).toBeNull();
    expect(ipc.take_early_answer('dispatch')).toBeNull();
    expect(posted).toEqual([]);
  });

  it.each([
    ['a JSON string error', { ok: false, error: 'reentry_locked' }, 'reentry_locked'],
    ['an object error', { ok: false, error: { phase: 'failed', code: 7 } }, { phase: 'failed', code: 7 }],
    ['an envelope as text', JSON.stringify({ ok: false, error: 'unavailable' }), 'unavailable'],
    ['a malformed reply', 'not json', 'malformed reply'],
  ])('rejects with %s', async (_name, answer, expected) => {
    reply = answer;
    await expect(ipc.invoke('app_state')).rejects.toEqual(expected);
  });

  it('answers null for a missing value and keeps falsy values', async () => {
    reply = { ok: true };
    await expect(ipc.invoke('dispatch', { action: { type: 'ToggleMenu' } })).resolves.toBeNull();
    reply = { ok: true, value: false };
    await expect(ipc.invoke('update_apply')).resolves.toBe(false);
  });

  it('fetches byte answers from the app scheme', async () => {
    const fetchMock = vi.fn(async () => new Response(new Uint8Array([1, 2, 255])));
    vi.stubGlobal('fetch', fetchMock);
    reply = { ok: true, bytes: 'ipc-bytes/17' };
    const bytes = await ipc.invoke('avatar_bytes_of_active_slot', { slotIndex: 1, revision: 2 });
    expect(Array.from(bytes)).toEqual([1, 2, 255]);
    expect(fetchMock.mock.calls[0][0]).toBe('ipc-bytes/17');
    reply = { ok: true, bytes: '' };
    const empty = await ipc.invoke('own_avatar');
    expect(empty.byteLength).toBe(0);
    expect(fetchMock).toHaveBeenCalledTimes(1);
  });

  it('drops undefined members and writes channels as references', async () => {
    reply = { ok: true, value: null };
    const frames = new ipc.Channel(() => {});
    await ipc.invoke('camera_start', { frames, events: undefined });
    expect(posted[0].args).toEqual({ frames: { $channel: frames.id } });
  });
});

describe('events and channels', () => {
  it('delivers events until unsubscribed', async () => {
    const seen = [];
    const stop = await ipc.listen('dialog_changed', (e) => seen.push(e.payload.revision));
    window.__talvir_ipc.emit('dialog_changed', { revision: 1 });
    stop();
    window.__talvir_ipc.emit('dialog_changed', { revision: 2 });
    expect(seen).toEqual([1]);
  });

  it('hands channel messages over in sequence order', () => {
    const seen = [];
    const ch = new ipc.Channel((m) => seen.push(m));
    window.__talvir_ipc.channel_message(ch.id, 1, 'b');
    expect(seen).toEqual([]);
    window.__talvir_ipc.channel_message(ch.id, 0, 'a');
    window.__talvir_ipc.channel_message(ch.id, 2, 'c');
    window.__talvir_ipc.channel_message(ch.id, 1, 'dup');
    expect(seen).toEqual(['a', 'b', 'c']);
    window.__talvir_ipc.channel_end(ch.id);
    window.__talvir_ipc.channel_message(ch.id, 3, 'late');
    expect(seen).toEqual(['a', 'b', 'c']);
  });
});
