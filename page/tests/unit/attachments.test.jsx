import { describe, expect, it, vi } from 'vitest';
import { act } from 'react';
import { ADDRESS, chatState, msg as message } from './chat_fixtures.js';
import { serve_language } from './tables.js';
import { $, click as press, host, key, mount, program, render, rerender, sent, settle, type, use_dom } from './dom.jsx';

vi.mock('../../src/ipc.js', () => import('./ipc_mock.js'));

const { ChatContainer } = await import('../../src/views/chat.jsx');
const { AttachmentRow, attachment_id_bytes, progress_percent, split_file_name } =
  await import('../../src/views/attachments.jsx');

use_dom({ fake_timers: true });

// A press here lets what it started finish.
async function click(id) {
  await press(id);
  await settle();
}
// What the shell sends when files are dropped at a point of the window.
async function drop(paths, position = { x: 20, y: 20 }) {
  await act(async () => {
    await program.handlers['talvir://drag-enter']?.({ payload: { paths: [], position } });
  });
  await act(async () => {
    await program.handlers['talvir://drag-drop']?.({ payload: { paths, position } });
  });
  await settle();
}
function place(id, rect) {
  $(id).getBoundingClientRect = () => ({ left: rect[0], top: rect[1], width: rect[2], height: rect[3] });
}

// Messages here carry files rather than text.
const msg = (changes) => message({ text: '', ...changes });
const file = (name, size = 10) => ({ path: `/home/u/${name}`, name, size });
const files = (n, from = 0) => Array.from({ length: n }, (_, i) => file(`f${from + i}.pdf`));
const ID = '00ff10ab0000000000000000000000a1';
const ID_BYTES = [0, 255, 16, 171, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 161];
const attachment = (changes) => ({
  attachment_id: ID,
  kind: 0,
  size: 2048,
  mime: 'application/pdf',
  filename: 'report.pdf',
  blurhash: null,
  transfer: 'Ready',
  parts_total: 3,
  parts_done: 3,
  ...changes,
});

describe('file helpers', () => {
  it('splits a name into a head and a tail that keeps the extension', () => {
    const thirty = `${'a'.repeat(11)}.${'b'.repeat(18)}`;
    const cases = [
      ['report.pdf', 're', 'port.pdf'],
      ['photo.jpeg', 'p', 'hoto.jpeg'],
      ['archive', '', 'archive'],
      ['.bashrc', '', '.bashrc'],
      [thirty, thirty.slice(0, 22), 'b'.repeat(8)],
      ['документ-итоговый.txt', 'документ-итог', 'овый.txt'],
      ['😀😀😀😀😀😀.png', '😀😀', '😀😀😀😀.png'],
    ];
    for (const [name, head, tail] of cases) expect(split_file_name(name), name).toEqual({ head, tail });
  });

  it('rounds progress halves upwards and reads ids as bytes', () => {
    const cases = [
      [0, 0, 0],
      [1, 3, 33],
      [2, 3, 67],
      [1, 8, 13],
      [3, 8, 38],
      [8, 8, 100],
    ];
    for (const [done, total, pct] of cases) expect(progress_percent(done, total), `${done}/${total}`).toBe(pct);
    expect(attachment_id_bytes(ID)).toEqual(ID_BYTES);
    expect(attachment_id_bytes('0a1')).toEqual([10]);
  });
});

describe('AttachmentRow', () => {
  it('shows for each transfer state exactly its lines and buttons', async () => {
    serve_language('en');
    const ALL = ['progress', 'cancel', 'save', 'open', 'failed', 'unavailable', 'request_again', 'waiting_room'];
    const cases = [
      ['Preparing', true, ['progress', 'cancel']],
      ['Uploading', true, ['progress', 'cancel']],
      ['Downloading', false, ['progress']],
      ['Downloading', true, ['progress', 'cancel']],
      ['Committed', true, ['save', 'open']],
      ['Sent', true, ['save', 'open']],
      ['DescriptorAcceptedByRelay', true, ['save', 'open']],
      ['Ready', false, ['save', 'open']],
      ['Announced', false, []],
      ['Cancelled', true, []],
      ['Failed', false, ['failed']],
      ['Unavailable', false, ['unavailable', 'request_again']],
      ['SomethingNew', false, []],
      // A download that waits for room on the disk says so.
      ['Announced', false, ['waiting_room'], true],
      ['Downloading', false, ['progress', 'waiting_room'], true],
    ];
    for (const [i, [transfer, fromSelf, shown, waiting]] of cases.entries()) {
      await (i === 0 ? mount : rerender)(
        <AttachmentRow
          attachment={attachment({ transfer, parts_done: 1, waiting_for_room: waiting === true })}
          fromSelf={fromSelf}
          saved={false}
          openFailed={false}
        />,
      );
      const present = ALL.filter((part) => $(`attachment_${ID}_${part}`));
      expect(present, `${transfer} from self ${fromSelf}, waiting ${waiting}`).toEqual(shown);
      if (waiting) expect($(`attachment_${ID}_waiting_room`).textContent).toContain('disk space');
      expect($(`attachment_${ID}_name`).textContent).toBe('report.pdf');
      expect($(`attachment_${ID}`).textContent).toContain('2.0 KB');
      expect($(`attachment_${ID}`).dataset.transfer).toBe(transfer);
    }
    expect($(`attachment_${ID}_open_failed`)).toBeNull();
  });
});

describe('attachments in the chat', () => {
  it('adds picked files all or nothing, at most ten, with suffixed ids', async () => {
    const picks = [files(8), files(3, 8), files(3, 8), files(2, 8), files(1, 10)];
    program.answers.pick_any_files = () => picks.shift();
    const dispatch = vi.fn();
    await render(<ChatContainer state={chatState()} dispatch={dispatch} />);
    await click('chat_attach');
    expect($('chat_pending_attachment')).not.toBeNull();
    expect($('chat_pending_attachment_1')).not.toBeNull();
    expect($('chat_pending_attachment_0')).toBeNull();
    expect($('chat_pending_attachment_7')).not.toBeNull();
    await click('chat_attach');
    expect($('chat_drop_refusal').textContent).toBe('chat.attachment_limit');
    expect($('chat_pending_attachment_8')).toBeNull();
    // The same refusal again does not restart its time.
    await settle(3000);
    await click('chat_attach');
    await settle(2000);
    expect($('chat_drop_refusal')).toBeNull();
    await click('chat_attach');
    expect($('chat_pending_attachment_9')).not.toBeNull();
    expect($('chat_drop_refusal')).toBeNull();
    await click('chat_attach');
    expect($('chat_pending_attachment_10')).toBeNull();
    expect($('chat_drop_refusal')).not.toBeNull();
  });

  it('edits names (Escape restores, Enter keeps) and sends trimmed names, then clears the draft', async () => {
    serve_language('ru');
    program.answers.pick_any_files = [file('report.pdf', 1500000), file('notes.txt'), file('plan.odt')];
    const dispatch = vi.fn();
    await render(<ChatContainer state={chatState({ dialog_draft: 'typed' })} dispatch={dispatch} />);
    await click('chat_attach');
    expect($('chat_pending_attachment').textContent).toContain('1,5 МБ');
    expect($('chat_pending_attachment_name').title).toBe('report.pdf');
    // Escape after several edits gives the file's own name back.
    await click('chat_pending_attachment_name_edit');
    await type('chat_pending_attachment_name_input', 'a');
    await type('chat_pending_attachment_name_input', 'ab');
    await key('chat_pending_attachment_name_input', 'Escape');
    expect($('chat_pending_attachment_name_input')).toBeNull();
    expect($('chat_pending_attachment_name').title).toBe('report.pdf');
    await click('chat_pending_attachment_name_edit_1');
    await type('chat_pending_attachment_name_input_1', '  minutes.txt ');
    await key('chat_pending_attachment_name_input_1', 'Enter');
    await click('chat_pending_attachment_name_edit_2');
    await type('chat_pending_attachment_name_input_2', '   ');
    await key('chat_pending_attachment_name_input_2', 'Enter');
    expect($('chat_pending_attachment_name_1').title).toBe('  minutes.txt ');
    dispatch.mockClear();
    await click('chat_send_button');
    expect(sent(dispatch)).toEqual([
      {
        type: 'SendFiles',
        value: {
          peer_slot_index: 3,
          files: [
            { path: '/home/u/report.pdf', display_name: 'report.pdf' },
            { path: '/home/u/notes.txt', display_name: 'minutes.txt' },
            { path: '/home/u/plan.odt', display_name: 'plan.odt' },
          ],
          priority: false,
        },
      },
      { type: 'SetDialogDraft', value: { text: '' } },
    ]);
    expect($('chat_pending_attachment')).toBeNull();
    expect($('chat_input').value).toBe('');
  });

  it('a blank draft with a file enables send; the channel "!" sends files as priority', async () => {
    program.answers.pick_any_files = file('a.png');
    const dispatch = vi.fn();
    await render(
      <ChatContainer state={chatState({ screen: 'ChannelChat', dialog_peer_slot: 2 })} dispatch={dispatch} />,
    );
    await type('channel_chat_input', '   ');
    expect($('channel_chat_send_button').disabled).toBe(true);
    expect($('channel_chat_priority_toggle').disabled).toBe(true);
    await click('chat_attach');
    expect($('channel_chat_pending_attachment')).not.toBeNull();
    expect($('channel_chat_send_button').disabled).toBe(false);
    dispatch.mockClear();
    await click('channel_chat_priority_toggle');
    expect(sent(dispatch)).toEqual([
      {
        type: 'SendFiles',
        value: { peer_slot_index: 2, files: [{ path: '/home/u/a.png', display_name: 'a.png' }], priority: true },
      },
      { type: 'SetDialogDraft', value: { text: '' } },
    ]);
  });

  it('takes dropped files on the list; a folder refuses the whole drop for 5 s; no paths change nothing', async () => {
    const regular = { '/home/u/a.pdf': file('a.pdf'), '/home/u/b.pdf': file('b.pdf') };
    program.answers.describe_dropped_file = ({ path }) => regular[path] ?? null;
    const dispatch = vi.fn();
    await render(<ChatContainer state={chatState()} dispatch={dispatch} />);
    place('chat_messages', [0, 48, 420, 500]);
    place('chat_composer', [0, 548, 420, 200]);
    // Over the list the input frame is highlighted.
    await act(async () => {
      await program.handlers['talvir://drag-enter']({ payload: { paths: [], position: { x: 10, y: 100 } } });
    });
    expect($('chat_input').parentElement.style.border).toContain('2px');
    await drop(['/home/u/folder', '/home/u/a.pdf'], { x: 10, y: 100 });
    expect($('chat_input').parentElement.style.border).toContain('1px');
    expect($('chat_drop_refusal').textContent).toBe('chat.attachment_drop_not_a_file');
    expect($('chat_pending_attachment')).toBeNull();
    await settle(4999);
    expect($('chat_drop_refusal')).not.toBeNull();
    await settle(1);
    expect($('chat_drop_refusal')).toBeNull();
    await drop([], { x: 10, y: 100 });
    expect($('chat_pending_attachment')).toBeNull();
    expect($('chat_drop_refusal')).toBeNull();
    await drop(['/home/u/a.pdf', '/home/u/b.pdf'], { x: 10, y: 600 });
    expect($('chat_pending_attachment_name').title).toBe('a.pdf');
    expect($('chat_pending_attachment_name_1').title).toBe('b.pdf');
    // Outside both zones nothing is described.
    const described = program.calls.filter((c) => c.cmd === 'describe_dropped_file').length;
    await drop(['/home/u/a.pdf'], { x: 10, y: 10 });
    expect(program.calls.filter((c) => c.cmd === 'describe_dropped_file').length).toBe(described);
    expect(sent(dispatch).filter((a) => a.type !== 'MarkDialogRead')).toEqual([]);
  });

  it('cancels only its own uploads and asks again for unavailable files, ids as bytes', async () => {
    const OTHER = 'aa'.repeat(16);
    program.answers.open_dialog_snapshot = {
      address: ADDRESS,
      revision: 1,
      messages: [
        msg({
          from_self: true,
          text: 'report.pdf',
          attachments: [attachment({ transfer: 'Uploading', parts_done: 1, parts_total: 8 })],
        }),
        msg({ attachments: [attachment({ attachment_id: OTHER, transfer: 'Unavailable' })] }),
      ],
    };
    const dispatch = vi.fn();
    await render(<ChatContainer state={chatState()} dispatch={dispatch} />);
    expect($(`attachment_${ID}_progress`).textContent).toBe('13%');
    // The caption gives way to the row.
    expect($('chat_bubble_0').textContent.match(/report\.pdf/g)).toHaveLength(1);
    dispatch.mockClear();
    await click(`attachment_${ID}_cancel`);
    await click(`attachment_${OTHER}_request_again`);
    expect(sent(dispatch)).toEqual([
      { type: 'CancelAttachment', value: { peer_slot_index: 3, attachment_id: ID_BYTES } },
      { type: 'RequestAttachmentAgain', value: { peer_slot_index: 3, attachment_id: new Array(16).fill(170) } },
    ]);
  });

  it('opens: saves to a fresh path first, then reopens it, and saves afresh after a refusal', async () => {
    program.answers.open_dialog_snapshot = {
      address: ADDRESS,
      revision: 1,
      messages: [msg({ attachments: [attachment()] })],
    };
    let fresh = 0;
    program.answers.prepare_open_path = () => `/tmp/talvir-open/${(fresh += 1)}/report.pdf`;
    program.answers.app_state = () => ({ ...chatState(), last_error: null });
    const opens = [true, true, false, true];
    program.answers.open_path_with_os = () => opens.shift();
    const dispatch = vi.fn();
    await render(<ChatContainer state={chatState()} dispatch={dispatch} />);
    const trail = () =>
      program.calls
        .filter((c) => ['prepare_open_path', 'open_path_with_os', 'pick_save_path'].includes(c.cmd))
        .map((c) => `${c.cmd} ${JSON.stringify(c.args)}`);
    const saves = () =>
      sent(dispatch)
        .filter((a) => a.type === 'SaveAttachment')
        .map((a) => a.value);

    await click(`attachment_${ID}_open`);
    expect(saves()).toEqual([
      { peer_slot_index: 3, attachment_id: ID_BYTES, target_path: '/tmp/talvir-open/1/report.pdf' },
    ]);
    await click(`attachment_${ID}_open`);
    await click(`attachment_${ID}_open`);
    expect($(`attachment_${ID}_open_failed`).textContent).toBe('chat.attachment_open_failed');
    await click(`attachment_${ID}_open`);
    expect($(`attachment_${ID}_open_failed`)).toBeNull();
    expect(trail()).toEqual([
      'prepare_open_path {"suggested":"report.pdf"}',
      'open_path_with_os {"path":"/tmp/talvir-open/1/report.pdf"}',
      'open_path_with_os {"path":"/tmp/talvir-open/1/report.pdf"}',
      'open_path_with_os {"path":"/tmp/talvir-open/1/report.pdf"}',
      'prepare_open_path {"suggested":"report.pdf"}',
      'open_path_with_os {"path":"/tmp/talvir-open/2/report.pdf"}',
    ]);
    expect(saves()).toHaveLength(2);
  });

  it('saves: a cancelled chooser sends nothing, a save the core refuses is not remembered', async () => {
    program.answers.open_dialog_snapshot = {
      address: ADDRESS,
      revision: 1,
      messages: [msg({ attachments: [attachment()] })],
    };
    const chosen = [null, '/home/u/Downloads/report.pdf', '/home/u/Downloads/report (2).pdf'];
    program.answers.pick_save_path = () => chosen.shift();
    const errors = ['StorageUnavailable', null];
    program.answers.app_state = () => ({ ...chatState(), last_error: errors.shift() });
    program.answers.open_path_with_os = true;
    program.answers.prepare_open_path = '/tmp/fresh/report.pdf';
    const dispatch = vi.fn();
    await render(<ChatContainer state={chatState()} dispatch={dispatch} />);
    dispatch.mockClear();
    await click(`attachment_${ID}_save`);
    expect(sent(dispatch)).toEqual([]);
    // Refused by the core: the next open does not trust that path.
    await click(`attachment_${ID}_save`);
    expect(sent(dispatch)).toHaveLength(1);
    await click(`attachment_${ID}_save`);
    await click(`attachment_${ID}_open`);
    expect(program.calls.filter((c) => c.cmd === 'open_path_with_os').map((c) => c.args.path)).toEqual([
      '/home/u/Downloads/report (2).pdf',
    ]);
    expect(program.calls.some((c) => c.cmd === 'prepare_open_path')).toBe(false);
  });

  it('with no peer the picker yields nothing and no file action is sent', async () => {
    program.answers.pick_any_files = [file('a.pdf')];
    program.answers.open_dialog_snapshot = {
      address: ADDRESS,
      revision: 1,
      messages: [msg({ attachments: [attachment()] })],
    };
    const dispatch = vi.fn();
    await render(<ChatContainer state={chatState({ dialog_peer_slot: null })} dispatch={dispatch} />);
    await click('chat_attach');
    await click(`attachment_${ID}_save`);
    await click(`attachment_${ID}_open`);
    expect($('chat_pending_attachment')).toBeNull();
    expect(program.calls.map((c) => c.cmd).filter((c) => /pick|open_path|prepare/.test(c))).toEqual([]);
    expect(sent(dispatch)).toEqual([]);
  });

  it("draws the peer's texts and file names as text, never as markup", async () => {
    const evil = '<img src=x onerror="window.__pwned=1"><b>bold</b>';
    program.answers.open_dialog_snapshot = {
      address: ADDRESS,
      revision: 1,
      messages: [msg({ text: evil }), msg({ text: 'x', attachments: [attachment({ filename: evil })] })],
    };
    program.answers.describe_dropped_file = () => ({ path: '/p', name: evil, size: 1 });
    await render(<ChatContainer state={chatState({ dialog_peer_name: evil })} dispatch={vi.fn()} />);
    place('chat_messages', [0, 0, 420, 500]);
    await drop(['/p'], { x: 5, y: 5 });
    expect($('chat_bubble_0').textContent).toBe(evil);
    expect($(`attachment_${ID}_name`).textContent).toBe(evil);
    expect($('chat_peer_name').textContent).toBe(evil);
    expect($('chat_pending_attachment_name').title).toBe(evil);
    expect(host.querySelector('img, b')).toBeNull();
  });
});
