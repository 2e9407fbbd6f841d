import { afterEach, describe, expect, it, vi } from 'vitest';
import { act } from 'react';
import { createRoot } from 'react-dom/client';
import { deferred } from '../../src/deferred.js';

globalThis.IS_REACT_ACT_ENVIRONMENT = true;

// A module fetch the test lets through (or fails) when it wants.
function gate() {
  const fetches = [];
  const load = vi.fn(
    () =>
      new Promise((resolve, reject) => {
        fetches.push({ resolve, reject });
      }),
  );
  return { load, fetches };
}

function View({ label }) {
  return <span data-testid="view">{label}</span>;
}

let root;
let host;
async function draw(element) {
  if (!root) {
    host = document.createElement('div');
    root = createRoot(host);
  }
  await act(async () => root.render(element));
}
afterEach(async () => {
  await act(async () => root?.unmount());
  root = undefined;
});

const shown = () => host.querySelector('[data-testid="view"]')?.textContent ?? null;

describe('a view fetched on first use', () => {
  it('draws nothing until its module comes, then the view with its props, and later uses at once', async () => {
    const { load, fetches } = gate();
    const Later = deferred(load, 'View');
    await draw(<Later label="one" />);
    expect(shown()).toBeNull();
    expect(load).toHaveBeenCalledTimes(1);
    await act(async () => fetches[0].resolve({ View }));
    expect(shown()).toBe('one');
    await draw(<Later label="two" />);
    expect(shown()).toBe('two');
    await draw(<></>);
    await draw(<Later label="three" />);
    expect(shown()).toBe('three');
    expect(load).toHaveBeenCalledTimes(1);
  });

  it('fetches once for uses drawn together', async () => {
    const { load, fetches } = gate();
    const Later = deferred(load, 'View');
    await draw(
      <>
        <Later label="a" />
        <Later label="b" />
      </>,
    );
    expect(load).toHaveBeenCalledTimes(1);
    await act(async () => fetches[0].resolve({ View }));
    expect([...host.querySelectorAll('[data-testid="view"]')].map((e) => e.textContent)).toEqual(['a', 'b']);
  });

  it('stays empty after a failed fetch, says so, and fetches again on the next use', async () => {
    const { load, fetches } = gate();
    const Later = deferred(load, 'View');
    const logged = vi.spyOn(console, 'error').mockImplementation(() => {});
    await draw(<Later label="x" />);
    await act(async () => fetches[0].reject(new Error('no such chunk')));
    expect(shown()).toBeNull();
    expect(logged).toHaveBeenCalledTimes(1);
    expect(String(logged.mock.calls[0][0])).toContain('View');
    await draw(<></>);
    await draw(<Later label="y" />);
    expect(load).toHaveBeenCalledTimes(2);
    await act(async () => fetches[1].resolve({ View }));
    expect(shown()).toBe('y');
    logged.mockRestore();
  });
});
