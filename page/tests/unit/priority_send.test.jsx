import { describe, expect, it, vi } from 'vitest';
import baseState from '../fixtures/app_state.json';
import { $, click as press, render, rerender, sent, settle, type, use_dom } from './dom.jsx';

vi.mock('../../src/ipc.js', () => import('./ipc_mock.js'));

const { OverlayHost } = await import('../../src/views/overlays.jsx');
const wiring = await import('../../src/wiring.js');

use_dom({ fake_timers: true });

// A press here lets what it started finish.
async function click(id) {
  await press(id);
  await settle();
}

const file = (n) => ({ path: `/home/u/f${n}.pdf`, name: `f${n}.pdf`, size: 10 });
function props(dispatch, picks, changes = {}) {
  const view = { ...structuredClone(baseState), overlay: 'PrioritySend', ...changes };
  return {
    ...wiring.overlay_inputs(view, []),
    ...wiring.overlay_callbacks(view, dispatch, async () => picks.shift() ?? []),
  };
}

describe('PrioritySendOverlay', () => {
  it('keeps the draft in the core, sends files first with edited names, then the text', async () => {
    const dispatch = vi.fn();
    await render(
      <OverlayHost type="PrioritySend" {...props(dispatch, [[file(1), file(2)]], { priority_draft: 'start' })} />,
    );
    expect($('priority_send_input').value).toBe('start');
    // Bounded like the chat's draft: 24,000 bytes pass, one more is refused whole.
    const long = 'я'.repeat(12000);
    await type('priority_send_input', long);
    await type('priority_send_input', `${long}a`);
    expect($('priority_send_input').value).toBe(long);
    await click('priority_attach');
    await click('priority_pending_attachment_name_edit_1');
    await type('priority_pending_attachment_name_input_1', '   ');
    await click('priority_pending_attachment_name_edit_1');
    await click('priority_send_button');
    expect($('priority_pending_attachment')).toBeNull();
    expect($('priority_send_input').value).toBe(long);
    await click('priority_send_button');
    expect(sent(dispatch)).toEqual([
      { type: 'SetPriorityDraft', value: { text: long } },
      {
        type: 'SendPriorityFiles',
        value: {
          files: [
            { path: '/home/u/f1.pdf', display_name: 'f1.pdf' },
            { path: '/home/u/f2.pdf', display_name: 'f2.pdf' },
          ],
        },
      },
      { type: 'SendPriority' },
    ]);
  });

  it('says the send was not stored while the core shows why, and keeps the text', async () => {
    for (const e of [
      { error: 'DiskFull', id: 'priority_disk_full', text: 'chat.disk_full' },
      { error: 'StorageUnavailable', id: 'priority_not_saved', text: 'chat.not_saved' },
    ]) {
      const dispatch = vi.fn();
      await render(<OverlayHost type="PrioritySend" {...props(dispatch, [], { priority_draft: 'urgent' })} />);
      expect($(e.id)).toBeNull();
      await click('priority_send_button');
      await rerender(
        <OverlayHost type="PrioritySend" {...props(dispatch, [], { priority_draft: 'urgent', last_error: e.error })} />,
      );
      expect($(e.id).textContent).toBe(e.text);
      expect($('priority_send_input').value).toBe('urgent');
    }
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
    await rerender(
      <OverlayHost type="PrioritySend" {...props(dispatch, [], { priority_block_remaining_secs: 7200 })} />,
    );
    expect($('priority_send_blocked_field').textContent).toBe('chat.send_paused • 120:00');
    expect($('priority_send_button').disabled).toBe(true);
    await click('priority_cancel_button');
    expect(sent(dispatch).at(-1)).toEqual({ type: 'CancelPriorityCompose' });
  });
});
