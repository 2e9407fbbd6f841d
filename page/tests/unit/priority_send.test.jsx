import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { act } from 'react';
import { createRoot } from 'react-dom/client';
import baseState from '../fixtures/app_state.json';

globalThis.IS_REACT_ACT_ENVIRONMENT = true;

vi.mock('../../src/ipc.js', () => ({
  invoke: vi.fn(async (cmd) => (cmd === 'i18n_all_keys' ? [] : null)),
  listen: vi.fn(async () => () => {}),
  Channel: class {},
}));

const { I18nProvider } = await import('../../src/i18n.jsx');
const { OverlayHost } = await import('../../src/views/overlays.jsx');
const wiring = await import('../../src/wiring.js');

let root;
let host;
const $ = (id) => host.querySelector(`[data-testid="${id}"]`);
async function render(element) {
  host = document.createElement('div');
  document.body.appendChild(host);
  root = createRoot(host);
  await act(async () => root.render(<I18nProvider>{element}</I18nProvider>));
  await settle();
}
async function settle(ms = 0) {
  await act(async () => {
    await vi.advanceTimersByTimeAsync(ms);
  });
}
async function click(id) {
  await act(async () => {
    $(id).dispatchEvent(new MouseEvent('click', { bubbles: true }));
  });
  await settle();
}
async function type(id, text, proto = HTMLTextAreaElement) {
  const el = $(id);
  const setter = Object.getOwnPropertyDescriptor(proto.prototype, 'value').set;
  await act(async () => {
    setter.call(el, text);
    el.dispatchEvent(new Event('input', { bubbles: true }));
  });
}

beforeEach(() => vi.useFakeTimers());
afterEach(async () => {
  if (root) await act(async () => root.unmount());
  host?.remove();
  root = undefined;
  vi.useRealTimers();
});

const file = (n) => ({ path: `/home/u/f${n}.pdf`, name: `f${n}.pdf`, size: 10 });
function props(dispatch, picks, changes = {}) {
  const view = { ...structuredClone(baseState), overlay: 'PrioritySend', ...changes };
  return { ...wiring.overlay_inputs(view, []), ...wiring.overlay_callbacks(view, dispatch, async () => picks.shift() ?? []) };
}
const sent = (dispatch) => dispatch.mock.calls.map((c) => c[0]);

describe('PrioritySendOverlay', () => {
  it('keeps the draft in the core, sends files first with edited names, then the text', async () => {
    const dispatch = vi.fn();
    await render(<OverlayHost type="PrioritySend" {...props(dispatch, [[file(1), file(2)]], { priority_draft: 'start' })} />);
    expect($('priority_send_input').value).toBe('start');
    // Bounded like the chat's draft: 24,000 bytes pass, one more is refused whole.
    const long = 'я'.repeat(12000);
    await type('priority_send_input', long);
    await type('priority_send_input', `${long}a`);
    expect($('priority_send_input').value).toBe(long);
    await click('priority_attach');
    await click('priority_pending_attachment_name_edit_1');
    await type('priority_pending_attachment_name_input_1', '   ', HTMLInputElement);
    await click('priority_pending_attachment_name_edit_1');
    await click('priority_send_button');
    expect($('priority_pending_attachment')).toBeNull();
    expect($('priority_send_input').value).toBe(long);
    await click('priority_send_button');
    expect(sent(dispatch)).toEqual([
      { type: 'SetPriorityDraft', value: { text: long } },
      {
        type: 'SendPriorityFiles',
        value: { files: [{ path: '/home/u/f1.pdf', display_name: 'f1.pdf' }, { path: '/home/u/f2.pdf', display_name: 'f2.pdf' }] },
      },
      { type: 'SendPriority' },
    ]);
  });

  it('refuses an eleventh file for 5 s; a block shows minutes beyond 59 and disables send', async () => {
    const dispatch = vi.fn();
    const ten = Array.from({ length: 10 }, (_, i) => file(i));
    await render(<OverlayHost type="PrioritySend" {...props(dispatch, [ten, [file(11)]])} />);
    await click('priority_attach');
    expect($('priority_pending_attachment_9')).not.toBeNull();
    await click('priority_attach');
    expect($('priority_drop_refusal').textContent).toBe('chat.attachment_limit');
    expect($('priority_pending_attachment_10')).toBeNull();
    await settle(5000);
    expect($('priority_drop_refusal')).toBeNull();
    await act(async () =>
      root.render(<I18nProvider><OverlayHost type="PrioritySend" {...props(dispatch, [], { priority_block_remaining_secs: 7200 })} /></I18nProvider>),
    );
    expect($('priority_send_blocked_field').textContent).toBe('chat.send_paused • 120:00');
    expect($('priority_send_button').disabled).toBe(true);
    await click('priority_cancel_button');
    expect(sent(dispatch).at(-1)).toEqual({ type: 'CancelPriorityCompose' });
  });
});
