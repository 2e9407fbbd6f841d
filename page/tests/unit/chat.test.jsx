import { describe, expect, it, vi } from 'vitest';
import { act } from 'react';
import { ADDRESS, chatState, msg } from './chat_fixtures.js';
import { $, click, host, program, render, rerender, sent, settle, type, use_dom } from './dom.jsx';

vi.mock('../../src/ipc.js', () => import('./ipc_mock.js'));

const chat = await import('../../src/views/chat.jsx');
const { ChatContainer, format_block_remaining, fill_size_limits, utf8_length } = chat;

use_dom({ fake_timers: true });

describe('chat helpers', () => {
  it('formats the blocked time by its largest unit', () => {
    const cases = [
      [59, '00:59'],
      [3599, '59:59'],
      [3600, '01:00:00'],
      [86399, '23:59:59'],
      [86400, '01:00:00'],
      [90061, '01:01:01'],
    ];
    for (const [s, text] of cases) expect(format_block_remaining(s)).toBe(text);
  });

  it('fills the size limits with the digit groups of the language and counts UTF-8 bytes', () => {
    const cases = [
      ['en', '24,000 / 12,000'],
      ['ja', '24,000 / 12,000'],
      ['ru', '24\u00A0000 / 12\u00A0000'],
      ['pl', '24\u00A0000 / 12\u00A0000'],
      ['be', '24\u00A0000 / 12\u00A0000'],
      ['es', '24.000 / 12.000'],
    ];
    for (const [locale, text] of cases) expect(fill_size_limits('{bytes} / {chars}', locale), locale).toBe(text);
    expect(utf8_length('жa')).toBe(3);
  });
});

describe('ChatContainer', () => {
  it('marks the dialog read, draws the loaded messages and sends the bubble actions', async () => {
    program.answers.open_dialog_snapshot = {
      address: ADDRESS,
      revision: 2,
      messages: [
        msg({ text: 'mine', from_self: true, delivery: 'Pending' }),
        msg({ text: 'urgent', is_priority: true }),
        msg({ text: 'acked', is_priority: true, acknowledged: true }),
        msg({ text: 'x', delivery: 'Sending', from_self: true }),
        msg({ text: 'report.pdf attached', attachments: [{ filename: 'report.pdf' }] }),
      ],
    };
    const dispatch = vi.fn();
    await render(<ChatContainer state={chatState()} dispatch={dispatch} />);
    await settle();
    expect(sent(dispatch)[0]).toEqual({ type: 'MarkDialogRead', value: { peer_slot_index: 3 } });
    expect($('chat_peer_name').textContent).toBe('Mira');
    expect($('chat_bubble_0').dataset.pending).toBe('true');
    expect($('chat_pending_0')).not.toBeNull();
    expect($('chat_sending_3')).not.toBeNull();
    expect($('chat_bubble_3').style.border).toContain('dashed');
    expect($('priority_incoming_marker_1')).not.toBeNull();
    expect($('priority_incoming_marker_2')).toBeNull();
    expect($('chat_bubble_4').textContent).not.toContain('report.pdf attached');
    await click('chat_bubble_1');
    await click('chat_bubble_2');
    await click('chat_bubble_0');
    expect(sent(dispatch).slice(1)).toEqual([
      { type: 'AcknowledgePriority', value: { message_index: 1 } },
      { type: 'ToggleChatMessageSelected', value: { index: 0 } },
    ]);
    // A later change of the same dialog loads again.
    program.answers.open_dialog_snapshot = { address: ADDRESS, revision: 3, messages: [msg({ text: 'new' })] };
    await act(async () =>
      program.handlers.dialog_changed({
        event: 'dialog_changed',
        payload: { address: ADDRESS, revision: 3, terminal: false },
      }),
    );
    await settle();
    expect($('chat_bubble_0').textContent).toContain('new');
    expect($('chat_bubble_1')).toBeNull();
  });

  it('sends trimmed text, refuses a draft over the limit and keeps the stored draft', async () => {
    const dispatch = vi.fn();
    await render(<ChatContainer state={chatState({ dialog_draft: 'draft' })} dispatch={dispatch} />);
    expect($('chat_input').value).toBe('draft');
    await type('chat_input', '   ');
    expect($('chat_send_button').disabled).toBe(true);
    await type('chat_input', 'ж'.repeat(12000));
    expect($('chat_size_warning')).toBeNull();
    dispatch.mockClear();
    await type('chat_input', `${'ж'.repeat(12000)}a`);
    expect($('chat_size_warning').textContent).toContain('chat.size_exceeded');
    expect($('chat_input').value).toBe('ж'.repeat(12000));
    expect(sent(dispatch)).toEqual([]);
    await settle(5000);
    expect($('chat_size_warning')).toBeNull();
    await type('chat_input', '  hi there  ');
    dispatch.mockClear();
    await click('chat_send_button');
    expect(sent(dispatch)).toEqual([{ type: 'SendMessage', value: { peer_slot_index: 3, text: 'hi there' } }]);
    expect($('chat_input').value).toBe('');
  });

  it('a send the core could not store gives the text back and says why', async () => {
    const cases = [
      { screen: 'Chat', id: 'chat', button: 'chat_send_button', action: 'SendMessage' },
      {
        screen: 'ChannelChat',
        id: 'channel_chat',
        button: 'channel_chat_priority_toggle',
        action: 'SendChannelPriority',
      },
    ];
    const errors = [
      { error: 'DiskFull', notice: 'disk_full', text: 'chat.disk_full' },
      { error: 'StorageUnavailable', notice: 'not_saved', text: 'chat.not_saved' },
      { error: 'TextTooLong', notice: 'text_too_long', text: 'chat.size_exceeded' },
    ];
    for (const e of errors) {
      for (const c of cases) {
        const dispatch = vi.fn();
        const state = chatState({ screen: c.screen });
        const notice = `${c.id}_${e.notice}`;
        program.answers.app_state = () => ({ ...state, last_error: e.error });
        await render(<ChatContainer state={state} dispatch={dispatch} />);
        expect($(notice)).toBeNull();
        await type(`${c.id}_input`, ' hello ');
        dispatch.mockClear();
        await click(c.button);
        await settle();
        expect(sent(dispatch)[0].type).toBe(c.action);
        expect($(`${c.id}_input`).value).toBe('hello');
        expect(sent(dispatch).at(-1)).toEqual({ type: 'SetDialogDraft', value: { text: 'hello' } });
        await rerender(<ChatContainer state={{ ...state, last_error: e.error }} dispatch={dispatch} />);
        expect($(notice).textContent).toBe(e.text);
        expect($(notice).getAttribute('role')).toBe('alert');

        // Stored this time: the composer stays empty.
        program.answers.app_state = () => ({ ...state, last_error: null });
        await rerender(<ChatContainer state={state} dispatch={dispatch} />);
        expect($(notice)).toBeNull();
        await click(c.button);
        await settle();
        expect($(`${c.id}_input`).value).toBe('');
      }
    }
  });

  it('shows the selection bar and the confirmation with the count', async () => {
    const dispatch = vi.fn();
    program.answers.open_dialog_snapshot = { address: ADDRESS, revision: 1, messages: [msg(), msg(), msg()] };
    const state = chatState({ chat_selection: [0, 1, 2] });
    await render(<ChatContainer state={state} dispatch={dispatch} />);
    expect($('app_header')).toBeNull();
    expect($('chat_delete_selected').textContent).toBe('chat.delete 3');
    await click('chat_delete_selected');
    await rerender(<ChatContainer state={{ ...state, chat_selection_confirming: true }} dispatch={dispatch} />);
    expect($('chat_delete_confirm').textContent).toContain('chat.delete_selected_confirm (3)?');
    await click('chat_delete_confirm_ok');
    await click('chat_delete_confirm_cancel');
    expect(
      sent(dispatch)
        .slice(1)
        .map((a) => a.type),
    ).toEqual(['RequestDeleteChatSelection', 'ConfirmDeleteChatSelection', 'CancelChatSelection']);
  });

  it('channel mode: shared toggle id, priority send, blocked field, font limits', async () => {
    const dispatch = vi.fn();
    program.answers.open_dialog_snapshot = { address: ADDRESS, revision: 1, messages: [msg(), msg()] };
    const state = chatState({
      screen: 'ChannelChat',
      dialog_peer_slot: 2,
      chat_expanded: [0, 1],
      chat_block_remaining_secs: 61,
    });
    await render(<ChatContainer state={state} dispatch={dispatch} />);
    expect(host.querySelectorAll('[data-testid="channel_chat_expand_toggle"]')).toHaveLength(2);
    expect($('channel_chat_blocked_field').textContent).toBe('chat.send_paused • 01:01');
    expect($('channel_chat_input')).toBeNull();
    await rerender(
      <ChatContainer state={{ ...state, chat_block_remaining_secs: null, chat_expanded: [] }} dispatch={dispatch} />,
    );
    await type('channel_chat_input', ' alarm ');
    dispatch.mockClear();
    await click('channel_chat_priority_toggle');
    expect(sent(dispatch)).toEqual([
      { type: 'SendChannelPriority', value: { text: 'alarm' } },
      { type: 'SetDialogDraft', value: { text: '' } },
    ]);
    for (let i = 0; i < 6; i += 1) await click('channel_chat_font_inc');
    expect($('channel_chat_input').style.fontSize).toBe('17px');
    for (let i = 0; i < 11; i += 1) await click('channel_chat_font_dec');
    expect($('channel_chat_input').style.fontSize).toBe('7px');
  });

  it('says so above the messages when part of the stored history could not be read', async () => {
    program.answers.open_dialog_snapshot = { address: ADDRESS, revision: 1, messages: [msg({ text: 'kept' })] };
    const state = chatState();
    await render(<ChatContainer state={state} dispatch={vi.fn()} />);
    await settle();
    expect($('chat_history_unreadable')).toBeNull();
    await rerender(<ChatContainer state={{ ...state, chat_history_unreadable: true }} dispatch={vi.fn()} />);
    expect($('chat_history_unreadable').textContent).toBe('chat.history_unreadable');
    expect($('chat_bubble_0').textContent).toContain('kept');
  });

  it('with no peer sends no MarkDialogRead and no peer actions', async () => {
    const dispatch = vi.fn();
    await render(<ChatContainer state={chatState({ dialog_peer_slot: null })} dispatch={dispatch} />);
    await type('chat_input', 'hi');
    await click('chat_send_button');
    await act(async () => {
      $('chat_peer_name').dispatchEvent(new MouseEvent('dblclick', { bubbles: true }));
    });
    expect(sent(dispatch)).toEqual([{ type: 'SetDialogDraft', value: { text: 'hi' } }]);
  });
});
