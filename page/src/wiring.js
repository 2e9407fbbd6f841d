import { CHANNEL_PEER_SLOT } from './constants.js';

// Every callback that a view receives turns into exactly one action (or none
// when its guard says so); the views never build actions of their own here.

const unit = (type) => ({ type });
const act = (type, value) => ({ type, value });

export function self_slot(participants) {
  const self = (participants ?? []).find((p) => p.isSelf);
  return self ? self.slotIndex : null;
}

export function self_name(participants) {
  const self = (participants ?? []).find((p) => p.isSelf);
  return self ? self.displayName : null;
}

export function main_screen_callbacks(view, dispatch) {
  const consent = view.consent_given === true;
  const guarded = (type) => () => {
    if (consent) dispatch(unit(type));
  };
  return {
    onToggleConsent: () => dispatch(unit('ToggleConsent')),
    onConsentInfo: () => dispatch(unit('OpenConsentInfo')),
    onCreateGroup: guarded('TapCreateGroup'),
    onJoinGroup: guarded('TapJoinGroup'),
    onChannelPlusOne: guarded('TapChannelPlusOne'),
    onMenuOpen: () => dispatch(unit('ToggleMenu')),
  };
}

export function group_editor_callbacks(isEdit, dispatch) {
  return {
    onAction: (action) => dispatch(action),
    onBack: () => dispatch(unit('NavigateBack')),
    onMenuOpen: () => dispatch(unit('ToggleMenu')),
    onSubmit: () => dispatch(unit(isEdit ? 'SaveGroupSettings' : 'SubmitCreateGroup')),
  };
}

export function settings_callbacks(dispatch) {
  return {
    onBack: () => dispatch(unit('NavigateBack')),
    onAboutClick: () => dispatch(unit('OpenAbout')),
    onToggleDeleteKey: () => dispatch(unit('ToggleDeleteKeyEnabled')),
    onToggleScreenProtection: () => dispatch(unit('ToggleScreenProtectionDisabled')),
  };
}

const slot = (type) => (dispatch) => (s) => dispatch(act(type, { slot_index: s }));
const selfSlot = (zone) => (dispatch) => (s) => dispatch(act('LongTapSelfSlot', { slot_index: s, zone }));

function feed_common(dispatch) {
  return {
    onMenuOpen: () => dispatch(unit('ToggleMenu')),
    onOpenSelfProfile: selfSlot('Name')(dispatch),
    onTapSelfAvatar: selfSlot('Avatar')(dispatch),
    onTapParticipant: slot('TapParticipant')(dispatch),
    onLongTapParticipant: slot('LongTapParticipant')(dispatch),
    onTogglePriority: slot('TogglePriorityRecipient')(dispatch),
  };
}

export function group_feed_owner_callbacks(dispatch) {
  return {
    ...feed_common(dispatch),
    onOpenSettings: () => dispatch(unit('OpenGroupSettings')),
    // The owner's notes are always slot 1, whatever the own entry says.
    onTapNote: () => dispatch(act('TapNote', { slot_index: 1 })),
    onTapEmptySlot: () => dispatch(unit('GenerateGroupInvite')),
    onTapPriorityAll: () => dispatch(unit('TapPriorityAll')),
    onTapPriorityCount: () => dispatch(unit('TapPriorityCount')),
  };
}

export function group_feed_member_callbacks(dispatch) {
  return {
    ...feed_common(dispatch),
    onTapNote: slot('TapNote')(dispatch),
  };
}

export function overlay_callbacks(view, dispatch, invoke) {
  return {
    onClose: () => dispatch(unit('CloseOverlay')),
    onSelectEntity: (list, index) => dispatch(act('SelectEntityByIndex', { list, index })),
    onRequestRemoval: (list, index) =>
      dispatch(
        list === 'Membership' ? act('RequestLeaveGroup', { index }) : act('RequestEntityRemoval', { list, index }),
      ),
    onBlockChannel: (index) => dispatch(act('OpenChannelBlock', { index })),
    onLeaveOrDeleteChannel: () => dispatch(act('LongTapParticipant', { slot_index: CHANNEL_PEER_SLOT })),
    onSetPendingChannelDetails: (channelName, nickname) => {
      const code = view.invite_code;
      if (typeof code !== 'string' || code === '') return;
      dispatch(
        act('SetPendingChannelDetails', {
          invite_code: code,
          channel_name: channelName,
          initiator_nickname: nickname,
        }),
      );
    },
    onSaveOwnNickname: (nickname) => {
      const list = view.active_list;
      const index = view.active_index;
      if (list === null || list === undefined || index === null || index === undefined) return;
      dispatch(act('SetOwnNickname', { list, index, nickname }));
    },
    onSaveOwnAvatar: async (image) => {
      await dispatch(act('SetOwnAvatar', { image }));
      await dispatch(unit('CloseOverlay'));
    },
    onConfirmRemoval: () => dispatch(unit('ConfirmEntityRemoval')),
    onConfirmLeaveGroup: () => dispatch(unit('ConfirmLeaveGroup')),
    onConfirmRemoveParticipant: () => dispatch(unit('ConfirmRemoveParticipant')),
    onRemoveParticipant: () => {
      const slot = view.owner_restriction_slot;
      if (slot === null || slot === undefined) return;
      dispatch(act('RequestRemoveParticipant', { slot_index: slot }));
    },
    onSaveInvite: () => dispatch(unit('SaveInvite')),
    onSetPriorityDraft: (text) => dispatch(act('SetPriorityDraft', { text })),
    onSendPriority: () => dispatch(unit('SendPriority')),
    onAttachPriorityFile: () => invoke('pick_any_files'),
    onSendPriorityFiles: (files) =>
      dispatch(
        act('SendPriorityFiles', {
          files: files.map((f) => ({ path: f.path, display_name: f.displayName })),
        }),
      ),
    onCancelPriority: () => dispatch(unit('CancelPriorityCompose')),
    onSetParticipantBlock: (plain, priority, forMe, forAll, secs) =>
      dispatch(
        act('SetParticipantBlock', {
          block_plain: plain,
          block_priority: priority,
          block_for_me: forMe,
          block_for_all: forAll,
          block_secs: plain || priority ? secs : null,
        }),
      ),
  };
}

export function overlay_inputs(view, participants) {
  return {
    groupsList: view.groups_list,
    membershipList: view.membership_list,
    channelsList: view.channels_list,
    groupsRegularUnread: view.groups_regular_unread,
    groupsPriorityUnread: view.groups_priority_unread,
    membershipRegularUnread: view.membership_regular_unread,
    membershipPriorityUnread: view.membership_priority_unread,
    channelsRegularUnread: view.channels_regular_unread,
    channelsPriorityUnread: view.channels_priority_unread,
    inviteCode: view.invite_code,
    connection: view.connection,
    selfNickname: self_name(participants),
    lastError: view.last_error,
    deliveryFailed: view.termination_delivery_failed,
    priorityDraft: view.priority_draft,
    priorityBlockRemainingSecs: view.priority_block_remaining_secs,
    priorityMonitorRows: view.priority_monitor_rows,
    restrictionBlockPlain: view.restriction_block_plain,
    restrictionBlockPriority: view.restriction_block_priority,
    restrictionBlockForMe: view.restriction_block_for_me,
    restrictionBlockForAll: view.restriction_block_for_all,
    personalMuteChannelContext: view.screen === 'ChannelChat',
  };
}

// Lower layer first: the previous overlay under the current one.
export function overlay_layers(view) {
  const layers = [];
  const prev = view.previous_overlay;
  if (prev !== null && prev !== undefined && prev !== 'None') layers.push(prev);
  if (view.overlay && view.overlay !== 'None') layers.push(view.overlay);
  return layers;
}
