import { DESIGN_HEIGHT, DESIGN_WIDTH, MIN_ZOOM, ZOOM_DEAD_BAND } from './constants.js';

// The zoom factor at which a page designed for DESIGN_WIDTH x DESIGN_HEIGHT
// fits a window whose inner size is w x h CSS pixels at the current zoom z.
// Multiplying by z turns CSS pixels back into pixels at zoom 1, so the result
// does not move again after the resize the new zoom itself causes.
export function compute_zoom(w, h, z) {
  if (!(Number.isFinite(w) && w > 0 && Number.isFinite(h) && h > 0)) return z;
  return Math.max(MIN_ZOOM, Math.min(1, (z * w) / DESIGN_WIDTH, (z * h) / DESIGN_HEIGHT));
}

// Page-wide: one factor per page load.
let current_zoom = 1;

export function current_zoom_factor() {
  return current_zoom;
}

export function reset_zoom_for_tests() {
  current_zoom = 1;
}

// Returns the factor that was sent, or null when nothing changed enough.
export function apply_zoom(invokeFn, win = window) {
  const next = compute_zoom(win.innerWidth, win.innerHeight, current_zoom);
  if (Math.abs(next - current_zoom) < ZOOM_DEAD_BAND) return null;
  current_zoom = next;
  Promise.resolve()
    .then(() => invokeFn('ustanovit_uvelichenie', { koefficient: next }))
    .catch(() => {});
  return next;
}
