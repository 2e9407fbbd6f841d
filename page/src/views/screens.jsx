import { GroupEditorScreen, MainScreen } from './main_screen.jsx';
import { group_editor_callbacks, main_screen_callbacks } from '../wiring.js';

// Screens whose views come with their own modules; until then the column
// holds an empty body named after the screen.
function PendingScreen({ screen }) {
  return <div className="screen-body" data-testid={`screen_${screen}`} />;
}

export function ScreenSwitch({ view, dispatch }) {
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
    default:
      return <PendingScreen key={view.screen} screen={view.screen} />;
  }
}
