import { beforeEach, describe, expect, it, vi } from 'vitest';
import { apply_zoom, compute_zoom, current_zoom_factor, reset_zoom_for_tests } from '../../src/zoom.js';

describe('compute_zoom', () => {
  it.each([
    [420, 760, 1, 1],
    [420, 600, 1, 600 / 760],
    [420, 380, 1, 0.5],
    [420, 100, 1, 0.5],
    [1000, 2000, 1, 1],
    [210, 760, 1, 0.5],
    // At zoom 0.5 a window of 420 CSS px is 210 px at zoom 1.
    [420, 760, 0.5, 0.5],
    [840, 1520, 0.5, 1],
  ])('w=%d h=%d z=%d gives %f', (w, h, z, expected) => {
    expect(compute_zoom(w, h, z)).toBeCloseTo(expected, 9);
  });

  it('keeps the factor when the size is unusable', () => {
    for (const [w, h] of [
      [0, 760],
      [420, -1],
      [NaN, 760],
      [420, Infinity],
    ]) {
      expect(compute_zoom(w, h, 0.8)).toBe(0.8);
    }
  });

  it('settles: the size the new zoom produces gives the same factor', () => {
    const z = compute_zoom(420, 600, 1);
    expect(compute_zoom(420 / z, 600 / z, z)).toBeCloseTo(z, 12);
  });
});

describe('apply_zoom', () => {
  beforeEach(() => reset_zoom_for_tests());

  it('sends a new factor and skips changes under 0.005', async () => {
    const invoke = vi.fn(async () => null);
    expect(apply_zoom(invoke, { innerWidth: 420, innerHeight: 757 })).toBeNull();
    await Promise.resolve();
    expect(invoke).not.toHaveBeenCalled();
    const sent = apply_zoom(invoke, { innerWidth: 420, innerHeight: 756 });
    expect(sent).toBeCloseTo(756 / 760, 9);
    await Promise.resolve();
    expect(invoke).toHaveBeenCalledWith('ustanovit_uvelichenie', { koefficient: sent });
  });

  it('keeps the recorded factor when the program refuses it', async () => {
    const invoke = vi.fn(async () => {
      throw 'refused';
    });
    apply_zoom(invoke, { innerWidth: 420, innerHeight: 600 });
    await new Promise((r) => setTimeout(r, 0));
    expect(current_zoom_factor()).toBeCloseTo(0.7894736842, 9);
  });
});
