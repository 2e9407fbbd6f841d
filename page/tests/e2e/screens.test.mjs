import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { FakeCore, base_state } from './fake_core.mjs';
import { emit, screenshot, until, use_page_env } from './harness.mjs';

const env = use_page_env();

const state_with = (changes) => ({ ...base_state(), ...changes });
// The dialog with Mira, slot 3.
const chat_state = (changes = {}) =>
  state_with({ consent_given: true, screen: 'Chat', dialog_peer_slot: 3, dialog_peer_name: 'Mira', ...changes });
const ADDRESS = { group_id: 'g1', peer_lo: '1', peer_hi: '3' };
const message = (changes) => ({
  from_self: false,
  text: 'Hello',
  delivery: 'Received',
  is_priority: false,
  acknowledged: false,
  attachments: [],
  sent_at_unix: 0,
  is_read: true,
  ...changes,
});

describe('chat screens', () => {
  it('loads the dialog, follows its changes, sends, selects and deletes', async () => {
    const core = new FakeCore({
      state: chat_state({ can_create_channel_here: true }),
    });
    core.dialog = {
      address: ADDRESS,
      revision: 1,
      messages: [
        message({ text: 'Are you coming tonight?' }),
        message({ text: 'Yes, at eight.', from_self: true, delivery: 'Sent' }),
        message({ text: 'Call me now', is_priority: true }),
        message({ text: 'On my way', from_self: true, delivery: 'Pending' }),
        message({ text: Array.from({ length: 9 }, (_, i) => `Line ${i + 1} of a long note`).join('\n') }),
      ],
    };
    const { page, errors } = await env.open(core);
    await page.getByTestId('chat_bubble_4').waitFor();
    assert.deepEqual(core.actions[0], { type: 'MarkDialogRead', value: { peer_slot_index: 3 } });
    await page.getByTestId('priority_incoming_marker_2').waitFor();
    await page.getByTestId('chat_pending_3').waitFor();
    // The long text is collapsed and has its toggle.
    await page.getByTestId('chat_expand_toggle_4').waitFor();
    assert.equal(await page.getByTestId('chat_expand_toggle_0').count(), 0);
    await screenshot(page, 'chat.png');

    await page.getByTestId('chat_input').fill('  See you  ');
    await page.getByTestId('chat_send_button').click();
    await until(() => core.actions.some((a) => a.type === 'SendMessage'));
    assert.deepEqual(core.actions.find((a) => a.type === 'SendMessage').value, { peer_slot_index: 3, text: 'See you' });
    await emit(page, 'dialog_changed', { address: ADDRESS, revision: core.dialog.revision, terminal: false });
    await page.getByTestId('chat_bubble_5').waitFor();

    await page.getByTestId('chat_bubble_0').click();
    await page.getByTestId('chat_bubble_1').click();
    await page.getByTestId('chat_selection_bar').waitFor();
    await until(async () => / 2$/.test(await page.getByTestId('chat_delete_selected').textContent()));
    assert.match(await page.getByTestId('chat_delete_selected').textContent(), / 2$/);
    await page.getByTestId('chat_delete_selected').click();
    await page.getByTestId('chat_delete_confirm').waitFor();
    await screenshot(page, 'chat_delete_confirm.png');
    await page.getByTestId('chat_delete_confirm_cancel').click();
    await until(async () => (await page.getByTestId('chat_selection_bar').count()) === 0);
    assert.equal(await page.getByTestId('chat_back').count(), 1);
    assert.deepEqual(errors, []);
    await page.close();
  });

  it('keeps the offline notice off the dialog: the list starts below it while it shows', async () => {
    const core = new FakeCore({
      state: chat_state({ offline_notice: 'MessageQueued', connection: 'Offline' }),
    });
    core.dialog = {
      address: ADDRESS,
      revision: 1,
      messages: ['first', 'second', 'third'].map((text) => message({ text, from_self: true, delivery: 'Pending' })),
    };
    const { page } = await env.open(core);
    await page.getByTestId('chat_bubble_0').waitFor();
    await page.getByTestId('offline_notice').waitFor();
    const places = () =>
      page.evaluate(() => {
        const rect = (id) => document.querySelector(`[data-testid=${id}]`)?.getBoundingClientRect();
        return { notice: rect('offline_notice')?.bottom ?? null, bubble: rect('chat_bubble_0').top };
      });
    const shown = await places();
    assert.ok(shown.bubble >= shown.notice, JSON.stringify(shown));
    await page.getByTestId('offline_notice_close').click();
    await until(async () => (await places()).notice === null);
    // Gone, the list takes the space back.
    const gone = await places();
    assert.ok(gone.bubble < shown.notice, JSON.stringify({ shown, gone }));
    await page.close();
  });

  it('draws the channel chat with its priority button and the paused composer', async () => {
    const core = new FakeCore({
      state: state_with({
        consent_given: true,
        screen: 'ChannelChat',
        dialog_peer_slot: 2,
        dialog_peer_name: 'Walks',
        chat_block_remaining_secs: 3725,
      }),
    });
    core.dialog = {
      address: ADDRESS,
      revision: 4,
      messages: [
        message({ text: 'Meet at the gate' }),
        message({ text: 'Noted', from_self: true, is_priority: true, acknowledged: true }),
      ],
    };
    const { page, errors } = await env.open(core);
    await page.getByTestId('channel_chat_bubble_1').waitFor();
    assert.match(await page.getByTestId('channel_chat_blocked_field').textContent(), /01:02:05$/);
    await page.getByTestId('channel_chat_settings').click();
    await until(() => core.actions.some((a) => a.type === 'LongTapParticipant'));
    assert.deepEqual(core.actions.find((a) => a.type === 'LongTapParticipant').value, { slot_index: 2 });
    await screenshot(page, 'channel_chat.png');
    assert.deepEqual(errors, []);
    await page.close();
  });

  it('draws every delivery mark and every transfer state, and opens a finished file', async () => {
    const core = new FakeCore({
      state: chat_state(),
    });
    const id = (n) => n.toString(16).padStart(32, '0');
    const file = (n, transfer, changes = {}) => ({
      attachment_id: id(n),
      kind: 0,
      size: 1500000,
      mime: 'application/pdf',
      filename: `file-${transfer.toLowerCase()}.pdf`,
      blurhash: null,
      transfer,
      parts_total: 3,
      parts_done: 1,
      ...changes,
    });
    const own = ['Preparing', 'Uploading', 'Committed', 'Sent', 'Cancelled'];
    const received = ['Announced', 'Downloading', 'Ready', 'Failed', 'Unavailable'];
    core.dialog = {
      address: ADDRESS,
      revision: 1,
      messages: [
        message({ text: 'Being sent', from_self: true, delivery: 'Sending' }),
        message({ text: 'Waiting for the network', from_self: true, delivery: 'Pending' }),
        message({ text: 'Delivered', from_self: true, delivery: 'Sent' }),
        message({ text: 'Did not go out', from_self: true, delivery: 'Failed' }),
        message({ text: 'Got it', delivery: 'Received' }),
        message({ text: 'Files', from_self: true, delivery: 'Sent', attachments: own.map((t, i) => file(i + 1, t)) }),
        message({
          text: 'Yours',
          attachments: received.map((t, i) => file(i + 10, t, { parts_done: 5, parts_total: 8 })),
        }),
      ],
    };
    const { page, errors } = await env.open(core);
    await page.getByTestId(`attachment_${id(14)}`).waitFor();
    for (const [i, t] of [...own.map((t, i) => [i + 1, t]), ...received.map((t, i) => [i + 10, t])]) {
      assert.equal(await page.getByTestId(`attachment_${id(i)}`).getAttribute('data-transfer'), t);
    }
    assert.equal(await page.getByTestId(`attachment_${id(2)}_progress`).textContent(), '33%');
    assert.equal(await page.getByTestId(`attachment_${id(2)}_cancel`).count(), 1);
    assert.equal(await page.getByTestId(`attachment_${id(11)}_progress`).textContent(), '63%');
    assert.equal(await page.getByTestId(`attachment_${id(11)}_cancel`).count(), 0);
    assert.equal(await page.getByTestId(`attachment_${id(14)}_request_again`).count(), 1);
    assert.equal(await page.getByTestId('chat_sending_0').count(), 1);
    assert.equal(await page.getByTestId('chat_pending_1').count(), 1);
    assert.equal(await page.getByTestId('chat_bubble_3').getAttribute('data-delivery'), 'Failed');
    await screenshot(page, 'chat_attachments.png');
    await page.getByTestId('chat_messages').evaluate((el) => {
      el.scrollTop = 0;
    });
    await screenshot(page, 'chat_delivery_marks.png');

    await page.getByTestId(`attachment_${id(12)}_open`).click();
    await until(() => core.count('open_path_with_os') > 0);
    assert.deepEqual(core.actions.find((a) => a.type === 'SaveAttachment').value, {
      peer_slot_index: 3,
      attachment_id: [...new Array(15).fill(0), 12],
      target_path: '/tmp/talvir-open-test/1/file-ready.pdf',
    });
    assert.deepEqual(core.args_of('open_path_with_os'), [{ path: '/tmp/talvir-open-test/1/file-ready.pdf' }]);
    assert.deepEqual(errors, []);
    await page.close();
  });

  it('turns a file dropped on the window into a pending file and sends it', async () => {
    const core = new FakeCore({
      state: chat_state(),
    });
    core.dialog = { address: ADDRESS, revision: 1, messages: [message({ text: 'Send me the plan' })] };
    core.droppedFiles = { '/home/u/plan.pdf': { path: '/home/u/plan.pdf', name: 'plan.pdf', size: 2048 } };
    const { page, errors } = await env.open(core);
    await page.getByTestId('chat_bubble_0').waitFor();
    const box = await page.getByTestId('chat_messages').boundingBox();
    const position = { x: Math.round(box.x + box.width / 2), y: Math.round(box.y + box.height / 2) };
    // The shell's drag events, in physical pixels (ratio 1 here).
    await emit(page, 'talvir://drag-enter', { paths: [], position });
    const frame = page.getByTestId('chat_input').locator('..');
    await until(async () => (await frame.evaluate((el) => el.style.borderWidth)) === '2px');
    assert.equal(await frame.evaluate((el) => el.style.borderWidth), '2px');
    await emit(page, 'talvir://drag-drop', { paths: ['/home/u/plan.pdf'], position });
    await page.getByTestId('chat_pending_attachment').waitFor();
    assert.match(await page.getByTestId('chat_pending_attachment').textContent(), /plan\.pdf.*2\.0 KB/);
    assert.equal(await frame.evaluate((el) => el.style.borderWidth), '1px');
    await screenshot(page, 'chat_pending_files.png');
    await page.getByTestId('chat_send_button').click();
    await until(() => core.actions.some((a) => a.type === 'SendFiles'));
    assert.deepEqual(core.actions.find((a) => a.type === 'SendFiles').value, {
      peer_slot_index: 3,
      files: [{ path: '/home/u/plan.pdf', display_name: 'plan.pdf' }],
      priority: false,
    });
    await emit(page, 'dialog_changed', { address: ADDRESS, revision: core.dialog.revision, terminal: false });
    await page.getByTestId(`attachment_${'1'.padStart(32, '0')}_progress`).waitFor();
    assert.equal(await page.getByTestId('chat_pending_attachment').count(), 0);
    assert.deepEqual(errors, []);
    await page.close();
  });
});

describe('join screens', () => {
  it('takes a typed code and a nickname, submits and waits', async () => {
    const core = new FakeCore({
      state: state_with({ consent_given: true, screen: 'JoinGroup', last_error: 'InviteNotFound' }),
    });
    const { page, errors } = await env.open(core);
    await page.getByTestId('join_screen').waitFor();
    await page.getByTestId('join_error').waitFor();
    assert.equal(await page.getByTestId('join_submit_button').isDisabled(), true);
    await page.getByTestId('invite_code_boxes').click();
    await page.keyboard.type('k7m3qx9p');
    await until(async () => (await page.getByTestId('join_nickname_input').getAttribute('data-invalid')) === 'true');
    assert.equal(await page.getByTestId('join_nickname_input').getAttribute('data-invalid'), 'true');
    await page.getByTestId('join_nickname_input').fill('Ann');
    await until(async () => (await page.getByTestId('join_submit_button').isDisabled()) === false);
    await screenshot(page, 'join_group.png');
    await page.getByTestId('join_submit_button').click();
    await page.getByTestId('join_waiting').waitFor();
    assert.deepEqual(core.actions.find((a) => a.type === 'SubmitJoinByCodeNamed').value, {
      code: 'K7M3QX9P',
      nickname: 'Ann',
    });
    assert.deepEqual(errors, []);
    await page.close();
  });

  it('reads the code from an image dropped on the scanner', async () => {
    const core = new FakeCore({ state: state_with({ consent_given: true, screen: 'JoinGroup' }) });
    core.inviteImages = { '/home/u/qr.png': 'K7M3QX9P', '/home/u/cat.png': null };
    const { page, errors } = await env.open(core);
    const box = await page.getByTestId('qr_scanner_window').boundingBox();
    const position = { x: Math.round(box.x + 20), y: Math.round(box.y + 20) };
    await emit(page, 'talvir://drag-drop', { paths: ['/home/u/cat.png'], position });
    await page.getByTestId('join_drop_notice').waitFor();
    await emit(page, 'talvir://drag-drop', { paths: ['/home/u/qr.png'], position });
    await until(async () => (await page.getByTestId('invite_code_box_7').textContent()) === 'P');
    assert.equal(await page.getByTestId('invite_code_box_0').textContent(), 'K');
    assert.equal(await page.getByTestId('join_drop_notice').count(), 0);
    assert.deepEqual(errors, []);
    await page.close();
  });

  it('starts the camera on a click in the channel variant', async () => {
    const core = new FakeCore({ state: state_with({ consent_given: true, screen: 'JoinChannel' }) });
    const { page, errors } = await env.open(core);
    await page.getByTestId('qr_scanner_window').click();
    await page.getByTestId('qr_scanner_active').waitFor();
    assert.equal(core.count('camera_start'), 1);
    await screenshot(page, 'join_channel_scanning.png');
    await page.getByTestId('join_back').click();
    await until(() => core.count('camera_stop') > 0);
    assert.ok(core.count('camera_stop') > 0);
    assert.deepEqual(errors, []);
    await page.close();
  });
});

describe('information overlays and update card', () => {
  it('draws About with its site link, and the update card above the page', async () => {
    const core = new FakeCore({ state: state_with({ consent_given: true, screen: 'Settings', overlay: 'About' }) });
    core.update = { version: '0.2.0', notes: 'Faster start\nClearer chat marks\n\n' };
    const { page, errors } = await env.open(core);
    await page.getByTestId('update_card').waitFor();
    await page.getByTestId('update_card_notes_toggle').click();
    await page.getByTestId('update_card_notes').waitFor();
    await screenshot(page, 'update_card.png');
    await page.keyboard.press('Escape');
    await until(async () => (await page.getByTestId('update_card').count()) === 0);
    assert.equal(await page.getByTestId('update_card').count(), 0);
    await page.getByTestId('about_overlay').waitFor();
    await page.getByTestId('about_official_website').click();
    await until(() => core.count('open_official_site') === 1);
    assert.deepEqual(core.args_of('open_official_site'), [{ section: 'home' }]);
    await screenshot(page, 'about.png');
    // Back from minimised: the card again.
    await emit(page, 'update_reshow', null);
    await page.getByTestId('update_card').waitFor();
    assert.deepEqual(errors, []);
    await page.close();
  });
});

// A small PNG of two colour bands, built here so that no image file is needed.
async function two_band_png(width, height) {
  const { deflateSync } = await import('node:zlib');
  const crcTable = Array.from({ length: 256 }, (_, n) => {
    let c = n;
    for (let k = 0; k < 8; k += 1) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
    return c >>> 0;
  });
  const crc = (buf) => {
    let c = 0xffffffff;
    for (const b of buf) c = crcTable[(c ^ b) & 0xff] ^ (c >>> 8);
    return (c ^ 0xffffffff) >>> 0;
  };
  const chunk = (type, data) => {
    const len = Buffer.alloc(4);
    len.writeUInt32BE(data.length);
    const body = Buffer.concat([Buffer.from(type), data]);
    const sum = Buffer.alloc(4);
    sum.writeUInt32BE(crc(body));
    return Buffer.concat([len, body, sum]);
  };
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(width, 0);
  ihdr.writeUInt32BE(height, 4);
  ihdr[8] = 8;
  ihdr[9] = 2;
  const rows = [];
  for (let y = 0; y < height; y += 1) {
    const row = [0];
    for (let x = 0; x < width; x += 1) row.push(...(x < width / 2 ? [30, 110, 200] : [240, 180, 40]));
    rows.push(Buffer.from(row));
  }
  return Buffer.concat([
    Buffer.from([137, 80, 78, 71, 13, 10, 26, 10]),
    chunk('IHDR', ihdr),
    chunk('IDAT', deflateSync(Buffer.concat(rows))),
    chunk('IEND', Buffer.alloc(0)),
  ]);
}

describe('own profile and avatar', () => {
  it('edits the name, then loads, moves and saves a picture as a small JPEG', async () => {
    const core = new FakeCore({
      state: state_with({
        consent_given: true,
        screen: 'GroupFeedMember',
        overlay: 'SelfProfileEdit',
        active_list: 'Membership',
        active_index: 0,
        active_group_name: 'Hikers',
      }),
    });
    const { page, errors } = await env.open(core);
    await page.getByTestId('self_profile_edit_overlay').waitFor();
    await page.getByTestId('self_profile_nickname_input').fill('Ann');
    await page.getByTestId('self_profile_nickname_save').click();
    await until(() => core.actions.some((a) => a.type === 'SetOwnNickname'));
    assert.deepEqual(core.actions.find((a) => a.type === 'SetOwnNickname').value, {
      list: 'Membership',
      index: 0,
      nickname: 'Ann',
    });
    await screenshot(page, 'self_profile_edit.png');

    core.pickedImage = await two_band_png(300, 160);
    core.state.overlay = 'SelfAvatarEdit';
    await emit(page, 'dialog_changed', null);
    await page.getByTestId('self_avatar_edit_overlay').waitFor();
    await page.getByTestId('avatar_pick_button').click();
    await page.locator('[data-testid="avatar_save_button"]:not(.disabled)').waitFor();
    const box = await page.getByTestId('avatar_preview').boundingBox();
    await page.mouse.move(box.x + 100, box.y + 100);
    await page.mouse.down();
    await page.mouse.move(box.x + 130, box.y + 110);
    await page.mouse.up();
    await screenshot(page, 'self_avatar_edit.png');
    await page.getByTestId('avatar_save_button').click();
    await until(() => core.actions.some((a) => a.type === 'CloseOverlay'), { timeout: 10000 });
    const saved = core.actions.find((a) => a.type === 'SetOwnAvatar').value.image;
    assert.deepEqual(saved.slice(0, 2), [0xff, 0xd8]);
    assert.ok(saved.length <= 32768);
    assert.equal(core.dispatched().at(-1), 'CloseOverlay');
    assert.deepEqual(errors, []);
    await page.close();
  });
});

describe('priority send overlay', () => {
  it('writes a priority text, picks files, sends them and closes', async () => {
    const core = new FakeCore({
      state: state_with({
        consent_given: true,
        screen: 'GroupFeedOwner',
        overlay: 'PrioritySend',
        active_group_name: 'Hikers',
        priority_selected_slots: [2, 3],
      }),
    });
    core.pickedFiles = [
      { path: '/home/u/route.gpx', name: 'route.gpx', size: 2048 },
      { path: '/home/u/map.pdf', name: 'map.pdf', size: 90000 },
    ];
    const { page, errors } = await env.open(core);
    await page.getByTestId('priority_send_overlay').waitFor();
    await page.getByTestId('priority_send_input').fill('Storm coming, head back now');
    await page.getByTestId('priority_attach').click();
    await page.getByTestId('priority_pending_attachment_1').waitFor();
    await screenshot(page, 'priority_send.png');
    await page.getByTestId('priority_send_button').click();
    await until(() => core.actions.some((a) => a.type === 'SendPriorityFiles'));
    assert.deepEqual(
      core.actions.find((a) => a.type === 'SendPriorityFiles').value.files.map((f) => f.display_name),
      ['route.gpx', 'map.pdf'],
    );
    assert.equal(core.state.priority_draft, 'Storm coming, head back now');
    await page.getByTestId('priority_send_close').click();
    await until(async () => (await page.getByTestId('priority_send_overlay').count()) === 0);
    assert.equal(core.dispatched().at(-1), 'CancelPriorityCompose');
    assert.deepEqual(errors, []);
    await page.close();
  });
});

describe('call overlay', () => {
  it('shows an incoming call over the lock screen and answers it', async () => {
    const core = new FakeCore({ gateLocked: true });
    core.callState = { phase: 'INCOMING', peer_name: 'Mira', call_id: 'ab12', muted: false, message: '' };
    const { page, errors } = await env.open(core);
    await page.getByTestId('call_overlay').waitFor();
    await screenshot(page, 'call_incoming_locked.png');
    await page.getByTestId('call_btn_answer').click();
    await until(() => core.count('call_action') === 1);
    assert.deepEqual(core.args_of('call_action'), [{ action: 'ANSWER_INCOMING', callId: 'ab12' }]);
    await emit(page, 'call_state', { phase: 'ACTIVE', peer_name: 'Mira', call_id: 'ab12', muted: false, message: '' });
    await page.locator('[data-testid="call_overlay"][data-phase="ACTIVE"]').waitFor();
    await screenshot(page, 'call_active.png');
    await emit(page, 'call_state', {
      phase: 'FAILED',
      peer_name: 'Mira',
      call_id: 'ab12',
      muted: false,
      message: 'ended',
    });
    await until(async () => (await page.getByTestId('call_overlay').count()) === 0);
    assert.equal(await page.getByTestId('call_overlay').count(), 0);
    assert.deepEqual(errors, []);
    await page.close();
  });
});
