import { describe, expect, it, vi } from 'vitest';
import { act } from 'react';
import { ADDRESS, chatState, msg } from './chat_fixtures.js';
import { $, program, render, settle, use_dom } from './dom.jsx';
import { createRoot } from 'react-dom/client';
import { RowHeights, WindowedRows, row_at, row_offsets, rows_in_band } from '../../src/views/windowed_rows.jsx';

vi.mock('../../src/ipc.js', () => import('./ipc_mock.js'));

const { ChatContainer } = await import('../../src/views/chat.jsx');

use_dom({ fake_timers: true });

// The core behind the page: entering marks the dialog read, which is a new
// revision of it, announced as the shell does once the dispatch has run.
function core_with_unread() {
  const dialog = { address: ADDRESS, revision: 4, messages: [msg({ text: 'unread', is_read: false })] };
  program.answers.open_dialog_snapshot = () => structuredClone(dialog);
  let finish;
  const dispatch = vi.fn((action) => {
    if (action.type !== 'MarkDialogRead') return Promise.resolve();
    return new Promise((resolve) => {
      finish = () => {
        dialog.revision += 1;
        dialog.messages = dialog.messages.map((m) => ({ ...m, is_read: true }));
        program.handlers.dialog_changed?.({
          payload: { address: ADDRESS, revision: dialog.revision, terminal: false },
        });
        resolve();
      };
    });
  });
  return { dialog, dispatch, finish: () => act(async () => finish()) };
}

const snapshot_reads = () => program.calls.filter((c) => c.cmd === 'open_dialog_snapshot').length;

describe('entering a dialog', () => {
  it('reads the dialog once: after its marking read, whose revision then loads nothing', async () => {
    const core = core_with_unread();
    await render(<ChatContainer state={chatState()} dispatch={core.dispatch} />);
    await settle();
    expect(core.dispatch).toHaveBeenCalledWith({ type: 'MarkDialogRead', value: { peer_slot_index: 3 } });
    await core.finish();
    await settle();
    expect($('chat_bubble_0').textContent).toContain('unread');
    expect(snapshot_reads()).toBe(1);

    // A later change still loads.
    core.dialog.revision += 1;
    core.dialog.messages = [...core.dialog.messages, msg({ text: 'next' })];
    await act(async () =>
      program.handlers.dialog_changed({
        payload: { address: ADDRESS, revision: core.dialog.revision, terminal: false },
      }),
    );
    await settle();
    expect(snapshot_reads()).toBe(2);
    expect($('chat_bubble_1').textContent).toContain('next');
  });

  it('still loads when marking read fails, and at once without a peer to mark', async () => {
    const cases = [
      { state: chatState(), dispatch: vi.fn(() => Promise.reject(new Error('refused'))) },
      { state: chatState({ dialog_peer_slot: null }), dispatch: vi.fn() },
    ];
    for (const c of cases) {
      program.calls = [];
      program.answers.open_dialog_snapshot = { address: ADDRESS, revision: 1, messages: [msg({ text: 'kept' })] };
      await render(<ChatContainer state={c.state} dispatch={c.dispatch} />);
      await settle();
      expect($('chat_bubble_0').textContent).toContain('kept');
      expect(snapshot_reads()).toBe(1);
    }
  });
});

describe('windowed rows', () => {
  it('places rows by measured heights and the estimate, and finds the band of a viewport', () => {
    const heights = new Map([
      [1, 100],
      [3, 10],
    ]);
    const offsets = row_offsets(5, heights, 40);
    expect([...offsets]).toEqual([0, 40, 140, 180, 190, 230]);
    const cases = [
      // [y, row]
      [0, 0],
      [39.9, 0],
      [40, 1],
      [139, 1],
      [185, 3],
      [10_000, 4],
    ];
    for (const [y, row] of cases) expect(row_at(offsets, y), `y=${y}`).toBe(row);
    expect(rows_in_band(offsets, 50, 150)).toEqual([1, 3]);
    expect(rows_in_band(offsets, -500, 0)).toEqual([0, 1]);
    expect(rows_in_band(offsets, 200, 10_000)).toEqual([4, 5]);
    expect(rows_in_band(row_offsets(0, new Map(), 40), 0, 100)).toEqual([0, 0]);
  });

  it('pinned to the end, follows the content and keeps a scroll up that a redraw overtakes', async () => {
    // A list element whose heights and position the test sets (jsdom lays
    // nothing out); scrolling it sends no event, as before the browser's
    // next frame.
    const list = document.createElement('div');
    document.body.appendChild(list);
    const box = { top: 0, height: 10_000 };
    Object.defineProperty(list, 'scrollTop', { get: () => box.top, set: (v) => (box.top = v) });
    Object.defineProperty(list, 'scrollHeight', { get: () => box.height });
    Object.defineProperty(list, 'clientHeight', { get: () => 500 });
    const handle = { current: null };
    const root = createRoot(list);
    const draw = () =>
      act(async () =>
        root.render(
          <WindowedRows count={200} listRef={{ current: list }} handleRef={handle} renderRow={(i) => <p>{i}</p>} />,
        ),
      );
    await draw();
    await act(async () => handle.current.pinEnd());
    expect(box.top).toBe(9_500);
    const cases = [
      // [what, scroll height, position before the redraw, position after]
      ['the content grows', 11_000, 9_500, 10_500],
      ['the content shrinks and the position with it', 10_800, 10_300, 10_300],
      ['the reader scrolls up', 10_800, 9_800, 9_800],
    ];
    for (const [what, height, before, after] of cases) {
      box.height = height;
      box.top = before;
      await draw();
      expect(box.top, what).toBe(after);
    }
    await act(async () => root.unmount());
    list.remove();
  });

  it('a jump stays where it was sent when rows are measured before its scroll event', async () => {
    // The list lays itself out as a browser would: rows of 60 px, but those
    // of the band the reader was reading take their height only after the
    // jump (a picture that loads), so the observer measures them for the
    // first time and redraws before the jump's scroll event has come. The
    // list has 8 px of padding above and below its rows; all rows being
    // alike, a row's top is 8 px plus its index times 60 px.
    const PAD = 8;
    const late = [2_400, 2_700];
    const unmeasured = (i) => i >= late[0] && i < late[1];
    let grown = false;
    const row_height = (i) => (unmeasured(i) && !grown ? 0 : 60);
    let observed = null;
    const saved = globalThis.ResizeObserver;
    globalThis.ResizeObserver = class {
      constructor(cb) {
        observed = cb;
      }
      observe() {}
      unobserve() {}
      disconnect() {}
    };
    const list = document.createElement('div');
    document.body.appendChild(list);
    const content = () =>
      [...(list.firstChild?.children ?? [])].reduce(
        (sum, el) =>
          sum + (el.dataset.row !== undefined ? row_height(Number(el.dataset.row)) : parseFloat(el.style.height) || 0),
        2 * PAD,
      );
    const box = { top: 0 };
    Object.defineProperty(list, 'scrollTop', {
      get: () => box.top,
      set: (v) => (box.top = Math.max(0, Math.min(v, content() - 500))),
    });
    Object.defineProperty(list, 'scrollHeight', { get: content });
    Object.defineProperty(list, 'clientHeight', { get: () => 500 });
    const rect = vi.spyOn(HTMLElement.prototype, 'getBoundingClientRect').mockImplementation(function () {
      if (this.dataset.row !== undefined) return { top: 0, height: row_height(Number(this.dataset.row)) };
      if (this === list.firstChild) return { top: PAD - box.top, height: content() - 2 * PAD };
      return { top: 0, height: 0 };
    });
    const root = createRoot(list);
    const handle = { current: null };
    const drawn = () => [...list.querySelectorAll('[data-row]')];
    const cases = [
      // [what, where the jump puts the list]
      ['Home', () => 0],
      ['a drag of the thumb', () => 40_000],
      ['End', () => content() - 500],
    ];
    for (const [what, target] of cases) {
      grown = false;
      await act(async () =>
        root.render(
          <WindowedRows
            key={what}
            count={5_000}
            listRef={{ current: list }}
            handleRef={handle}
            renderRow={(i) => <p>{i}</p>}
          />,
        ),
      );
      box.top = PAD + 2_500 * 60;
      await act(async () => handle.current.sync());
      expect(
        drawn().some((el) => unmeasured(Number(el.dataset.row))),
        what,
      ).toBe(true);
      const to = target();
      box.top = to;
      grown = true;
      await act(async () => observed(drawn().map((el) => ({ target: el }))));
      expect(box.top, `${what}: after the redraw`).toBe(to);
      await act(async () => handle.current.sync());
      expect(box.top, `${what}: after its scroll event`).toBe(to);
      const row = Math.floor(Math.max(0, to - PAD) / 60);
      expect(
        drawn().some((el) => Number(el.dataset.row) === row),
        `${what}: row ${row} drawn`,
      ).toBe(true);
    }
    await act(async () => root.unmount());
    rect.mockRestore();
    globalThis.ResizeObserver = saved;
    list.remove();
  });

  it('keeps the measured heights in trees that place rows as the plain offsets do', () => {
    // Each step changes the heights, then every top, the row at positions on
    // and between the tops, and bands are compared with the plain walk.
    const tree = new RowHeights();
    const plain = new Map();
    const steps = [
      ['resize', 37],
      [
        'set',
        [
          [0, 12],
          [5, 80],
          [36, 3.5],
        ],
      ],
      [
        'set',
        [
          [5, 20],
          [17, 44.25],
        ],
      ],
      ['resize', 11], // rows 17 and 36 go
      ['resize', 64], // ...and come back unmeasured
      [
        'set',
        [
          [63, 7],
          [40, 300],
          [1, 0.5],
        ],
      ],
      ['clear'],
      ['set', [[2, 9]]],
      ['resize', 1],
      ['resize', 0],
    ];
    let count = 0;
    for (const [op, arg] of steps) {
      if (op === 'resize') {
        count = arg;
        tree.resize(count);
        for (const i of [...plain.keys()]) if (i >= count) plain.delete(i);
      } else if (op === 'clear') {
        tree.clear();
        plain.clear();
      } else {
        for (const [i, h] of arg) {
          tree.set(i, h);
          plain.set(i, h);
        }
      }
      const label = `${op} ${JSON.stringify(arg)}`;
      const mean = plain.size ? [...plain.values()].reduce((a, b) => a + b, 0) / plain.size : 48;
      const est = tree.estimate();
      expect(est, label).toBeCloseTo(mean, 9);
      const offsets = row_offsets(count, plain, est);
      for (let i = 0; i <= count; i += 1)
        expect(tree.offset(i, est), `${label} top of ${i}`).toBeCloseTo(offsets[i], 9);
      for (let i = 0; i < count; i += 1) {
        expect(tree.get(i), `${label} height of ${i}`).toBe(plain.get(i));
        // Inside each row: at its very top the two sums may round apart.
        for (const y of [offsets[i] + 0.01, (offsets[i] + offsets[i + 1]) / 2, offsets[i + 1] - 0.01]) {
          expect(tree.row_at(y, est), `${label} y=${y}`).toBe(row_at(offsets, y));
        }
      }
      for (const [top, bottom] of [
        [-100, 0],
        [30, 400],
        [offsets[count] - 1, 1e6],
      ]) {
        expect(tree.band(top, bottom, est), `${label} band ${top}..${bottom}`).toEqual(
          rows_in_band(offsets, top, bottom),
        );
      }
    }
  });
});
