// Drives a component in jsdom the way the tests need it: one container at a
// time inside the language provider, elements by data-testid, events wrapped
// in act so that React has finished by the next line.
import { afterEach, beforeEach, vi } from 'vitest';
import { act } from 'react';
import { createRoot } from 'react-dom/client';
import { I18nProvider } from '../../src/i18n.jsx';
import { load_deferred_views } from '../../src/deferred.js';
import { program, reset_program } from './ipc_mock.js';

export { program };

globalThis.IS_REACT_ACT_ENVIRONMENT = true;

export let root;
export let host;

// A clean program before each test and an unmounted container after it;
// with fake timers, the clock is the test's.
export function use_dom({ fake_timers = false } = {}) {
  beforeEach(() => {
    if (fake_timers) vi.useFakeTimers();
    reset_program();
  });
  afterEach(async () => {
    await unmount();
    host?.remove();
    host = undefined;
    if (fake_timers) vi.useRealTimers();
  });
}

// The views the page fetches on first use are fetched before the first draw,
// so that a test sees each one as the page does from its second use on.
export async function mount(element) {
  await load_deferred_views();
  host = document.createElement('div');
  document.body.appendChild(host);
  root = createRoot(host);
  await rerender(element);
}
export async function render(element) {
  await mount(element);
  await settle();
}
export async function rerender(element) {
  await act(async () => root.render(<I18nProvider>{element}</I18nProvider>));
}
export async function unmount() {
  if (root) await act(async () => root.unmount());
  root = undefined;
}
// Lets pending work finish; with fake timers, also what falls due within ms.
export async function settle(ms = 0) {
  await act(async () => {
    if (vi.isFakeTimers()) await vi.advanceTimersByTimeAsync(ms);
  });
}

export const $ = (id) => host.querySelector(`[data-testid="${id}"]`);
export const all = (prefix) => [...host.querySelectorAll(`[data-testid^="${prefix}"]`)].map((e) => e.dataset.testid);
export async function click(id, init = {}) {
  await act(async () => {
    $(id).dispatchEvent(new MouseEvent('click', { bubbles: true, ...init }));
  });
}
export async function key(id, name) {
  await act(async () => {
    $(id).dispatchEvent(new KeyboardEvent('keydown', { key: name, bubbles: true }));
  });
}
// React tracks field values itself; set through the native setter.
export async function type(id, text) {
  const el = $(id);
  const proto = el instanceof HTMLTextAreaElement ? HTMLTextAreaElement : HTMLInputElement;
  const setter = Object.getOwnPropertyDescriptor(proto.prototype, 'value').set;
  await act(async () => {
    setter.call(el, text);
    el.dispatchEvent(new Event('input', { bubbles: true }));
  });
}

export const count = (cmd) => program.calls.filter((c) => c.cmd === cmd).length;
export const sent = (dispatch) => dispatch.mock.calls.map((c) => c[0]);
