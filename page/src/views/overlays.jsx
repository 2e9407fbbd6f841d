import { useI18n } from '../i18n.jsx';
import { EntityListOverlay, LIST_OVERLAYS } from './entity_lists.jsx';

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

function modal_content(type) {
  switch (type) {
    case 'NoNetwork':
      return <NoNetworkView />;
    // About, Legal, ConsentInfo, SelfProfileEdit and SelfAvatarEdit get their
    // contents with their own views; until then the frame stands alone.
    default:
      return null;
  }
}

// Chooses the overlay's view by name. Names whose views are not on the page
// yet fall through to the generic modal frame, so they can always be closed.
export function OverlayHost(props) {
  const { type } = props;
  if (!type || type === 'None') return null;
  if (Object.prototype.hasOwnProperty.call(LIST_OVERLAYS, type)) {
    return <EntityListOverlay type={type} props={props} />;
  }
  return <ModalFrame onClose={props.onClose}>{modal_content(type)}</ModalFrame>;
}

// The top layer for destructive questions. While such content is present the
// ordinary overlay layers are not drawn.
export function DestructiveOverlayHost({ destructive, children }) {
  if (destructive) {
    return (
      <div data-testid="destructive_overlay_layer" style={{ position: 'fixed', inset: 0, zIndex: 300 }}>
        {destructive}
      </div>
    );
  }
  return <>{children}</>;
}
