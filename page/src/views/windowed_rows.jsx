import { useCallback, useImperativeHandle, useLayoutEffect, useRef, useState } from 'react';
import { flushSync } from 'react-dom';

// A long dialog draws only the rows near the viewport: the rest is two
// spacers whose heights come from the rows measured so far (and an estimate
// for the others), so the scroll height and position stay as if every row
// were drawn.
export const ROW_ESTIMATE_PX = 48;
// Drawn beyond each edge of the viewport, so that a scroll step of a frame
// lands on rows that are already laid out.
export const OVERSCAN_PX = 800;

// Tops of the rows and, last, the total height.
export function row_offsets(count, heights, estimate) {
  const offsets = new Float64Array(count + 1);
  for (let i = 0; i < count; i += 1) {
    const h = heights.get(i);
    offsets[i + 1] = offsets[i] + (h === undefined ? estimate : h);
  }
  return offsets;
}

// The row whose box holds the position y (the last row for y past the end).
export function row_at(offsets, y) {
  const count = offsets.length - 1;
  if (count <= 0) return 0;
  let lo = 0;
  let hi = count - 1;
  while (lo < hi) {
    const mid = (lo + hi + 1) >> 1;
    if (offsets[mid] <= y) lo = mid;
    else hi = mid - 1;
  }
  return lo;
}

// Rows [start, end) that meet the band from top to bottom.
export function rows_in_band(offsets, top, bottom) {
  const count = offsets.length - 1;
  if (count <= 0) return [0, 0];
  const start = row_at(offsets, Math.max(0, top));
  let end = row_at(offsets, Math.max(0, bottom)) + 1;
  if (end > count) end = count;
  return [start, Math.max(start, end)];
}

// The heights measured so far, in two Fenwick trees (the sum of the measured
// heights and their number, each over a prefix of the rows), so that a row's
// top, the total and the row at a position cost O(log n) whatever the estimate
// for the rows not yet measured: a render of a long dialog no longer walks
// every row.
export class RowHeights {
  constructor() {
    this.count = 0;
    this.heights = new Float64Array(0); // NaN: not measured
    this.sums = new Float64Array(1);
    this.counts = new Int32Array(1);
    this.total = 0; // of the measured heights
    this.measured = 0;
  }

  // Keeps the heights of rows below `count`, forgets the rest.
  resize(count) {
    if (count === this.count) return;
    const heights = new Float64Array(count).fill(NaN);
    heights.set(this.heights.subarray(0, Math.min(count, this.count)));
    this.count = count;
    this.heights = heights;
    this.sums = new Float64Array(count + 1);
    this.counts = new Int32Array(count + 1);
    this.total = 0;
    this.measured = 0;
    for (let i = 0; i < count; i += 1) {
      const h = heights[i];
      if (Number.isNaN(h)) continue;
      this.sums[i + 1] += h;
      this.counts[i + 1] += 1;
      this.total += h;
      this.measured += 1;
    }
    for (let i = 1; i <= count; i += 1) {
      const up = i + (i & -i);
      if (up <= count) {
        this.sums[up] += this.sums[i];
        this.counts[up] += this.counts[i];
      }
    }
  }

  clear() {
    this.heights.fill(NaN);
    this.sums.fill(0);
    this.counts.fill(0);
    this.total = 0;
    this.measured = 0;
  }

  get(i) {
    const h = this.heights[i];
    return Number.isNaN(h) ? undefined : h;
  }

  set(i, h) {
    if (i < 0 || i >= this.count) return;
    const was = this.heights[i];
    const known = !Number.isNaN(was);
    const dh = known ? h - was : h;
    const dc = known ? 0 : 1;
    this.heights[i] = h;
    this.total += dh;
    this.measured += dc;
    for (let k = i + 1; k <= this.count; k += k & -k) {
      this.sums[k] += dh;
      this.counts[k] += dc;
    }
  }

  // The mean of the measured rows stands in for the others.
  estimate() {
    return this.measured > 0 ? this.total / this.measured : ROW_ESTIMATE_PX;
  }

  // The top of row i (i = count: the total height).
  offset(i, estimate) {
    let sum = 0;
    let known = 0;
    for (let k = Math.min(i, this.count); k > 0; k -= k & -k) {
      sum += this.sums[k];
      known += this.counts[k];
    }
    return sum + (i - known) * estimate;
  }

  // As row_at: the last row whose top is at or above y.
  row_at(y, estimate) {
    if (this.count <= 0) return 0;
    let pos = 0;
    let acc = 0;
    let step = 1;
    while (step * 2 <= this.count) step *= 2;
    for (; step > 0; step >>= 1) {
      const next = pos + step;
      if (next > this.count) continue;
      const block = this.sums[next] + (step - this.counts[next]) * estimate;
      if (acc + block <= y) {
        pos = next;
        acc += block;
      }
    }
    return Math.min(pos, this.count - 1);
  }

  // As rows_in_band.
  band(top, bottom, estimate) {
    if (this.count <= 0) return [0, 0];
    const start = this.row_at(Math.max(0, top), estimate);
    const end = Math.min(this.count, this.row_at(Math.max(0, bottom), estimate) + 1);
    return [start, Math.max(start, end)];
  }
}

function viewport_height(list) {
  const h = list?.clientHeight ?? 0;
  // Before the first layout (and where nothing is laid out) the window's
  // height stands in.
  return h > 0 ? h : typeof window !== 'undefined' ? window.innerHeight || 0 : 0;
}

// `listRef` is the scrolling element that holds these rows; `measureKey`
// changes when every row's height may have changed (the font size).
// `onSettled` gets the scroll height after every layout that kept the number
// of rows, so that the list's own rules about its height see the heights
// measured since the rows last changed in number.
export function WindowedRows({ count, listRef, renderRow, measureKey, handleRef, onSettled }) {
  const heightsRef = useRef(null);
  if (heightsRef.current === null) heightsRef.current = new RowHeights();
  const heights = heightsRef.current;
  const laidOutCount = useRef(null);
  const rowsRef = useRef(null);
  const keyRef = useRef(measureKey);
  const estimateRef = useRef(ROW_ESTIMATE_PX);
  // Where the viewport's top is: a row and the distance into it; or at the
  // end. Kept outside the state: a scroll redraws only when the viewport
  // comes near the edge of the rows drawn.
  const anchorRef = useRef({ index: 0, into: 0, atEnd: false });
  // Where this list last put the element or read it from a scroll event:
  // a position elsewhere is a jump (the scrollbar, Home or End, a script)
  // whose scroll event has not come yet.
  const placedRef = useRef(null);
  const drawnRef = useRef({ start: 0, end: 0 });
  const [, setVersion] = useState(0);
  const anchor = anchorRef.current;

  heights.resize(count);
  if (keyRef.current !== measureKey) {
    keyRef.current = measureKey;
    heights.clear();
  }

  const estimate = heights.estimate();
  estimateRef.current = estimate;
  const total = heights.offset(count, estimate);
  const list = listRef.current;
  const vh = viewport_height(list);
  const top = anchor.atEnd
    ? Math.max(0, total - vh)
    : heights.offset(Math.min(anchor.index, count), estimate) + anchor.into;
  const [start, end] = heights.band(top - OVERSCAN_PX, top + vh + OVERSCAN_PX, estimate);
  drawnRef.current = { start, end };
  const startTop = heights.offset(start, estimate);
  const endTop = heights.offset(end, estimate);

  // Distance from the scrolling element's content top to the first row.
  const rows_top = useCallback(() => {
    const l = listRef.current;
    const r = rowsRef.current;
    if (!l || !r) return 0;
    return r.getBoundingClientRect().top - l.getBoundingClientRect().top + l.scrollTop;
  }, [listRef]);

  // Reads the element's scroll position into the anchor.
  const sync = useCallback(() => {
    const l = listRef.current;
    const h = heightsRef.current;
    if (!l) return;
    const est = estimateRef.current;
    // Above the first row (the list's own padding) the anchor is the first
    // row and a distance before it, so that a jump to the very top stays.
    const y = l.scrollTop - rows_top();
    const index = h.row_at(Math.max(0, y), est);
    anchorRef.current = { index, into: y - h.offset(index, est), atEnd: false };
    placedRef.current = l.scrollTop;
    const { start, end } = drawnRef.current;
    const margin = OVERSCAN_PX / 2;
    const bottom = y + viewport_height(l);
    const first = h.offset(start, est);
    const last = h.offset(end, est);
    if ((start > 0 && y - first < margin) || (end < h.count && last - bottom < margin) || y > last || bottom < first) {
      setVersion((v) => v + 1);
    }
  }, [listRef, rows_top]);

  // The list was moved to its end: it stays there while the rows drawn there
  // are measured, until the next scroll.
  const pinEnd = useCallback(() => {
    if (anchorRef.current.atEnd) return;
    anchorRef.current = { index: 0, into: 0, atEnd: true };
    setVersion((v) => v + 1);
  }, []);

  // The scrolling element calls `sync` from its scroll events (it gets its
  // ref only after these rows' effects have run).
  useImperativeHandle(handleRef, () => ({ pinEnd, sync }), [pinEnd, sync]);

  // Measures rows; a change redraws the spacers. The scroll position then
  // follows the anchor, so that rows measured above the viewport do not move
  // what the reader sees.
  const measure = useCallback((elements) => {
    let changed = false;
    for (const el of elements) {
      const i = el.dataset.row;
      if (i === undefined) continue;
      const h = el.getBoundingClientRect().height;
      if (h <= 0) continue;
      const idx = Number(i);
      const was = heightsRef.current.get(idx);
      if (was === undefined || Math.abs(was - h) > 0.01) {
        heightsRef.current.set(idx, h);
        changed = true;
      }
    }
    return changed;
  }, []);

  // Rows that change their height by themselves (a bubble that finds it
  // overflows, an attachment's progress) are measured again before paint.
  // One observer for the list's life: each row is observed while it is drawn.
  const observerRef = useRef(null);
  const observe = useCallback(
    (el) => {
      if (!el || typeof ResizeObserver === 'undefined') return undefined;
      if (observerRef.current === null) {
        observerRef.current = new ResizeObserver((entries) => {
          if (measure(entries.map((e) => e.target))) flushSync(() => setVersion((v) => v + 1));
        });
      }
      const observer = observerRef.current;
      observer.observe(el);
      return () => observer.unobserve(el);
    },
    [measure],
  );
  useLayoutEffect(
    () => () => {
      observerRef.current?.disconnect();
      observerRef.current = null;
    },
    [],
  );

  useLayoutEffect(() => {
    const sameCount = laidOutCount.current === count;
    laidOutCount.current = count;
    const l = listRef.current;
    // A shorter content moves the position up to the new end by itself (also
    // in a redraw that only measures): that is where the list stands now, and
    // no jump.
    if (l && placedRef.current !== null) {
      const at = l.scrollTop;
      if (at < placedRef.current - 0.5 && at > l.scrollHeight - l.clientHeight - 0.5) placedRef.current = at;
    }
    if (rowsRef.current && measure(rowsRef.current.children)) {
      setVersion((v) => v + 1);
      return;
    }
    if (!l) return;
    if (count > 0) {
      const end = l.scrollHeight - l.clientHeight;
      const placed = placedRef.current;
      const at = l.scrollTop;
      // A redraw (rows measured, a render React had queued) that comes
      // between a jump and its scroll event must not undo the jump. Pinned,
      // the list follows a longer content down: only a move up is a jump.
      const moved = placed !== null && (anchor.atEnd ? at < placed - 0.5 : Math.abs(at - placed) > 0.5);
      if (moved) {
        sync();
      } else {
        const want = anchor.atEnd ? end : rows_top() + top;
        if (Math.abs(at - want) > 0.5) l.scrollTop = want;
      }
      placedRef.current = l.scrollTop;
    }
    if (sameCount) onSettled?.(l.scrollHeight);
  });

  const rows = [];
  for (let i = start; i < end; i += 1) {
    rows.push(
      <div key={i} ref={observe} data-row={i} style={ROW_STYLE}>
        {renderRow(i)}
      </div>,
    );
  }
  return (
    <div ref={rowsRef}>
      <div style={{ height: startTop }} />
      {rows}
      <div style={{ height: total - endTop }} />
    </div>
  );
}

const ROW_STYLE = { display: 'flow-root' };
