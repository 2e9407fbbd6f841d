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
  const heights = useRef(new Map());
  const laidOutCount = useRef(null);
  const rowsRef = useRef(null);
  const keyRef = useRef(measureKey);
  const offsetsRef = useRef(null);
  // Where the viewport's top is: a row and the distance into it; or at the
  // end. Kept outside the state: a scroll redraws only when the viewport
  // comes near the edge of the rows drawn.
  const anchorRef = useRef({ index: 0, into: 0, atEnd: false });
  const drawnRef = useRef({ start: 0, end: 0 });
  const [, setVersion] = useState(0);
  const anchor = anchorRef.current;

  if (keyRef.current !== measureKey) {
    keyRef.current = measureKey;
    heights.current.clear();
  }
  for (const i of heights.current.keys()) if (i >= count) heights.current.delete(i);

  let sum = 0;
  for (const h of heights.current.values()) sum += h;
  const estimate = heights.current.size > 0 ? sum / heights.current.size : ROW_ESTIMATE_PX;
  const offsets = row_offsets(count, heights.current, estimate);
  offsetsRef.current = offsets;
  const total = offsets[count];
  const list = listRef.current;
  const vh = viewport_height(list);
  const top = anchor.atEnd ? Math.max(0, total - vh) : offsets[Math.min(anchor.index, count)] + anchor.into;
  const [start, end] = rows_in_band(offsets, top - OVERSCAN_PX, top + vh + OVERSCAN_PX);
  drawnRef.current = { start, end };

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
    const o = offsetsRef.current;
    if (!l || !o) return;
    const y = Math.max(0, l.scrollTop - rows_top());
    const index = row_at(o, y);
    anchorRef.current = { index, into: y - o[index], atEnd: false };
    const { start, end } = drawnRef.current;
    const count = o.length - 1;
    const margin = OVERSCAN_PX / 2;
    const bottom = y + viewport_height(l);
    if (
      (start > 0 && y - o[start] < margin) ||
      (end < count && o[end] - bottom < margin) ||
      y > o[end] ||
      bottom < o[start]
    ) {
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

  // Measures the drawn rows; a change redraws the spacers. The scroll
  // position then follows the anchor, so that rows measured above the
  // viewport do not move what the reader sees.
  const measure = useCallback(() => {
    const r = rowsRef.current;
    if (!r) return false;
    let changed = false;
    for (const el of r.children) {
      const i = el.dataset.row;
      if (i === undefined) continue;
      const h = el.getBoundingClientRect().height;
      if (h <= 0) continue;
      const idx = Number(i);
      const was = heights.current.get(idx);
      if (was === undefined || Math.abs(was - h) > 0.01) {
        heights.current.set(idx, h);
        changed = true;
      }
    }
    return changed;
  }, []);

  useLayoutEffect(() => {
    const sameCount = laidOutCount.current === count;
    laidOutCount.current = count;
    if (measure()) {
      setVersion((v) => v + 1);
      return;
    }
    const l = listRef.current;
    if (!l) return;
    if (count > 0) {
      const want = anchor.atEnd ? l.scrollHeight - l.clientHeight : rows_top() + top;
      if (Math.abs(l.scrollTop - want) > 0.5) l.scrollTop = want;
    }
    if (sameCount) onSettled?.(l.scrollHeight);
  });

  // Rows that change their height by themselves (a bubble that finds it
  // overflows, an attachment's progress) are measured again before paint.
  useLayoutEffect(() => {
    if (typeof ResizeObserver === 'undefined' || !rowsRef.current) return undefined;
    const observer = new ResizeObserver(() => {
      if (measure()) flushSync(() => setVersion((v) => v + 1));
    });
    for (const el of rowsRef.current.children) if (el.dataset.row !== undefined) observer.observe(el);
    return () => observer.disconnect();
  });

  const rows = [];
  for (let i = start; i < end; i += 1) {
    rows.push(
      <div key={i} data-row={i} style={{ display: 'flow-root' }}>
        {renderRow(i)}
      </div>,
    );
  }
  return (
    <div ref={rowsRef}>
      <div style={{ height: offsets[start] }} />
      {rows}
      <div style={{ height: total - offsets[end] }} />
    </div>
  );
}
