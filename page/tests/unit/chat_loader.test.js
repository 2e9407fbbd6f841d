import { describe, expect, it } from 'vitest';
import { create_chat_loader, same_address } from '../../src/views/chat_loader.js';

const A = { group_id: 'g', peer_lo: '1', peer_hi: '2' };
const B = { group_id: 'g', peer_lo: '1', peer_hi: '3' };
const snap = (revision, texts = [], address = A) => ({ address, revision, messages: texts.map((text) => ({ text })) });

// A program whose snapshot answers are released by hand, one per call.
function harness() {
  const waiting = [];
  const shown = [];
  let handler = null;
  let unlistened = 0;
  const loader = create_chat_loader({
    invoke: () => new Promise((resolve, reject) => waiting.push({ resolve, reject })),
    listen: async (_event, h) => {
      handler = h;
      return () => {
        unlistened += 1;
      };
    },
    onMessages: (list) => shown.push(list.map((m) => m.text)),
  });
  const flush = () => new Promise((r) => setTimeout(r, 0));
  return {
    loader,
    shown,
    waiting,
    emit: (e) => handler({ event: 'dialog_changed', payload: e }),
    flush,
    answer: async (value) => {
      waiting.shift().resolve(value);
      await flush();
    },
    unlistened: () => unlistened,
  };
}

describe('chat loader', () => {
  it('compares all three address texts', () => {
    expect(same_address(A, { ...A })).toBe(true);
    for (const key of ['group_id', 'peer_lo', 'peer_hi']) expect(same_address(A, { ...A, [key]: 'x' })).toBe(false);
  });

  it('replays held events with one load at the highest revision and drops an older answer', async () => {
    const h = harness();
    const started = h.loader.start();
    await h.flush();
    for (const revision of [5, 7, 6]) h.emit({ address: A, revision, terminal: false });
    await h.answer(snap(4, ['a']));
    expect(h.shown).toEqual([['a']]);
    expect(h.waiting).toHaveLength(1);
    await h.answer(snap(6, ['stale']));
    await started;
    expect(h.shown).toEqual([['a']]);
  });

  it('ignores equal revisions and other dialogs; a terminal event empties and ends', async () => {
    const h = harness();
    h.loader.start();
    await h.flush();
    await h.answer(snap(3, ['a']));
    h.emit({ address: A, revision: 3, terminal: false });
    h.emit({ address: B, revision: 9, terminal: false });
    expect(h.waiting).toHaveLength(0);
    h.emit({ address: A, revision: 4, terminal: false });
    expect(h.waiting).toHaveLength(1);
    h.emit({ address: A, revision: 5, terminal: true });
    expect(h.shown.at(-1)).toEqual([]);
    await h.answer(snap(4, ['late']));
    expect(h.shown.at(-1)).toEqual([]);
    h.emit({ address: A, revision: 8, terminal: false });
    h.loader.on_visible();
    expect(h.waiting).toHaveLength(0);
  });

  it('a null first answer gives an empty list and later events load nothing', async () => {
    const h = harness();
    h.loader.start();
    await h.flush();
    await h.answer(null);
    expect(h.shown).toEqual([[]]);
    h.emit({ address: A, revision: 2, terminal: false });
    expect(h.waiting).toHaveLength(0);
    // The return of the window to view still loads.
    h.loader.on_visible();
    await h.answer(snap(1, ['x']));
    expect(h.shown.at(-1)).toEqual(['x']);
  });

  it('an empty revision 0 dialog loads on the next event; only the latest load applies', async () => {
    const h = harness();
    h.loader.start();
    await h.flush();
    await h.answer(snap(0, []));
    expect(h.shown).toEqual([[]]);
    h.emit({ address: A, revision: 1, terminal: false });
    h.emit({ address: A, revision: 2, terminal: false });
    expect(h.waiting).toHaveLength(2);
    const first = h.waiting.shift();
    await h.answer(snap(2, ['b', 'c']));
    first.resolve(snap(1, ['b']));
    await h.flush();
    expect(h.shown.at(-1)).toEqual(['b', 'c']);
  });

  it('visibility reloads with the known revision as minimum; removal ends the subscription', async () => {
    const h = harness();
    h.loader.start();
    await h.flush();
    await h.answer(snap(4, ['a']));
    h.loader.on_visible();
    await h.answer(snap(3, ['old']));
    expect(h.shown.at(-1)).toEqual(['a']);
    h.loader.on_visible();
    h.loader.stop();
    await h.answer(snap(5, ['gone']));
    expect(h.shown.at(-1)).toEqual(['a']);
    expect(h.unlistened()).toBe(1);
  });
});
