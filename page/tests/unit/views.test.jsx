import { beforeEach, describe, expect, it, vi } from 'vitest';
import { act } from 'react';
import baseState from '../fixtures/app_state.json';
import { $, all, click, host, key, program, render, rerender, sent, settle, type, unmount, use_dom } from './dom.jsx';

vi.mock('../../src/ipc.js', () => import('./ipc_mock.js'));

const { MenuDrawer, SettingsScreen } = await import('../../src/views/menu_settings.jsx');
const { GroupFeedMemberScreen, GroupFeedOwnerScreen } = await import('../../src/views/group_feed.jsx');
const { OverlayHost } = await import('../../src/views/overlays.jsx');
const { DestructiveOverlayHost } = await import('../../src/views/destructive_overlay.jsx');
const { ReentrySettingsBlock, LockScreen } = await import('../../src/views/reentry.jsx');
const { InviteCodeBoxes } = await import('../../src/views/invite_code_boxes.jsx');
const wiring = await import('../../src/wiring.js');

use_dom({ fake_timers: true });

// The page here runs in Japanese, with English to switch to.
const LOCALES = {
  i18n_current_locale: 'ja',
  i18n_supported_locales: [
    { tag: 'en', name: 'English' },
    { tag: 'ja', name: '日本語' },
  ],
  i18n_dictionary: {},
};
beforeEach(() => {
  program.fallback = (cmd) => LOCALES[cmd] ?? null;
});

async function dblclick(id) {
  await click(id, { detail: 1 });
  await click(id, { detail: 2 });
  await act(async () => {
    $(id).dispatchEvent(new MouseEvent('dblclick', { bubbles: true }));
  });
}
async function toggle(id) {
  await act(async () => {
    $(id).click();
  });
}

const view = (changes = {}) => ({ ...structuredClone(baseState), ...changes });

describe('MenuDrawer', () => {
  it('has no conditional section with nothing to list', async () => {
    await render(<MenuDrawer view={view()} dispatch={vi.fn()} />);
    expect(host.querySelector('.menu-section')).toBeNull();
    expect(all('menu_row_')).toEqual(['menu_row_home', 'menu_row_settings', 'menu_row_language', 'menu_row_legal']);
    expect($('menu_drawer').textContent).toContain('v0.1.0');
  });

  it('shows the delete-key row alone when only the setting is on; one click does nothing', async () => {
    const onRequestDeleteKey = vi.fn();
    const dispatch = vi.fn();
    await render(
      <MenuDrawer
        view={view({ settings_delete_key_enabled: true })}
        dispatch={dispatch}
        onRequestDeleteKey={onRequestDeleteKey}
      />,
    );
    expect(host.querySelector('.menu-section').textContent).toBe('menu.section_conditional');
    expect(all('menu_row_').slice(4)).toEqual(['menu_row_delete_key']);
    await click('menu_row_delete_key');
    await settle(500);
    expect(onRequestDeleteKey).not.toHaveBeenCalled();
    await dblclick('menu_row_delete_key');
    expect(onRequestDeleteKey).toHaveBeenCalledTimes(1);
    await key('menu_row_delete_key', 'Enter');
    expect(onRequestDeleteKey).toHaveBeenCalledTimes(2);
    expect(dispatch).not.toHaveBeenCalled();
  });

  it('shows the list rows with counts and dots and sends their actions', async () => {
    const dispatch = vi.fn();
    await render(
      <MenuDrawer
        view={view({ groups_count: 1, membership_count: 2, channels_count: 3, notify_membership_priority: true })}
        dispatch={dispatch}
      />,
    );
    expect($('menu_row_groups').textContent).toBe('menu.groups');
    expect($('menu_row_membership').textContent).toBe('menu.membership (2)');
    expect($('menu_membership_notification_priority')).not.toBeNull();
    expect($('menu_groups_notification_signals')).toBeNull();
    for (const id of [
      'menu_close',
      'menu_row_home',
      'menu_row_settings',
      'menu_row_legal',
      'menu_row_groups',
      'menu_row_membership',
      'menu_row_channels',
    ]) {
      await click(id);
    }
    expect(sent(dispatch).map((a) => a.type)).toEqual([
      'ToggleMenu',
      'MenuHome',
      'MenuSettings',
      'OpenLegal',
      'OpenGroupsList',
      'OpenMembershipList',
      'OpenChannelsList',
    ]);
    expect(sent(dispatch).every((a) => !('value' in a))).toBe(true);
  });

  it('marks the provider locale in the grid and closes it at once on a pick', async () => {
    program.answers.i18n_set_locale = () => new Promise(() => {});
    await render(<MenuDrawer view={view({ locale: 'en' })} dispatch={vi.fn()} />);
    expect($('menu_lang_grid')).toBeNull();
    await click('menu_row_language');
    expect($('menu_lang_ja').style.fontWeight).toBe('800');
    expect($('menu_lang_en').style.fontWeight).toBe('500');
    expect($('menu_lang_ja').textContent).toBe('JA');
    expect($('menu_lang_ja').title).toBe('日本語');
    await click('menu_lang_en');
    expect($('menu_lang_grid')).toBeNull();
    expect(program.calls.filter((c) => c.cmd === 'i18n_set_locale')).toEqual([
      { cmd: 'i18n_set_locale', args: { tag: 'en' } },
    ]);
  });
});

describe('SettingsScreen', () => {
  const screen = (props) => (
    <SettingsScreen
      settingsDeleteKeyEnabled={false}
      settingsScreenProtectionDisabled={false}
      {...wiring.settings_callbacks(props.dispatch)}
      {...props}
    />
  );

  it('shows the warning only with the delete key on, and the toggles follow the state', async () => {
    const dispatch = vi.fn();
    await render(screen({ dispatch, settingsDeleteKeyEnabled: true }));
    expect($('settings_delete_key_warning').children.length).toBe(3);
    expect($('settings_row_enable_delete_key').querySelector('.checkbox-box.checked')).not.toBeNull();
    expect($('settings_row_disable_screen_protection').querySelector('.checked')).toBeNull();
    await click('settings_row_enable_delete_key');
    await click('settings_row_disable_screen_protection');
    await click('settings_row_about');
    expect(sent(dispatch).map((a) => a.type)).toEqual([
      'ToggleDeleteKeyEnabled',
      'ToggleScreenProtectionDisabled',
      'OpenAbout',
    ]);
  });

  it('opens the storage view and comes back without an action', async () => {
    const dispatch = vi.fn();
    await render(screen({ dispatch }));
    expect($('settings_delete_key_warning')).toBeNull();
    await click('settings_row_storage');
    expect($('storage_overlay')).not.toBeNull();
    expect($('storage_place_device_active')).not.toBeNull();
    expect($('storage_place_provider').getAttribute('aria-disabled')).toBe('true');
    expect($('storage_place_provider_active')).toBeNull();
    await click('settings_back');
    expect($('settings_row_about')).not.toBeNull();
    await click('settings_row_storage');
    await click('storage_overlay_close');
    expect($('storage_overlay')).toBeNull();
    expect(dispatch).not.toHaveBeenCalled();
    await click('settings_back');
    expect(sent(dispatch)).toEqual([{ type: 'NavigateBack' }]);
  });
});

describe('ReentrySettingsBlock', () => {
  const stored = { enabled: true, configured: true, start_clicks: 2, numbers: [7, 42], end_clicks: 1 };

  it('opens the setup with no stored scenario and sends nothing', async () => {
    program.answers.reentry_config_read = () => Promise.reject('refused');
    await render(<ReentrySettingsBlock />);
    expect($('reentry_setup_enable_checkbox').className).toBe('checkbox-box');
    await click('reentry_setup_enable_row');
    expect($('reentry_setup_overlay')).not.toBeNull();
    expect($('reentry_setup_save')).toBeNull();
    expect(program.calls.filter((c) => c.cmd.startsWith('reentry_')).map((c) => c.cmd)).toEqual([
      'reentry_config_read',
    ]);
  });

  it('switches the lock off by the program answer and shows a failed switch', async () => {
    program.answers.reentry_config_read = () => stored;
    program.answers.reentry_set_enabled = ({ enabled }) => ({ ...stored, enabled });
    await render(<ReentrySettingsBlock />);
    expect($('reentry_setup_enable_checkbox').className).toBe('checkbox-box checked');
    await click('reentry_setup_enable_row');
    expect(program.calls.find((c) => c.cmd === 'reentry_set_enabled').args).toEqual({ enabled: false });
    expect($('reentry_setup_enable_checkbox').className).toBe('checkbox-box');
    program.answers.reentry_set_enabled = () => Promise.reject('unavailable');
    await click('reentry_setup_enable_row');
    expect($('reentry_setup_error').textContent).toBe('settings.reentry.error_save_unavailable');
    expect($('reentry_setup_enable_checkbox').className).toBe('checkbox-box');
  });

  it('edits the stored scenario in the overlay and saves it', async () => {
    program.answers.reentry_config_read = () => stored;
    program.answers.reentry_save = () => Promise.reject('write_failed');
    await render(<ReentrySettingsBlock />);
    await click('reentry_setup_open_row');
    expect($('reentry_setup_number_1').value).toBe('42');
    expect($('reentry_setup_start_double').dataset.selected).toBe('true');
    await click('reentry_setup_count_3');
    expect(all('reentry_setup_number_')).toEqual([
      'reentry_setup_number_0',
      'reentry_setup_number_1',
      'reentry_setup_number_2',
    ]);
    expect($('reentry_setup_save')).toBeNull();
    for (const refused of ['101', '1000', 'a']) await type('reentry_setup_number_2', refused);
    expect($('reentry_setup_number_2').value).toBe('');
    await type('reentry_setup_number_2', '0');
    expect($('reentry_setup_number_2').value).toBe('0');
    expect($('reentry_setup_save')).toBeNull();
    await type('reentry_setup_number_2', '100');
    await click('reentry_setup_save');
    // Failed: the overlay stays with the error under the warning.
    expect($('reentry_setup_overlay').contains($('reentry_setup_error'))).toBe(true);
    expect($('reentry_setup_error').textContent).toBe('settings.reentry.error_save_failed');
    program.answers.reentry_save = (args) => ({
      enabled: true,
      configured: true,
      start_clicks: args.startClicks,
      numbers: args.numbers,
      end_clicks: args.endClicks,
    });
    await click('reentry_setup_save');
    expect(program.calls.filter((c) => c.cmd === 'reentry_save').at(-1).args).toEqual({
      startClicks: 2,
      numbers: [7, 42, 100],
      endClicks: 1,
    });
    expect($('reentry_setup_overlay')).toBeNull();
    expect($('reentry_setup_error')).toBeNull();
    await click('reentry_setup_open_row');
    expect($('reentry_setup_number_2').value).toBe('100');
    // The dim layer closes and drops unsaved entries.
    await type('reentry_setup_number_0', '9');
    await click('reentry_setup_overlay_dim');
    await click('reentry_setup_open_row');
    expect($('reentry_setup_number_0').value).toBe('7');
  });

  it('opens an empty form for a stored scenario with a click count out of range', async () => {
    program.answers.reentry_config_read = () => ({ ...stored, start_clicks: 5 });
    await render(<ReentrySettingsBlock />);
    await click('reentry_setup_open_row');
    expect($('reentry_setup_numbers')).toBeNull();
    expect(host.querySelectorAll('[data-selected="true"]').length).toBe(0);
  });
});

describe('LockScreen', () => {
  async function press(id, { dx = 0, dy = 0, button = 0 } = {}) {
    const el = $(id);
    await act(async () => {
      el.dispatchEvent(new MouseEvent('mousedown', { bubbles: true, button, clientX: 100, clientY: 100 }));
      el.dispatchEvent(new MouseEvent('click', { bubbles: true, button, clientX: 100 + dx, clientY: 100 + dy }));
    });
  }

  it('counts clicks within 4 px of the press, on slots and elsewhere', async () => {
    const onSlotClicked = vi.fn();
    const onEmptyAreaClicked = vi.fn();
    await render(<LockScreen onSlotClicked={onSlotClicked} onEmptyAreaClicked={onEmptyAreaClicked} />);
    expect(all('reentry_row_').length).toBe(100);
    await press('reentry_slot_number_42', { dx: 4, dy: -4 });
    await press('reentry_slot_42', { dx: 5 });
    await press('reentry_slot_42', { button: 2 });
    await press('reentry_row_7');
    await press('reentry_header');
    expect(onSlotClicked.mock.calls).toEqual([[42]]);
    expect(onEmptyAreaClicked).toHaveBeenCalledTimes(2);
    const cls = document.documentElement.className;
    expect(['reentry-polosa-skryta', 'reentry-polosa-prozrachna']).toContain(cls);
    expect(document.body.classList.contains(cls)).toBe(true);
    expect($('reentry_list').className).toBe(cls);
    await unmount();
    expect(document.documentElement.className).toBe('');
  });
});

describe('group feeds', () => {
  const participants = [
    {
      slotIndex: 1,
      displayName: 'Anna',
      isOccupied: true,
      isSelf: true,
      unreadCount: 0,
      priorityUnacked: 0,
      priorityAcked: 0,
    },
    {
      slotIndex: 2,
      displayName: null,
      isOccupied: true,
      isSelf: false,
      unreadCount: 3,
      priorityUnacked: 1,
      priorityAcked: 2,
    },
    {
      slotIndex: 3,
      displayName: 'Cyril',
      isOccupied: true,
      isSelf: false,
      unreadCount: 0,
      priorityUnacked: 0,
      priorityAcked: 0,
    },
    {
      slotIndex: 4,
      displayName: null,
      isOccupied: false,
      isSelf: false,
      unreadCount: 0,
      priorityUnacked: 0,
      priorityAcked: 0,
    },
  ];

  const owner = (dispatch, extra = {}) => (
    <GroupFeedOwnerScreen
      groupName="Family"
      participants={participants}
      avatarUrls={{ 2: 'blob:x' }}
      selectedSlots={[3]}
      priorityCount={0}
      priorityAllActive={false}
      {...wiring.group_feed_owner_callbacks(dispatch)}
      {...extra}
    />
  );

  it('draws the owner rows by kind with their marks', async () => {
    await render(owner(vi.fn()));
    expect($('group_feed_header_title').textContent).toBe('Family');
    expect($('slot_creator')).not.toBeNull();
    expect($('self_slot_name_1').textContent).toBe('Anna');
    expect($('priority_count_badge').textContent).toBe('0');
    expect($('slot_occupied_2').textContent).toContain('—');
    expect($('unread_dot_2')).not.toBeNull();
    expect($('priority_unacked_2').textContent).toBe('1');
    expect($('priority_acked_2').textContent).toBe('2');
    expect($('unread_dot_3')).toBeNull();
    expect($('priority_unacked_3')).toBeNull();
    expect($('priority_select_checkbox_3').textContent).toBe('✓');
    expect($('priority_select_checkbox_2').textContent).toBe('');
    expect($('slot_avatar_2').style.backgroundImage).toContain('blob:x');
    expect($('slot_empty_4').textContent).toContain('group_feed.invite_participant');
    expect($('chat_strip_1')).toBeNull();
    expect($('chat_strip_2')).not.toBeNull();
  });

  it('sends tap late, long tap alone, priority box and free slot at once', async () => {
    const dispatch = vi.fn();
    await render(owner(dispatch));
    await click('slot_occupied_3');
    await settle(279);
    expect(dispatch).not.toHaveBeenCalled();
    await settle(1);
    await dblclick('slot_occupied_2');
    await settle(400);
    await click('priority_select_checkbox_2');
    await click('slot_empty_4');
    await click('note_button');
    await click('priority_all_button');
    await click('priority_count_badge');
    await click('group_settings_button');
    await click('self_slot_name_1');
    await act(async () => {
      $('self_slot_avatar_1').dispatchEvent(new MouseEvent('dblclick', { bubbles: true }));
    });
    await settle(400);
    expect(sent(dispatch)).toEqual([
      { type: 'TapParticipant', value: { slot_index: 3 } },
      { type: 'LongTapParticipant', value: { slot_index: 2 } },
      { type: 'TogglePriorityRecipient', value: { slot_index: 2 } },
      { type: 'GenerateGroupInvite' },
      { type: 'TapNote', value: { slot_index: 1 } },
      { type: 'TapPriorityAll' },
      { type: 'TapPriorityCount' },
      { type: 'OpenGroupSettings' },
      { type: 'LongTapSelfSlot', value: { slot_index: 1, zone: 'Avatar' } },
    ]);
  });

  it('sends nothing when the screen goes away within 280 ms of a click', async () => {
    const dispatch = vi.fn();
    await render(owner(dispatch));
    await click('slot_occupied_3');
    await rerender(<div />);
    await settle(500);
    expect(dispatch).not.toHaveBeenCalled();
  });

  it('draws the member feed: own row, creator, free entries as participants', async () => {
    const dispatch = vi.fn();
    const member = [
      { ...participants[0], isSelf: false, displayName: 'Owner' },
      { ...participants[2], isSelf: true, displayName: null },
      participants[3],
    ];
    await render(
      <GroupFeedMemberScreen
        groupName="G"
        participants={member}
        avatarUrls={{}}
        selectedSlots={[]}
        {...wiring.group_feed_member_callbacks(dispatch)}
      />,
    );
    expect($('slot_creator').textContent).toContain('Owner');
    expect($('slot_creator').querySelector('span:nth-child(3)').style.fontWeight).toBe('700');
    expect($('self_slot_name_3').textContent).toBe('group_feed.you');
    expect($('slot_occupied_4').textContent).toContain('—');
    expect($('group_settings_button')).toBeNull();
    expect($('priority_count_badge')).toBeNull();
    await click('note_button');
    expect(sent(dispatch)).toEqual([{ type: 'TapNote', value: { slot_index: 3 } }]);
  });

  it('says on both feeds when the group could not be read', async () => {
    await render(owner(vi.fn()));
    expect($('group_feed_unreadable')).toBeNull();
    await rerender(owner(vi.fn(), { groupUnreadable: true }));
    expect($('group_feed_unreadable').textContent).toBe('group_feed.unreadable');
    await rerender(
      <GroupFeedMemberScreen
        groupName="G"
        participants={[]}
        avatarUrls={{}}
        selectedSlots={[]}
        groupUnreadable
        {...wiring.group_feed_member_callbacks(vi.fn())}
      />,
    );
    expect($('group_feed_unreadable').textContent).toBe('group_feed.unreadable');
  });

  it('keeps only the alphabet in the invitation code boxes', async () => {
    const onChange = vi.fn();
    await render(<InviteCodeBoxes value="AB12" onChange={onChange} />);
    expect($('invite_code_box_1').textContent).toBe('B');
    expect($('invite_code_box_4').textContent).toBe('');
    expect($('invite_code_separator').previousSibling.dataset.testid).toBe('invite_code_box_3');
    expect($('invite_code_hidden_input').maxLength).toBe(8);
    await type('invite_code_hidden_input', 'ab0o-12x');
    expect(onChange).toHaveBeenLastCalledWith('AB12X');
  });
});

function overlayProps(dispatch, viewChanges = {}, extra = {}) {
  const v = view(viewChanges);
  return { ...wiring.overlay_inputs(v, []), ...wiring.overlay_callbacks(v, dispatch, vi.fn()), ...extra };
}

describe('questions', () => {
  it.each([
    ['RemoveGroupConfirm', 'menu.confirm.remove_group', 'menu.confirm.remove', 'ConfirmEntityRemoval'],
    ['LeaveGroupConfirm', 'menu.confirm.leave_group', 'menu.confirm.leave', 'ConfirmLeaveGroup'],
    ['RemoveChannelConfirm', 'menu.confirm.remove_channel', 'menu.confirm.remove', 'ConfirmEntityRemoval'],
    ['LeaveChannelConfirm', 'menu.confirm.leave_channel', 'menu.confirm.leave', 'ConfirmEntityRemoval'],
    [
      'RemoveParticipantConfirm',
      'menu.confirm.remove_participant',
      'menu.confirm.remove_member',
      'ConfirmRemoveParticipant',
    ],
  ])('%s', async (type, title, confirm, action) => {
    const dispatch = vi.fn();
    await render(<OverlayHost type={type} {...overlayProps(dispatch, { termination_delivery_failed: true })} />);
    expect(host.querySelector('h3').textContent).toBe(title);
    expect($('delivery_failed_notice').textContent).toBe('menu.confirm.delivery_failed');
    expect($('entity_removal_confirm_button').textContent).toBe(confirm);
    await click('entity_removal_confirm_button');
    await click('entity_removal_cancel_button');
    await act(async () => host.querySelector('.overlay-close').click());
    await act(async () => host.querySelector('.overlay-dim').click());
    expect(sent(dispatch).map((a) => a.type)).toEqual([action, 'CloseOverlay', 'CloseOverlay', 'CloseOverlay']);
  });

  it('has no delivery notice while the delivery did not fail', async () => {
    await render(<OverlayHost type="LeaveGroupConfirm" {...overlayProps(vi.fn())} />);
    expect($('delivery_failed_notice')).toBeNull();
  });
});

describe('owner restriction', () => {
  const blocks = (dispatch) =>
    sent(dispatch)
      .filter((a) => a.type === 'SetParticipantBlock')
      .map((a) => a.value);
  const v = (plain, priority, forMe, forAll, secs) => ({
    block_plain: plain,
    block_priority: priority,
    block_for_me: forMe,
    block_for_all: forAll,
    block_secs: secs,
  });

  it('falls back to plain and for-me, keeps the scopes exclusive, sends chips at once', async () => {
    const dispatch = vi.fn();
    await render(<OverlayHost type="OwnerRestriction" {...overlayProps(dispatch, { owner_restriction_slot: null })} />);
    await toggle('restrict_scope_for_all');
    expect($('restrict_block_plain').checked).toBe(true);
    await toggle('restrict_scope_for_me');
    await click('restrict_duration_6');
    await toggle('restrict_block_plain');
    await click('restrict_duration_0');
    await toggle('restrict_block_priority');
    await click('restrict_remove');
    expect(blocks(dispatch)).toEqual([
      v(true, false, false, true, 600),
      v(true, false, true, false, 600),
      v(true, false, true, false, 86400),
      v(false, false, true, false, null),
      v(false, true, true, false, 600),
    ]);
    expect(sent(dispatch).some((a) => a.type === 'RequestRemoveParticipant')).toBe(false);
  });

  it('starts from the stored block and asks for removal of the restricted slot', async () => {
    const dispatch = vi.fn();
    await render(
      <OverlayHost
        type="OwnerRestriction"
        {...overlayProps(dispatch, {
          owner_restriction_slot: 3,
          restriction_block_priority: true,
          restriction_block_for_all: true,
        })}
      />,
    );
    expect($('restrict_block_priority').checked).toBe(true);
    expect($('restrict_scope_for_all').checked).toBe(true);
    expect($('restrict_block_plain').checked).toBe(false);
    await click('restrict_remove');
    await click('restrict_cancel');
    expect(sent(dispatch)).toEqual([
      { type: 'RequestRemoveParticipant', value: { slot_index: 3 } },
      { type: 'CloseOverlay' },
    ]);
  });

  it('keeps the duration across a question above it and copies the flags again on return', async () => {
    const dispatch = vi.fn();
    const props = overlayProps(dispatch, { owner_restriction_slot: 3 });
    await render(<OverlayHost type="OwnerRestriction" {...props} />);
    await click('restrict_duration_4');
    await rerender(<OverlayHost type="RemoveParticipantConfirm" {...props} />);
    await rerender(<OverlayHost type="OwnerRestriction" {...props} restrictionBlockPlain />);
    expect($('restrict_duration_4').style.border).toContain('2px');
    expect($('restrict_block_plain').checked).toBe(true);
  });
});

describe('personal mute', () => {
  it('sends for everyone with the chosen duration; chips alone send nothing', async () => {
    const dispatch = vi.fn();
    await render(<OverlayHost type="PersonalMute" {...overlayProps(dispatch)} />);
    await click('mute_duration_6');
    expect(dispatch).not.toHaveBeenCalled();
    await toggle('mute_block_plain');
    await toggle('mute_block_priority');
    await toggle('mute_block_plain');
    expect($('mute_channel_leave_or_delete')).toBeNull();
    expect(sent(dispatch).map((a) => a.value)).toEqual([
      { block_plain: true, block_priority: false, block_for_me: false, block_for_all: true, block_secs: 86400 },
      { block_plain: true, block_priority: true, block_for_me: false, block_for_all: true, block_secs: 86400 },
      { block_plain: false, block_priority: true, block_for_me: false, block_for_all: true, block_secs: 86400 },
    ]);
  });

  it('in a channel blocks only ordinary messages and offers leaving for slot 2', async () => {
    const dispatch = vi.fn();
    await render(
      <OverlayHost
        type="PersonalMute"
        {...overlayProps(dispatch, { screen: 'ChannelChat', restriction_block_priority: true })}
      />,
    );
    expect($('mute_block_priority')).toBeNull();
    await toggle('mute_block_plain');
    await click('mute_channel_leave_or_delete');
    await click('mute_cancel');
    expect(sent(dispatch)).toEqual([
      {
        type: 'SetParticipantBlock',
        value: { block_plain: true, block_priority: false, block_for_me: false, block_for_all: true, block_secs: 600 },
      },
      { type: 'LongTapParticipant', value: { slot_index: 2 } },
      { type: 'CloseOverlay' },
    ]);
  });
});

describe('invitation overlay', () => {
  it('tells the owner while the program is away from the relay', async () => {
    for (const [connection, shown] of [
      ['Offline', true],
      ['Connecting', true],
      ['Online', false],
    ]) {
      await render(
        <OverlayHost type="InviteCode" {...overlayProps(vi.fn(), { invite_code: 'ABCD2345', connection })} />,
      );
      expect($('invite_no_connection')?.textContent ?? null, connection).toBe(shown ? 'invite.no_connection' : null);
      expect($('invite_text_code').textContent, connection).toBe('ABCD2345');
      await unmount();
    }
  });

  it('counts down from the program and draws the QR modules', async () => {
    let left = 75;
    program.answers.invite_time_remaining_secs = () => left--;
    program.answers.invite_qr_matrix = () => ({ size: 2, dark: [true, false, false, true] });
    const dispatch = vi.fn();
    await render(<OverlayHost type="InviteCode" {...overlayProps(dispatch, { invite_code: 'ABCD2345' })} />);
    expect($('invite_timer').textContent).toBe('01:15');
    await settle(1000);
    expect($('invite_timer').textContent).toBe('01:14');
    const rects = [...$('invite_qr_image').querySelectorAll('rect')].map((r) => [
      r.getAttribute('x'),
      r.getAttribute('y'),
    ]);
    expect(rects).toEqual([
      ['0', '0'],
      ['1', '1'],
    ]);
    expect($('invite_qr_image').getAttribute('viewBox')).toBe('-4 -4 10 10');
    expect($('invite_text_code').textContent).toBe('ABCD2345');
    expect($('channel_invite_details')).toBeNull();
    document.execCommand = vi.fn(() => true);
    await click('invite_save_button');
    expect(document.execCommand).toHaveBeenCalledWith('copy');
    expect(sent(dispatch)).toEqual([{ type: 'SaveInvite' }]);
    expect(program.calls.filter((c) => c.cmd === 'invite_qr_matrix').length).toBe(1);
    await rerender(<div />);
    const asked = program.calls.filter((c) => c.cmd === 'invite_time_remaining_secs').length;
    await settle(3000);
    expect(program.calls.filter((c) => c.cmd === 'invite_time_remaining_secs').length).toBe(asked);
  });

  it('shows 10:00 and the [QR] box when the readers fail; saves without a code', async () => {
    program.answers.invite_time_remaining_secs = () => Promise.reject('x');
    program.answers.invite_qr_matrix = () => Promise.reject('x');
    const dispatch = vi.fn();
    await render(<OverlayHost type="InviteCode" {...overlayProps(dispatch)} />);
    expect($('invite_timer').textContent).toBe('10:00');
    expect($('invite_qr_image').textContent).toBe('[QR]');
    document.execCommand = vi.fn(() => true);
    await click('invite_save_button');
    expect(document.execCommand).not.toHaveBeenCalled();
    expect(sent(dispatch)).toEqual([{ type: 'SaveInvite' }]);
  });

  it('asks for the channel details and keeps saving off until both are given and accepted', async () => {
    const dispatch = vi.fn();
    const props = overlayProps(dispatch, { invite_code: 'ABCD2345', screen: 'Chat' }, { channelInviteContext: true });
    await render(<OverlayHost type="InviteCode" {...props} />);
    expect($('invite_save_button').disabled).toBe(true);
    await type('channel_name_input', 'Walks');
    expect($('invite_save_button').disabled).toBe(true);
    await type('channel_initiator_nickname_input', ' Ann ');
    expect($('invite_save_button').disabled).toBe(false);
    expect(sent(dispatch)).toEqual([
      {
        type: 'SetPendingChannelDetails',
        value: { invite_code: 'ABCD2345', channel_name: 'Walks', initiator_nickname: '' },
      },
      {
        type: 'SetPendingChannelDetails',
        value: { invite_code: 'ABCD2345', channel_name: 'Walks', initiator_nickname: ' Ann ' },
      },
    ]);
    await rerender(<OverlayHost type="InviteCode" {...props} lastError="InvalidNickname" />);
    expect($('invite_save_button').disabled).toBe(true);
    expect($('channel_invite_details').textContent).toContain('profile.nickname_invalid');
  });
});

describe('priority monitor', () => {
  it('lists senders and recipients, or the empty line', async () => {
    const dispatch = vi.fn();
    await render(
      <OverlayHost
        type="PriorityList"
        {...overlayProps(dispatch, {
          priority_monitor_rows: [
            { sender_slot: 2, recipient_slots: [3, 5] },
            { sender_slot: 4, recipient_slots: [1] },
          ],
        })}
      />,
    );
    expect($('priority_monitor_row_2').textContent).toBe('2 → 3, 5');
    expect($('priority_monitor_row_4').textContent).toBe('4 → 1');
    expect($('priority_monitor_empty')).toBeNull();
    await rerender(<OverlayHost type="PriorityList" {...overlayProps(dispatch)} />);
    expect($('priority_monitor_empty').textContent).toBe('priority.monitor_empty');
    expect(all('priority_monitor_row_')).toEqual([]);
    await act(async () => host.querySelector('.overlay-close').click());
    expect(sent(dispatch)).toEqual([{ type: 'CloseOverlay' }]);
  });
});

describe('DestructiveOverlayHost', () => {
  it('hides the overlays, traps focus, dismisses on Escape and gives focus back', async () => {
    const onDismiss = vi.fn();
    const outside = document.createElement('button');
    document.body.appendChild(outside);
    outside.focus();
    const question = (
      <div>
        <button type="button" data-testid="first">
          a
        </button>
        <button type="button" data-testid="last">
          b
        </button>
      </div>
    );
    await render(
      <DestructiveOverlayHost destructive={question} onDismiss={onDismiss}>
        <div data-testid="below" />
      </DestructiveOverlayHost>,
    );
    expect($('below')).toBeNull();
    expect($('overlay_host_destructive').style.zIndex).toBe('300');
    expect(document.activeElement).toBe($('first'));
    const key = (init) =>
      act(async () => {
        window.dispatchEvent(new KeyboardEvent('keydown', { bubbles: true, cancelable: true, ...init }));
      });
    await key({ key: 'Tab', shiftKey: true });
    expect(document.activeElement).toBe($('last'));
    await key({ key: 'Tab' });
    expect(document.activeElement).toBe($('first'));
    await key({ key: 'Escape' });
    expect(onDismiss).toHaveBeenCalledTimes(1);
    await click('overlay_host_destructive');
    expect(onDismiss).toHaveBeenCalledTimes(2);
    await rerender(
      <DestructiveOverlayHost destructive={null} onDismiss={onDismiss}>
        <div data-testid="below" />
      </DestructiveOverlayHost>,
    );
    expect($('below')).not.toBeNull();
    expect(document.activeElement).toBe(outside);
    outside.remove();
  });
});
