import { useI18n } from '../i18n.jsx';
import { EntityListOverlay, LIST_OVERLAYS } from './entity_lists.jsx';
import { AboutView, ConsentInfoView, LegalView } from './info.jsx';
import { AvatarEditor, ProfileEditor } from './profile.jsx';
import { PrioritySendOverlay } from './priority_send.jsx';
import { InviteCodeOverlay, PriorityListOverlay } from './invite.jsx';
import {
  CONFIRM_QUESTIONS,
  OwnerRestrictionOverlay,
  PersonalMuteOverlay,
  QuestionOverlay,
  use_block_state,
} from './confirmations.jsx';

export function NoNetworkView() {
  const { t } = useI18n();
  return (
    <div data-testid="no_network_overlay">
      <h3 style={{ margin: '0 0 8px' }}>{t('main_screen.no_network_title')}</h3>
      <p className="small-text" style={{ lineHeight: 1.5 }}>
        {t('main_screen.no_network_body')}
      </p>
    </div>
  );
}

// The generic modal: a dim layer that closes on click, a box that keeps its
// own clicks, and a close mark.
export function ModalFrame({ onClose, children }) {
  return (
    <div className="overlay-dim" onClick={onClose}>
      <div className="overlay-modal" onClick={(e) => e.stopPropagation()}>
        <button type="button" className="overlay-close" onClick={onClose}>
          ✕
        </button>
        {children}
      </div>
    </div>
  );
}

function modal_content(type, props) {
  switch (type) {
    case 'NoNetwork':
      return <NoNetworkView />;
    case 'About':
      return <AboutView />;
    case 'Legal':
      return <LegalView />;
    case 'ConsentInfo':
      return <ConsentInfoView />;
    case 'SelfProfileEdit':
      return (
        <ProfileEditor
          currentName={props.selfNickname ?? null}
          lastError={props.lastError}
          onSave={props.onSaveOwnNickname}
        />
      );
    case 'SelfAvatarEdit':
      return <AvatarEditor onSave={props.onSaveOwnAvatar} />;
    default:
      return null;
  }
}

// Chooses the overlay's view by name. Names whose views are not on the page
// yet fall through to the generic modal frame, so they can always be closed.
// The host keeps the block boxes and duration of the restriction overlays, so
// that they outlive a question opened above them.
export function OverlayHost(props) {
  const { type } = props;
  const blockState = use_block_state(type, props);
  if (!type || type === 'None') return null;
  if (type === 'InviteCode') return <InviteCodeOverlay props={props} />;
  if (Object.prototype.hasOwnProperty.call(LIST_OVERLAYS, type)) {
    return <EntityListOverlay type={type} props={props} />;
  }
  if (Object.prototype.hasOwnProperty.call(CONFIRM_QUESTIONS, type)) {
    return <QuestionOverlay type={type} props={props} />;
  }
  if (type === 'PrioritySend') {
    return (
      <PrioritySendOverlay
        draft={props.priorityDraft ?? null}
        blockRemainingSecs={props.priorityBlockRemainingSecs ?? null}
        diskFull={props.lastError === 'DiskFull'}
        notSaved={props.lastError === 'StorageUnavailable'}
        onSetDraft={props.onSetPriorityDraft}
        onSend={props.onSendPriority}
        onAttachFile={props.onAttachPriorityFile}
        onSendFiles={props.onSendPriorityFiles}
        onCancel={props.onCancelPriority}
      />
    );
  }
  if (type === 'PriorityList') return <PriorityListOverlay props={props} />;
  if (type === 'OwnerRestriction') return <OwnerRestrictionOverlay props={props} blockState={blockState} />;
  if (type === 'PersonalMute') return <PersonalMuteOverlay props={props} blockState={blockState} />;
  return <ModalFrame onClose={props.onClose}>{modal_content(type, props)}</ModalFrame>;
}
