import { describe, expect, it, vi } from 'vitest';
import { DRAG_EVENTS, WEBVIEW_SIZE_COMMAND, create_drop_registry } from '../../src/drop_zones.js';

// A stand-in for the shell's events: subscriptions can be held back, failed
// or ended, and the four drag events can be fired by hand.
function shell({ webviewWidth = 420, innerWidth = 420, devicePixelRatio = 1 } = {}) {
  const s = {
    handlers: new Map(),
    listens: 0,
    ended: 0,
    hold: null,
    fail: false,
    size: { width: webviewWidth, height: 760 },
    win: { innerWidth, devicePixelRatio },
  };
  s.listen = vi.fn(async (name, handler) => {
    s.listens += 1;
    if (s.hold) await s.hold;
    if (s.fail) throw new Error('no events');
    s.handlers.set(name, handler);
    return () => {
      s.ended += 1;
      s.handlers.delete(name);
    };
  });
  s.invoke = vi.fn(async (cmd) => {
    if (cmd !== WEBVIEW_SIZE_COMMAND) throw new Error(cmd);
    if (s.size instanceof Error) throw s.size;
    return s.size;
  });
  s.fire = async (kind, payload) => {
    await s.handlers.get(DRAG_EVENTS[kind])?.({ event: DRAG_EVENTS[kind], payload });
  };
  s.registry = () => create_drop_registry({ listen: s.listen, invoke: s.invoke, win: s.win });
  return s;
}

const flush = () => new Promise((r) => setTimeout(r, 0));

function zone(id, rect, { modal = false } = {}) {
  const z = {
    id,
    modal,
    hovers: [],
    drops: [],
    element: () => ({
      getBoundingClientRect: () => ({ width: rect[2], height: rect[3], left: rect[0], top: rect[1] }),
    }),
  };
  z.onHover = (on) => z.hovers.push(on);
  z.onDrop = (paths) => z.drops.push(paths);
  return z;
}

describe('drop-zone registry', () => {
  it('holds one subscription while zones exist and ends it with the last one', async () => {
    const s = shell();
    const reg = s.registry();
    const a = zone('a', [0, 0, 10, 10]);
    const offA = reg.register(a);
    const offB = reg.register(zone('b', [0, 0, 10, 10]));
    await flush();
    expect(s.listens).toBe(4);
    expect(reg.inspect().subscribed).toBe(true);
    offA();
    expect(a.hovers).toEqual([false]);
    expect(s.ended).toBe(0);
    offB();
    expect(s.ended).toBe(4);
    expect(reg.inspect()).toMatchObject({ zones: [], subscribed: false });
    // A new registration subscribes afresh.
    reg.register(zone('c', [0, 0, 10, 10]));
    await flush();
    expect(s.listens).toBe(8);
  });

  it('ends a subscription that arrives after the list emptied, and retries a failed one', async () => {
    const s = shell();
    let release;
    s.hold = new Promise((r) => {
      release = r;
    });
    const reg = s.registry();
    const off = reg.register(zone('a', [0, 0, 10, 10]));
    off();
    release();
    await flush();
    expect(s.ended).toBe(4);
    expect(reg.inspect().subscribed).toBe(false);

    const t = shell();
    t.fail = true;
    const reg2 = t.registry();
    reg2.register(zone('a', [0, 0, 10, 10]));
    await flush();
    expect(reg2.inspect()).toMatchObject({ subscribed: false, subscribing: false });
    t.fail = false;
    reg2.register(zone('b', [0, 0, 10, 10]));
    await flush();
    expect(reg2.inspect().subscribed).toBe(true);
  });

  it('hits modal zones first, the newest first, edges included, in CSS pixels', async () => {
    const cases = [
      // [name, zones to register, webview width, point (physical), zone hit]
      ['newest of two overlapping', ['a', 'b'], 420, [60, 60], 'b'],
      ['older where the newer is not', ['a', 'b'], 420, [10, 10], 'a'],
      ['right and bottom edge', ['a', 'b'], 420, [150, 150], 'b'],
      ['left and top edge', ['a'], 420, [0, 0], 'a'],
      ['outside every zone', ['a', 'b'], 420, [151, 10], null],
      ['ratio 2 halves the point', ['a', 'b'], 840, [120, 120], 'b'],
      ['ratio 2 puts a far point outside', ['a', 'b'], 840, [302, 10], null],
      ['a modal zone hides the others', ['m', 'a', 'b'], 420, [60, 60], null],
      ['inside the modal zone', ['m', 'a', 'b'], 420, [250, 250], 'm'],
      ['a zone without size is never hit', ['flat', 'a'], 420, [5, 5], 'a'],
    ];
    const rects = {
      a: [0, 0, 100, 100],
      b: [50, 50, 100, 100],
      m: [200, 200, 100, 100],
      flat: [0, 0, 0, 50],
    };
    for (const [name, ids, width, [x, y], expected] of cases) {
      const s = shell({ webviewWidth: width });
      const reg = s.registry();
      const zones = ids.map((id) => zone(id, rects[id], { modal: id === 'm' }));
      zones.forEach((z) => reg.register(z));
      await flush();
      await s.fire('enter', { paths: [], position: { x, y } });
      const lit = zones.filter((z) => z.hovers.at(-1) === true).map((z) => z.id);
      expect(lit, name).toEqual(expected ? [expected] : []);
      await s.fire('drop', { paths: ['/tmp/x'], position: { x, y } });
      const reached = zones.filter((z) => z.drops.length > 0).map((z) => z.id);
      expect(reached, name).toEqual(expected ? [expected] : []);
      expect(
        zones.every((z) => z.hovers.at(-1) === false),
        name,
      ).toBe(true);
    }
  });

  it('measures on enter and drop only, falls back to the device ratio, clears on leave', async () => {
    const s = shell({ webviewWidth: 840, devicePixelRatio: 3 });
    const reg = s.registry();
    const a = zone('a', [0, 0, 100, 100]);
    reg.register(a);
    await flush();
    await s.fire('enter', { paths: [], position: { x: 190, y: 10 } });
    expect(a.hovers.at(-1)).toBe(true);
    // Over keeps the ratio of the enter, even if the size changed since.
    s.size = { width: 420, height: 760 };
    await s.fire('over', { position: { x: 202, y: 10 } });
    expect(a.hovers.at(-1)).toBe(false);
    expect(s.invoke).toHaveBeenCalledTimes(1);
    await s.fire('leave', null);
    expect(a.hovers.at(-1)).toBe(false);
    // Without a readable size the device pixel ratio counts: 290 / 3 is inside.
    s.size = new Error('no size');
    await s.fire('enter', { paths: [], position: { x: 290, y: 10 } });
    expect(a.hovers.at(-1)).toBe(true);
    expect(reg.inspect().ratio).toBe(3);
  });

  it("awaits the zone's drop handler and gives it an empty list when the event has none", async () => {
    const s = shell();
    const reg = s.registry();
    const a = zone('a', [0, 0, 100, 100]);
    let finish;
    let finished = false;
    a.onDrop = (paths) => {
      a.drops.push(paths);
      return new Promise((r) => {
        finish = r;
      }).then(() => {
        finished = true;
      });
    };
    reg.register(a);
    await flush();
    let handled = false;
    const drop = s.fire('drop', { position: { x: 5, y: 5 } }).then(() => {
      handled = true;
    });
    await flush();
    expect(a.drops).toEqual([[]]);
    expect(handled).toBe(false);
    finish();
    await drop;
    expect(finished && handled).toBe(true);
  });
});
