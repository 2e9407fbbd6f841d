import { deferred } from '../deferred.js';
import { GroupEditorScreen, MainScreen } from './main_screen.jsx';
import {
  group_editor_callbacks,
  group_feed_member_callbacks,
  group_feed_owner_callbacks,
  main_screen_callbacks,
  settings_callbacks,
} from '../wiring.js';

// The screens after the main one: fetched when first shown.
const SettingsScreen = deferred(() => import('./menu_settings.jsx'), 'SettingsScreen');
const GroupFeedOwnerScreen = deferred(() => import('./group_feed.jsx'), 'GroupFeedOwnerScreen');
const GroupFeedMemberScreen = deferred(() => import('./group_feed.jsx'), 'GroupFeedMemberScreen');
const ChatContainer = deferred(() => import('./chat.jsx'), 'ChatContainer');
const JoinScreen = deferred(() => import('./join.jsx'), 'JoinScreen');

// Screens whose views come with their own modules; until then the column
// holds an empty body named after the screen.
function PendingScreen({ screen }) {
  return <div className="screen-body" data-testid={`screen_${screen}`} />;
}

export function ScreenSwitch({ view, dispatch, participants, avatarUrls }) {
  const regularUnread = view.notify_global_regular === true;
  const priorityUnread = view.notify_global_priority === true;
  switch (view.screen) {
    case 'Main': {
      const consent = view.consent_given === true;
      return (
        <MainScreen
          consentGiven={consent}
          isCreateEnabled={consent}
          isJoinEnabled={consent}
          isChannelEnabled={consent}
          regularUnread={regularUnread}
          priorityUnread={priorityUnread}
          {...main_screen_callbacks(view, dispatch)}
        />
      );
    }
    case 'CreateGroup':
    case 'EditGroup': {
      const isEdit = view.screen === 'EditGroup';
      return (
        <GroupEditorScreen
          key={isEdit ? 'edit' : 'new'}
          isEdit={isEdit}
          createGroupName={view.create_group_name}
          createGroupSize={view.create_group_size}
          createGroupLifetime={view.create_group_lifetime}
          regularUnread={regularUnread}
          priorityUnread={priorityUnread}
          {...group_editor_callbacks(isEdit, dispatch)}
        />
      );
    }
    case 'Settings':
      return (
        <SettingsScreen
          settingsDeleteKeyEnabled={view.settings_delete_key_enabled === true}
          settingsScreenProtectionDisabled={view.settings_screen_protection_disabled === true}
          regularUnread={regularUnread}
          priorityUnread={priorityUnread}
          {...settings_callbacks(dispatch)}
        />
      );
    case 'GroupFeedOwner':
      return (
        <GroupFeedOwnerScreen
          groupName={view.active_group_name ?? ''}
          participants={participants}
          avatarUrls={avatarUrls}
          selectedSlots={view.priority_selected_slots ?? []}
          priorityCount={view.priority_count ?? 0}
          priorityAllActive={view.priority_all_active === true}
          regularUnread={regularUnread}
          priorityUnread={priorityUnread}
          groupUnreadable={view.group_unreadable === true}
          {...group_feed_owner_callbacks(dispatch)}
        />
      );
    case 'GroupFeedMember':
      return (
        <GroupFeedMemberScreen
          groupName={view.active_group_name ?? ''}
          participants={participants}
          avatarUrls={avatarUrls}
          selectedSlots={view.priority_selected_slots ?? []}
          regularUnread={regularUnread}
          priorityUnread={priorityUnread}
          groupUnreadable={view.group_unreadable === true}
          {...group_feed_member_callbacks(dispatch)}
        />
      );
    case 'JoinGroup':
    case 'JoinChannel':
      return (
        <JoinScreen
          key={view.screen}
          mode={view.screen === 'JoinChannel' ? 'channel' : 'group'}
          joining={view.join_in_progress === true}
          lastError={view.last_error ?? null}
          regularUnread={regularUnread}
          priorityUnread={priorityUnread}
          onBack={() => dispatch({ type: 'NavigateBack' })}
          onSubmitCode={(code, nickname) => dispatch({ type: 'SubmitJoinByCodeNamed', value: { code, nickname } })}
        />
      );
    case 'Chat':
    case 'ChannelChat':
      return <ChatContainer key={`${view.screen}:${view.dialog_peer_slot ?? ''}`} state={view} dispatch={dispatch} />;
    default:
      return <PendingScreen key={view.screen} screen={view.screen} />;
  }
}
