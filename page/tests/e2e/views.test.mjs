import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { FakeCore, base_state, participant } from './fake_core.mjs';
import { emit, marker, settled, screenshot, until, use_page_env } from './harness.mjs';

const env = use_page_env();

const state_with = (changes) => ({ ...base_state(), ...changes });
const text_of = (page, id) => page.getByTestId(id).textContent();
const has_text = (page, id, text) => until(async () => (await text_of(page, id)).includes(text));

describe('menu and settings', () => {
  it('draws the drawer, switches language, opens settings, storage and the re-entry setup', async () => {
    const core = new FakeCore({
      state: state_with({
        consent_given: true,
        menu_open: true,
        groups_count: 2,
        membership_count: 1,
        notify_groups_regular: true,
        notify_groups_priority: true,
        settings_delete_key_enabled: true,
      }),
    });
    const dict = core.texts.en;
    const { page, errors } = await env.open(core);
    await page.getByTestId('menu_drawer').waitFor();
    await has_text(page, 'menu_row_groups', `${dict['menu.groups']} (2)`);
    assert.equal(await text_of(page, 'menu_row_membership'), dict['menu.membership']);
    assert.equal(await page.getByTestId('menu_row_channels').count(), 0);
    assert.equal(await page.getByTestId('menu_groups_notification_priority').count(), 1);
    // The drawer lies above its backdrop, at the window's left edge.
    const box = await page.getByTestId('menu_drawer').boundingBox();
    assert.deepEqual([box.x, box.width], [0, 280]);
    await page.getByTestId('menu_row_language').click();
    await page.getByTestId('menu_lang_grid').waitFor();
    const cells = await page
      .locator('[data-testid^="menu_lang_"]:not([data-testid="menu_lang_grid"])')
      .evaluateAll((els) => els.map((e) => e.textContent));
    assert.deepEqual(cells, ['EN', 'PL', 'RU', 'JA', 'BE', 'ES']);
    await screenshot(page, 'menu.png');

    await page.getByTestId('menu_lang_ja').click();
    await until(async () => (await page.getByTestId('menu_lang_grid').count()) === 0);
    await has_text(page, 'menu_row_legal', core.texts.ja['menu.legal']);
    assert.deepEqual(core.args_of('i18n_set_locale'), [{ tag: 'ja' }]);
    await page.getByTestId('menu_row_language').click();
    await page.getByTestId('menu_lang_en').click();
    await has_text(page, 'menu_row_legal', dict['menu.legal']);

    await page.getByTestId('menu_row_settings').click();
    await page.getByTestId('settings_screen').waitFor();
    await page.getByTestId('settings_delete_key_warning').waitFor();
    await page.getByTestId('settings_row_disable_screen_protection').click();
    await until(
      async () => (await page.locator('[data-testid="settings_row_disable_screen_protection"] .checked').count()) === 1,
    );
    await screenshot(page, 'settings.png');

    await page.getByTestId('settings_row_storage').click();
    await page.getByTestId('storage_overlay').waitFor();
    await screenshot(page, 'storage.png');
    await page.getByTestId('settings_back').click();

    // No scenario stored: the switch opens the setup.
    await page.getByTestId('reentry_setup_enable_row').click();
    await page.getByTestId('reentry_setup_overlay').waitFor();
    await page.getByTestId('reentry_setup_start_double').click();
    await page.getByTestId('reentry_setup_count_3').click();
    await page.getByTestId('reentry_setup_number_0').fill('7');
    await page.getByTestId('reentry_setup_number_1').fill('42');
    await page.getByTestId('reentry_setup_number_2').pressSequentially('1000');
    assert.equal(await page.getByTestId('reentry_setup_number_2').inputValue(), '100');
    await page.getByTestId('reentry_setup_end_single').click();
    await page.getByTestId('reentry_setup_save').scrollIntoViewIfNeeded();
    // The modal keeps within the window; only its form scrolls.
    const modal = await page.getByTestId('reentry_setup_overlay').boundingBox();
    assert.ok(modal.y >= 0 && modal.y + modal.height <= 760, JSON.stringify(modal));
    await screenshot(page, 'reentry_setup.png');
    await page.getByTestId('reentry_setup_save').click();
    await until(async () => (await page.getByTestId('reentry_setup_overlay').count()) === 0);
    assert.deepEqual(core.args_of('reentry_save'), [{ startClicks: 2, numbers: [7, 42, 100], endClicks: 1 }]);
    assert.equal(await page.getByTestId('reentry_setup_enable_checkbox').getAttribute('class'), 'checkbox-box checked');

    assert.deepEqual(core.dispatched(), ['MenuSettings', 'ToggleScreenProtectionDisabled']);
    assert.deepEqual(errors, []);
    await page.close();
  });
});

describe('key deletion', () => {
  it('asks over the drawer, works, and shows the done screen', async () => {
    const core = new FakeCore({ state: state_with({ menu_open: true, settings_delete_key_enabled: true }) });
    core.deleteKeyRefusal = { state: 'key_gone', code: 'detach_pending', cleanup_pending: false };
    const dict = core.texts.en;
    const { page } = await env.open(core);
    await page.getByTestId('menu_row_delete_key').click();
    await settled(page);
    assert.equal(await page.getByTestId('delete_key_overlay').count(), 0);
    await page.getByTestId('menu_row_delete_key').dblclick();
    await page.getByTestId('delete_key_overlay').waitFor();
    await has_text(page, 'delete_key_overlay', dict['menu.confirm.delete_key_body']);
    assert.equal(await page.evaluate(() => document.activeElement?.dataset.testid), 'delete_key_confirm');
    await screenshot(page, 'delete_key_confirm.png');
    // A click on the dim layer outside the box dismisses.
    await page.mouse.click(410, 10);
    await until(async () => (await page.getByTestId('delete_key_overlay').count()) === 0);

    await page.getByTestId('menu_row_delete_key').dblclick();
    await page.getByTestId('delete_key_confirm').click();
    await page.getByTestId('delete_key_done').waitFor();
    await page.getByTestId('delete_key_cleanup_pending').waitFor();
    await screenshot(page, 'delete_key_done.png');
    await page.getByTestId('delete_key_acknowledge').click();
    await page.getByTestId('main_screen').waitFor();
    assert.equal(core.count('delete_local_key'), 1);
    assert.equal(core.count('acknowledge_delete_key_result'), 1);
    assert.deepEqual(core.dispatched(), []);
    await page.close();
  });
});

describe('a start in memory', () => {
  it('names the locked keyring in the language, then goes on with the in-memory notice', async () => {
    for (const locale of ['en', 'ja']) {
      const core = new FakeCore({ state: state_with({ persistence_active: false }), locale });
      core.deleteKeyStatus = {
        state: 'indeterminate',
        code: 'keyring_unavailable',
        key_was_absent: false,
        cleanup_pending: false,
        blocks_previous_runtime: true,
      };
      core.startupProblem = { code: 'keyring_unavailable', cause: 'keyring_locked' };
      const dict = core.dictionary();
      const { page } = await env.open(core);
      await page.getByTestId('startup_problem').waitFor();
      await has_text(page, 'startup_cause', dict['startup.cause_keyring_locked']);
      await has_text(page, 'startup_data', dict['startup.data_kept']);
      assert.equal(await text_of(page, 'startup_retry'), dict['startup.retry']);
      await screenshot(page, `startup_keyring_locked_${locale}.png`);
      await page.getByTestId('startup_continue').click();
      await page.getByTestId('main_screen').waitFor();
      await has_text(page, 'persistence_inactive_indicator', dict['desktop.persistence_ephemeral']);
      assert.equal(await page.getByTestId('delete_key_blocked').count(), 0);
      assert.equal(core.count('startup_retry'), 0);
      await page.close();
    }
  });
});

describe('lock screen', () => {
  it('opens only to the scenario and gives no sign of the clicks', async () => {
    const core = new FakeCore({ gateLocked: true });
    core.unlockClicks = [null, 5, 9, null, null];
    const { page, errors } = await env.open(core);
    await page.getByTestId('reentry_screen').waitFor();
    await screenshot(page, 'lock_screen.png');
    const click = (id) => page.getByTestId(id).click();
    // A wrong number starts over; the screen stays as it was.
    await click('reentry_header');
    await click('reentry_slot_5');
    await click('reentry_slot_8');
    await until(() => core.count('reentry_click') === 3);
    const html = await page.getByTestId('reentry_list').innerHTML();
    // A drag off the slot is no click.
    const slot = await page.getByTestId('reentry_slot_9').boundingBox();
    await page.mouse.move(slot.x + 19, slot.y + 19);
    await page.mouse.down();
    await page.mouse.move(slot.x + 26, slot.y + 19);
    await page.mouse.up();
    await marker(page);
    assert.equal(core.count('reentry_click'), 3);
    assert.equal(await page.getByTestId('reentry_list').innerHTML(), html);

    await click('reentry_header_title');
    await click('reentry_slot_number_5');
    await click('reentry_slot_9');
    // Beside the slot inside a row counts as the empty area.
    const row = await page.getByTestId('reentry_row_3').boundingBox();
    await page.mouse.click(row.x + row.width - 20, row.y + 19);
    await click('reentry_menu_button');
    await page.getByTestId('main_screen').waitFor();
    assert.deepEqual(
      core.args_of('reentry_click').map((a) => a.slot),
      [null, 5, 8, null, 5, 9, null, null],
    );
    assert.equal(await page.evaluate(() => document.documentElement.className), '');
    assert.deepEqual(errors, []);
    await page.close();
  });
});

const ownerParticipants = [
  participant(1, { display_name: 'Anna', is_self: true }),
  participant(2, { display_name: 'Boris', unread_count: 2, priority_unacked: 1 }),
  participant(3, { display_name: 'Cyril', priority_acked: 3 }),
  participant(4, { is_occupied: false }),
  participant(5, { is_occupied: false }),
];

describe('owner feed', () => {
  it('draws the slots, shows an invitation with its QR, restricts and asks to remove', async () => {
    const core = new FakeCore({
      state: state_with({
        screen: 'GroupFeedOwner',
        active_list: 'Groups',
        active_index: 0,
        active_group_name: 'Family',
        priority_selected_slots: [3],
        priority_count: 1,
        priority_monitor_rows: [{ sender_slot: 2, recipient_slots: [1, 3] }],
      }),
    });
    core.participants = ownerParticipants;
    const dict = core.texts.en;
    const { page, errors } = await env.open(core);
    await page.getByTestId('group_feed_owner_screen').waitFor();
    await has_text(page, 'slot_empty_4', dict['group_feed.invite_participant']);
    assert.equal(await text_of(page, 'group_feed_header_title'), 'Family');
    assert.equal(await text_of(page, 'priority_unacked_2'), '1');
    assert.equal(await text_of(page, 'priority_acked_3'), '3');
    const pill = await page.getByTestId('slot_occupied_2').boundingBox();
    assert.equal(pill.height, 44);
    await screenshot(page, 'group_feed_owner.png');

    await page.getByTestId('priority_count_badge').click();
    await page.getByTestId('priority_monitor_row_2').waitFor();
    assert.equal(await text_of(page, 'priority_monitor_row_2'), '2 → 1, 3');
    await page.locator('.overlay-close').click();
    await until(async () => (await page.getByTestId('priority_monitor_overlay').count()) === 0);

    await page.getByTestId('slot_empty_5').click();
    await page.getByTestId('invite_overlay').waitFor();
    await until(async () => (await page.locator('[data-testid="invite_qr_image"] rect').count()) > 0);
    assert.equal(await text_of(page, 'invite_text_code'), 'K7M3QX9P');
    assert.equal(await text_of(page, 'invite_timer'), '10:00');
    core.inviteSeconds = 75;
    await has_text(page, 'invite_timer', '01:15');
    const qr = await page.getByTestId('invite_qr_image').boundingBox();
    assert.deepEqual([qr.width, qr.height], [200, 200]);
    await screenshot(page, 'invite_code.png');
    await page.getByTestId('invite_save_button').click();
    await until(async () => (await page.getByTestId('invite_overlay').count()) === 0);
    assert.equal(core.count('invite_qr_matrix'), 1);

    await page.getByTestId('slot_occupied_2').dblclick();
    await page.getByTestId('chat_owner_restriction').waitFor();
    await page.getByTestId('restrict_scope_for_all').check();
    await page.getByTestId('restrict_duration_6').click();
    await until(() => core.actions.filter((a) => a.type === 'SetParticipantBlock').length === 2);
    await screenshot(page, 'owner_restriction.png');
    await page.getByTestId('restrict_remove').click();
    await page.getByTestId('entity_removal_confirm_overlay').waitFor();
    // The question is drawn above the restriction it came from.
    const layers = await page
      .locator('.overlay-dim')
      .evaluateAll((els) => els.map((e) => e.firstElementChild.dataset.testid));
    assert.deepEqual(layers, ['chat_owner_restriction', 'entity_removal_confirm_overlay']);
    await screenshot(page, 'remove_participant_confirm.png');

    assert.deepEqual(core.actions, [
      { type: 'TapPriorityCount' },
      { type: 'CloseOverlay' },
      { type: 'GenerateGroupInvite' },
      { type: 'SaveInvite' },
      { type: 'LongTapParticipant', value: { slot_index: 2 } },
      {
        type: 'SetParticipantBlock',
        value: { block_plain: true, block_priority: false, block_for_me: false, block_for_all: true, block_secs: 600 },
      },
      {
        type: 'SetParticipantBlock',
        value: {
          block_plain: true,
          block_priority: false,
          block_for_me: false,
          block_for_all: true,
          block_secs: 86400,
        },
      },
      { type: 'RequestRemoveParticipant', value: { slot_index: 2 } },
    ]);
    assert.deepEqual(errors, []);
    await page.close();
  });
});

describe('member feed', () => {
  it("draws the own row, mutes a participant, and asks for a channel's details", async () => {
    const core = new FakeCore({
      state: state_with({
        screen: 'GroupFeedMember',
        active_list: 'Membership',
        active_index: 0,
        active_group_name: 'Book club',
        notify_global_regular: true,
      }),
    });
    core.participants = [
      participant(1, { display_name: 'Owner' }),
      participant(2, { is_self: true }),
      participant(3, { display_name: 'Dana', unread_count: 1 }),
      participant(4, { is_occupied: false }),
    ];
    const dict = core.texts.en;
    const { page, errors } = await env.open(core);
    await page.getByTestId('group_feed_member_screen').waitFor();
    await has_text(page, 'self_slot_name_2', dict['group_feed.you']);
    assert.equal(await page.getByTestId('slot_creator').count(), 1);
    assert.match(await text_of(page, 'slot_occupied_4'), /—/);
    await screenshot(page, 'group_feed_member.png');

    await page.getByTestId('slot_occupied_3').click();
    await until(() => core.actions.length === 1);
    await page.getByTestId('slot_occupied_3').dblclick();
    await page.getByTestId('chat_personal_mute').waitFor();
    await page.getByTestId('mute_duration_3').click();
    await page.getByTestId('mute_block_priority').check();
    await until(() => core.actions.length === 3);
    await screenshot(page, 'personal_mute.png');
    await page.getByTestId('mute_cancel').click();
    await until(() => core.actions.length === 4);
    assert.deepEqual(core.actions.slice(0, 3), [
      { type: 'TapParticipant', value: { slot_index: 3 } },
      { type: 'LongTapParticipant', value: { slot_index: 3 } },
      {
        type: 'SetParticipantBlock',
        value: { block_plain: false, block_priority: true, block_for_me: false, block_for_all: true, block_secs: 7200 },
      },
    ]);

    // The channel variant of the invitation, opened from a chat.
    core.state.screen = 'Chat';
    core.state.overlay = 'InviteCode';
    core.state.invite_code = 'Q2W3E4R5';
    await emit(page, 'dialog_changed', { revision: 1 });
    await page.getByTestId('channel_invite_details').waitFor();
    assert.equal(await page.getByTestId('invite_save_button').isDisabled(), true);
    await page.getByTestId('channel_name_input').fill('Walks');
    await page.getByTestId('channel_initiator_nickname_input').fill('Ann');
    await until(async () => (await page.getByTestId('invite_save_button').isDisabled()) === false);
    await screenshot(page, 'invite_channel.png');
    const details = core.actions.filter((a) => a.type === 'SetPendingChannelDetails').at(-1);
    assert.deepEqual(details.value, { invite_code: 'Q2W3E4R5', channel_name: 'Walks', initiator_nickname: 'Ann' });
    assert.deepEqual(errors, []);
    await page.close();
  });
});
