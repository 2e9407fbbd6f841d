import { describe, expect, it, vi } from 'vitest';
import { main_screen_callbacks, overlay_callbacks, overlay_layers, self_slot } from '../../src/wiring.js';
import { next_offline_notice } from '../../src/App.jsx';

describe('main screen callbacks', () => {
  it('send nothing for the three start actions without consent', () => {
    const dispatch = vi.fn();
    const cb = main_screen_callbacks({ consent_given: false }, dispatch);
    cb.onCreateGroup();
    cb.onJoinGroup();
    cb.onChannelPlusOne();
    expect(dispatch).not.toHaveBeenCalled();
    cb.onToggleConsent();
    expect(dispatch).toHaveBeenCalledWith({ type: 'ToggleConsent' });
  });

  it('send the start actions with consent', () => {
    const dispatch = vi.fn();
    const cb = main_screen_callbacks({ consent_given: true }, dispatch);
    cb.onCreateGroup();
    cb.onJoinGroup();
    cb.onChannelPlusOne();
    expect(dispatch.mock.calls.map((c) => c[0].type)).toEqual(['TapCreateGroup', 'TapJoinGroup', 'TapChannelPlusOne']);
  });
});

describe('overlay callbacks', () => {
  const view = { invite_code: null, owner_restriction_slot: null };

  it.each([
    ['Membership', { type: 'RequestLeaveGroup', value: { index: 2 } }],
    ['Groups', { type: 'RequestEntityRemoval', value: { list: 'Groups', index: 2 } }],
    ['Channels', { type: 'RequestEntityRemoval', value: { list: 'Channels', index: 2 } }],
  ])('removal from %s', (list, action) => {
    const dispatch = vi.fn();
    overlay_callbacks(view, dispatch).onRequestRemoval(list, 2);
    expect(dispatch).toHaveBeenCalledWith(action);
  });

  it('guards on the owner restriction slot and the invite code', () => {
    const dispatch = vi.fn();
    for (const code of [null, '']) {
      const cb = overlay_callbacks({ invite_code: code, owner_restriction_slot: null }, dispatch);
      cb.onRemoveParticipant();
      cb.onSetPendingChannelDetails('name', 'nick');
    }
    expect(dispatch).not.toHaveBeenCalled();
    const cb = overlay_callbacks({ invite_code: 'ABCD2345', owner_restriction_slot: 3 }, dispatch);
    cb.onRemoveParticipant();
    cb.onSetPendingChannelDetails(' name', 'nick ');
    expect(dispatch.mock.calls.map((c) => c[0])).toEqual([
      { type: 'RequestRemoveParticipant', value: { slot_index: 3 } },
      {
        type: 'SetPendingChannelDetails',
        value: { invite_code: 'ABCD2345', channel_name: ' name', initiator_nickname: 'nick ' },
      },
    ]);
  });

  it('sends block seconds only with a plain or priority block', () => {
    const dispatch = vi.fn();
    const cb = overlay_callbacks(view, dispatch);
    cb.onSetParticipantBlock(false, false, true, false, 600);
    cb.onSetParticipantBlock(false, true, false, true, 600);
    expect(dispatch.mock.calls.map((c) => c[0].value.block_secs)).toEqual([null, 600]);
  });

  it('sends the leave-or-delete of a channel for slot 2 and priority files by name', () => {
    const dispatch = vi.fn();
    const cb = overlay_callbacks(view, dispatch);
    cb.onLeaveOrDeleteChannel();
    cb.onSendPriorityFiles([{ path: '/tmp/a.txt', displayName: 'a.txt' }]);
    expect(dispatch.mock.calls.map((c) => c[0])).toEqual([
      { type: 'LongTapParticipant', value: { slot_index: 2 } },
      { type: 'SendPriorityFiles', value: { files: [{ path: '/tmp/a.txt', display_name: 'a.txt' }] } },
    ]);
  });
});

describe('overlay layers and self slot', () => {
  it.each([
    [{ overlay: 'None', previous_overlay: null }, []],
    [{ overlay: 'GroupsList', previous_overlay: null }, ['GroupsList']],
    [{ overlay: 'RemoveGroupConfirm', previous_overlay: 'GroupsList' }, ['GroupsList', 'RemoveGroupConfirm']],
    [{ overlay: 'None', previous_overlay: 'None' }, []],
  ])('%o', (view, layers) => {
    expect(overlay_layers(view)).toEqual(layers);
  });

  it('finds the own slot or none', () => {
    expect(
      self_slot([
        { slotIndex: 1, isSelf: false },
        { slotIndex: 4, isSelf: true },
      ]),
    ).toBe(4);
    expect(self_slot([{ slotIndex: 1, isSelf: false }])).toBeNull();
  });
});

describe('offline notice memory', () => {
  const held = { code: 'MessageQueued', shownAtMs: 100 };
  it.each([
    ['null to a code', null, null, 'PriorityQueued', { code: 'PriorityQueued', shownAtMs: 500 }],
    ['the other code', held, 'MessageQueued', 'PriorityQueued', { code: 'PriorityQueued', shownAtMs: 500 }],
    ['the same code again', held, 'MessageQueued', 'MessageQueued', held],
    ['a change to null', held, 'MessageQueued', null, held],
  ])('%s', (_name, memory, previous, code, expected) => {
    expect(next_offline_notice(memory, previous, code, 500)).toEqual(expected);
  });
});
