import { useI18n } from '../i18n.jsx';
import { SignalDots } from '../header.jsx';
import { use_tap_or_long_tap } from '../tap.js';

export const LIST_OVERLAYS = {
  GroupsList: {
    titleKey: 'menu.groups',
    list: 'Groups',
    names: 'groupsList',
    regular: 'groupsRegularUnread',
    priority: 'groupsPriorityUnread',
  },
  MembershipList: {
    titleKey: 'menu.membership',
    list: 'Membership',
    names: 'membershipList',
    regular: 'membershipRegularUnread',
    priority: 'membershipPriorityUnread',
  },
  ChannelsList: {
    titleKey: 'menu.channels',
    list: 'Channels',
    names: 'channelsList',
    regular: 'channelsRegularUnread',
    priority: 'channelsPriorityUnread',
  },
};

export function EntityRow({ index, name, regular, priority, onTap, onLongTap }) {
  const { onClick, onDoubleClick } = use_tap_or_long_tap(onTap, onLongTap);
  return (
    <div
      data-testid={`entity_row_${index}`}
      role="button"
      onClick={onClick}
      onDoubleClick={onDoubleClick}
      style={{
        display: 'flex',
        alignItems: 'center',
        justifyContent: 'space-between',
        gap: 8,
        padding: '10px 4px',
        borderBottom: '1px solid var(--border)',
        cursor: 'pointer',
      }}
    >
      <span style={{ minWidth: 0, overflow: 'hidden', textOverflow: 'ellipsis' }}>{name}</span>
      <SignalDots regular={regular} priority={priority} testIdPrefix={`entity_${index}_notification`} />
    </div>
  );
}

// The double click removes, leaves or mutes depending on the list.
export function EntityListOverlay({ type, props }) {
  const { t } = useI18n();
  const table = LIST_OVERLAYS[type];
  const names = props[table.names] ?? [];
  const regular = props[table.regular] ?? [];
  const priority = props[table.priority] ?? [];
  const longTap = (i) => {
    if (table.list === 'Channels') props.onBlockChannel(i);
    else props.onRequestRemoval(table.list, i);
  };
  return (
    <div className="overlay-dim" onClick={props.onClose}>
      <div data-testid="entity_list_overlay" className="overlay-modal" onClick={(e) => e.stopPropagation()}>
        <button type="button" data-testid="entity_list_close" className="overlay-close" onClick={props.onClose}>
          ✕
        </button>
        <h3 style={{ marginBottom: 8 }}>{t(table.titleKey)}</h3>
        <div style={{ maxHeight: 420, overflowY: 'auto', display: 'flex', flexDirection: 'column' }}>
          {names.map((name, i) => (
            <EntityRow
              key={i}
              index={i}
              name={name}
              regular={regular[i] === true}
              priority={priority[i] === true}
              onTap={() => props.onSelectEntity(table.list, i)}
              onLongTap={() => longTap(i)}
            />
          ))}
        </div>
      </div>
    </div>
  );
}
