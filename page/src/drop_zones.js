import { useEffect, useRef, useState } from 'react';
import { invoke as ipcInvoke, listen as ipcListen } from './ipc.js';

// The page's one registry of drop targets. The shell reports drags over the
// whole webview with positions in its physical pixels; the registry finds the
// zone under the pointer and tells each zone about it.

export const DRAG_EVENTS = {
  enter: 'talvir://drag-enter',
  over: 'talvir://drag-over',
  drop: 'talvir://drag-drop',
  leave: 'talvir://drag-leave',
};
export const WEBVIEW_SIZE_COMMAND = 'plugin:webview|webview_size';

function fallback_ratio(win) {
  const r = Number(win?.devicePixelRatio);
  return Number.isFinite(r) && r > 0 ? r : 1;
}

function contains(rect, x, y) {
  return (
    rect &&
    rect.width > 0 &&
    rect.height > 0 &&
    x >= rect.left &&
    x <= rect.left + rect.width &&
    y >= rect.top &&
    y <= rect.top + rect.height
  );
}

export function create_drop_registry({
  listen = ipcListen,
  invoke = ipcInvoke,
  win = typeof window !== 'undefined' ? window : undefined,
} = {}) {
  const zones = [];
  let handle = null;
  let subscribing = false;
  let ratio = fallback_ratio(win);
  // Every event takes a number, so that a hover worked out after an await
  // does not overwrite what a later event (a leave) already decided.
  let eventSeq = 0;

  const hover = (zone, on) => {
    try {
      zone.onHover?.(on);
    } catch (e) {
      console.error('[drop] hover handler failed', zone.id, e);
    }
  };

  async function measure() {
    try {
      const size = await invoke(WEBVIEW_SIZE_COMMAND);
      const physical = Number(size?.width);
      const css = Number(win?.innerWidth);
      if (physical > 0 && css > 0) {
        ratio = physical / css;
        return;
      }
    } catch {
      // Falls back to the device pixel ratio below.
    }
    ratio = fallback_ratio(win);
  }

  function zone_at(position) {
    const x = Number(position?.x) / ratio;
    const y = Number(position?.y) / ratio;
    if (!Number.isFinite(x) || !Number.isFinite(y)) return null;
    const modal = zones.filter((z) => z.modal);
    const candidates = modal.length > 0 ? modal : zones;
    for (let i = candidates.length - 1; i >= 0; i -= 1) {
      const el = typeof candidates[i].element === 'function' ? candidates[i].element() : null;
      const rect = el && typeof el.getBoundingClientRect === 'function' ? el.getBoundingClientRect() : null;
      if (contains(rect, x, y)) return candidates[i];
    }
    return null;
  }

  function mark(hit) {
    for (const z of [...zones]) hover(z, z === hit);
  }

  async function on_enter(payload) {
    const mine = ++eventSeq;
    await measure();
    if (mine !== eventSeq) return;
    mark(zone_at(payload?.position));
  }

  function on_over(payload) {
    eventSeq += 1;
    mark(zone_at(payload?.position));
  }

  async function on_drop(payload) {
    eventSeq += 1;
    await measure();
    const hit = zone_at(payload?.position);
    mark(hit);
    for (const z of [...zones]) hover(z, false);
    if (!hit) return;
    const paths = Array.isArray(payload?.paths) ? payload.paths : [];
    try {
      await hit.onDrop?.(paths);
    } catch (e) {
      console.error('[drop] drop handler failed', hit.id, e);
    }
  }

  function on_leave() {
    eventSeq += 1;
    for (const z of [...zones]) hover(z, false);
  }

  async function subscribe() {
    const handlers = [
      [DRAG_EVENTS.enter, (e) => on_enter(e?.payload)],
      [DRAG_EVENTS.over, (e) => on_over(e?.payload)],
      [DRAG_EVENTS.drop, (e) => on_drop(e?.payload)],
      [DRAG_EVENTS.leave, () => on_leave()],
    ];
    const results = await Promise.allSettled(handlers.map(([name, fn]) => listen(name, fn)));
    const stops = results.filter((r) => r.status === 'fulfilled' && typeof r.value === 'function').map((r) => r.value);
    const end = () => stops.forEach((s) => s());
    if (stops.length !== handlers.length) {
      end();
      throw new Error('drag events unavailable');
    }
    return end;
  }

  function start() {
    subscribing = true;
    subscribe().then(
      (end) => {
        subscribing = false;
        if (zones.length === 0) end();
        else handle = end;
      },
      () => {
        subscribing = false;
      },
    );
  }

  function register(zone) {
    zones.push(zone);
    if (!handle && !subscribing) start();
    let done = false;
    return () => {
      if (done) return;
      done = true;
      const i = zones.indexOf(zone);
      if (i >= 0) zones.splice(i, 1);
      hover(zone, false);
      if (zones.length === 0 && handle) {
        const end = handle;
        handle = null;
        end();
      }
    };
  }

  return {
    register,
    // For tests: what the registry holds.
    inspect: () => ({ zones: zones.map((z) => z.id), subscribed: handle !== null, subscribing, ratio }),
  };
}

const registry = create_drop_registry();

export function register_drop_zone(zone) {
  return registry.register(zone);
}

// A zone for as long as the component is mounted: the element comes from ref,
// a drop goes to the onDrop of the latest render, and the pointer being over
// the zone comes back as state.
export function use_drop_zone({ id, modal, ref, onDrop }) {
  const [hover, setHover] = useState(false);
  const dropRef = useRef(onDrop);
  dropRef.current = onDrop;
  useEffect(
    () =>
      register_drop_zone({
        id,
        modal,
        element: () => ref.current,
        onHover: setHover,
        onDrop: (paths) => dropRef.current(paths),
      }),
    // One registration for the component's life.
    // eslint-disable-next-line react-hooks/exhaustive-deps
    [],
  );
  return hover;
}
