import { useI18n } from '../i18n.jsx';
import { SignalDots } from '../header.jsx';
import { use_tap_or_long_tap } from '../tap.js';

export const SLOT_HEIGHT = 44;
const RED = '#DC2626';
const GREEN = '#16A34A';
const BLUE = '#1E88E5';

const square = { width: 18, height: 18, flexShrink: 0 };

function SelectBox({ testId, ticked, onClick }) {
  return (
    <span
      data-testid={testId}
      role="checkbox"
      aria-checked={ticked}
      onClick={(e) => {
        e.stopPropagation();
        onClick();
      }}
      style={{
        ...square,
        boxSizing: 'border-box',
        border: '1px solid #000',
        borderRadius: 2,
        display: 'flex',
        alignItems: 'center',
        justifyContent: 'center',
        cursor: 'pointer',
        color: RED,
        fontWeight: 700,
        fontSize: 14,
        lineHeight: 1,
      }}
    >
      {ticked ? '✓' : null}
    </span>
  );
}

function RowLine({ left, children }) {
  return (
    <div style={{ display: 'flex', alignItems: 'center', gap: 10, padding: '6px 0' }}>
      {left ?? <span style={square} />}
      {children}
    </div>
  );
}

const pillBase = {
  flex: 1,
  minWidth: 0,
  display: 'flex',
  alignItems: 'center',
  gap: 8,
  height: SLOT_HEIGHT,
  borderRadius: 999,
  border: '1px solid #000',
  padding: '6px 12px',
};

function Avatar({ testId, url, faded, onDoubleClick }) {
  return (
    <span
      data-testid={testId}
      onDoubleClick={onDoubleClick}
      style={{
        width: 28,
        height: 28,
        borderRadius: '50%',
        flexShrink: 0,
        background: 'var(--disabled)',
        backgroundImage: url ? `url("${url}")` : undefined,
        backgroundSize: 'cover',
        backgroundPosition: 'center',
        opacity: faded ? 0.3 : 1,
        cursor: onDoubleClick ? 'pointer' : undefined,
      }}
    />
  );
}

const nameStyle = {
  flex: 1,
  minWidth: 0,
  fontSize: 14,
  whiteSpace: 'nowrap',
  overflow: 'hidden',
  textOverflow: 'ellipsis',
};

function SlotNumber({ n, testId, muted }) {
  return (
    <span
      data-testid={testId}
      style={{ fontSize: 14, flexShrink: 0, color: muted ? 'var(--text-secondary)' : undefined }}
    >
      {`${n}.`}
    </span>
  );
}

function ChatStrip({ n }) {
  return (
    <span
      data-testid={`chat_strip_${n}`}
      style={{ width: 6, height: 20, borderRadius: 2, background: BLUE, flexShrink: 0 }}
    />
  );
}

function PriorityMarker({ testId, count, color }) {
  return (
    <span
      data-testid={testId}
      style={{
        minWidth: 18,
        height: 18,
        boxSizing: 'border-box',
        border: `2px solid ${color}`,
        borderRadius: 2,
        fontSize: 11,
        fontWeight: 700,
        color: '#000',
        display: 'flex',
        alignItems: 'center',
        justifyContent: 'center',
        padding: '0 2px',
        flexShrink: 0,
      }}
    >
      {count}
    </span>
  );
}

function NoteButton({ onClick }) {
  const { t } = useI18n();
  return (
    <button
      type="button"
      data-testid="note_button"
      title={t('group_feed.note')}
      aria-label={t('group_feed.note')}
      onClick={(e) => {
        e.stopPropagation();
        onClick();
      }}
      style={{
        width: 20,
        height: 20,
        flexShrink: 0,
        border: '1px solid #000',
        borderRadius: 4,
        background: 'none',
        color: '#000',
        fontSize: 13,
        lineHeight: 1,
        padding: 0,
        cursor: 'pointer',
      }}
    >
      ✎
    </button>
  );
}

export function OccupiedSlotRow({ entry, avatarUrl, selected, creator, onTogglePriority, onTap, onLongTap }) {
  const n = entry.slotIndex;
  const { onClick, onDoubleClick } = use_tap_or_long_tap(
    () => onTap(n),
    () => onLongTap(n),
  );
  return (
    <RowLine
      left={
        <SelectBox testId={`priority_select_checkbox_${n}`} ticked={selected} onClick={() => onTogglePriority(n)} />
      }
    >
      <div
        data-testid={creator ? 'slot_creator' : `slot_occupied_${n}`}
        role="button"
        onClick={onClick}
        onDoubleClick={onDoubleClick}
        style={{ ...pillBase, cursor: 'pointer' }}
      >
        <SlotNumber n={n} />
        <Avatar testId={`slot_avatar_${n}`} url={avatarUrl} />
        <span style={{ ...nameStyle, fontWeight: creator ? 700 : undefined }}>{entry.displayName ?? '—'}</span>
        {entry.unreadCount > 0 && (
          <span
            data-testid={`unread_dot_${n}`}
            style={{ width: 10, height: 10, borderRadius: '50%', background: RED, flexShrink: 0 }}
          />
        )}
        {entry.priorityUnacked > 0 && (
          <PriorityMarker testId={`priority_unacked_${n}`} count={entry.priorityUnacked} color={RED} />
        )}
        {entry.priorityAcked > 0 && (
          <PriorityMarker testId={`priority_acked_${n}`} count={entry.priorityAcked} color={GREEN} />
        )}
        <ChatStrip n={n} />
      </div>
    </RowLine>
  );
}

// Number, picture and name of the own slot; the picture and the name open
// their editors on a double click only.
function SelfParts({ entry, avatarUrl, onOpenSelfProfile, onTapSelfAvatar }) {
  const { t } = useI18n();
  const n = entry.slotIndex;
  return (
    <>
      <SlotNumber n={n} testId={`self_slot_number_${n}`} />
      <Avatar testId={`self_slot_avatar_${n}`} url={avatarUrl} onDoubleClick={() => onTapSelfAvatar(n)} />
      <span
        data-testid={`self_slot_name_${n}`}
        onDoubleClick={() => onOpenSelfProfile(n)}
        style={{ ...nameStyle, cursor: 'pointer' }}
      >
        {entry.displayName ?? t('group_feed.you')}
      </span>
    </>
  );
}

export function SelfSlotRow({ entry, avatarUrl, onOpenSelfProfile, onTapSelfAvatar, onTapNote }) {
  const n = entry.slotIndex;
  return (
    <RowLine>
      <div data-testid={`slot_self_member_${n}`} style={pillBase}>
        <SelfParts
          entry={entry}
          avatarUrl={avatarUrl}
          onOpenSelfProfile={onOpenSelfProfile}
          onTapSelfAvatar={onTapSelfAvatar}
        />
        <NoteButton onClick={() => onTapNote(n)} />
        <ChatStrip n={n} />
      </div>
    </RowLine>
  );
}

export function CreatorSlotRow({
  entry,
  avatarUrl,
  priorityAllActive,
  priorityCount,
  onTapPriorityAll,
  onTapPriorityCount,
  onOpenSelfProfile,
  onTapSelfAvatar,
  onTapNote,
}) {
  return (
    <RowLine left={<SelectBox testId="priority_all_button" ticked={priorityAllActive} onClick={onTapPriorityAll} />}>
      <div data-testid="slot_creator" style={pillBase}>
        <SelfParts
          entry={entry}
          avatarUrl={avatarUrl}
          onOpenSelfProfile={onOpenSelfProfile}
          onTapSelfAvatar={onTapSelfAvatar}
        />
        <NoteButton onClick={onTapNote} />
        <span
          data-testid="priority_count_badge"
          role="button"
          onClick={onTapPriorityCount}
          style={{
            fontSize: 12,
            color: RED,
            border: `1px solid ${RED}`,
            borderRadius: 4,
            padding: '2px 6px',
            cursor: 'pointer',
            flexShrink: 0,
          }}
        >
          {priorityCount}
        </span>
      </div>
    </RowLine>
  );
}

export function EmptySlotRow({ entry, onTapEmptySlot }) {
  const { t } = useI18n();
  const n = entry.slotIndex;
  return (
    <RowLine>
      <div
        data-testid={`slot_empty_${n}`}
        role="button"
        onClick={onTapEmptySlot}
        style={{ ...pillBase, border: '1px solid var(--disabled)', cursor: 'pointer' }}
      >
        <SlotNumber n={n} muted />
        <Avatar faded />
        <span style={{ ...nameStyle, color: 'var(--text-secondary)' }}>{t('group_feed.invite_participant')}</span>
        <span
          data-testid="empty_slot_qr_icon"
          style={{
            fontSize: 11,
            fontWeight: 700,
            border: '1px solid #000',
            borderRadius: 3,
            padding: '2px 5px',
            flexShrink: 0,
          }}
        >
          QR
        </span>
      </div>
    </RowLine>
  );
}

function FeedHeader({ groupName, regularUnread, priorityUnread, onMenuOpen, onOpenSettings }) {
  return (
    <>
      <div className="header">
        <span data-testid="group_menu_button" className="hamburger" role="button" onClick={onMenuOpen}>
          ☰
        </span>
        <span data-testid="group_feed_header_title" className="title">
          {groupName}
        </span>
        <SignalDots regular={regularUnread} priority={priorityUnread} testIdPrefix="header_notification" />
        {onOpenSettings && (
          <span
            data-testid="group_settings_button"
            role="button"
            onClick={onOpenSettings}
            style={{ fontSize: 20, cursor: 'pointer' }}
          >
            ⚙
          </span>
        )}
      </div>
      <div style={{ height: 1, background: 'rgba(0,0,0,.12)', flexShrink: 0 }} />
    </>
  );
}

function SlotList({ children }) {
  return <div style={{ flex: 1, minHeight: 0, overflowY: 'auto', padding: '8px 12px' }}>{children}</div>;
}

const has = (list, n) => Array.isArray(list) && list.includes(n);

// The group's stored data did not read: the core keeps it locked, so the
// feed says so instead of offering rows that would do nothing.
function UnreadableNotice() {
  const { t } = useI18n();
  return (
    <div
      data-testid="group_feed_unreadable"
      role="status"
      style={{ fontSize: 12, color: '#DC2626', textAlign: 'center', padding: '8px 8px 4px' }}
    >
      {t('group_feed.unreadable')}
    </div>
  );
}

export function GroupFeedOwnerScreen({
  groupName,
  participants,
  avatarUrls,
  selectedSlots,
  priorityCount,
  priorityAllActive,
  regularUnread,
  priorityUnread,
  groupUnreadable,
  onMenuOpen,
  onOpenSettings,
  onOpenSelfProfile,
  onTapSelfAvatar,
  onTapNote,
  onTapEmptySlot,
  onTapParticipant,
  onLongTapParticipant,
  onTogglePriority,
  onTapPriorityAll,
  onTapPriorityCount,
}) {
  const urls = avatarUrls ?? {};
  return (
    <div data-testid="group_feed_owner_screen" className="screen-body">
      <FeedHeader
        groupName={groupName}
        regularUnread={regularUnread}
        priorityUnread={priorityUnread}
        onMenuOpen={onMenuOpen}
        onOpenSettings={onOpenSettings}
      />
      {groupUnreadable === true && <UnreadableNotice />}
      <SlotList>
        {(participants ?? []).map((entry) => {
          const n = entry.slotIndex;
          if (entry.isSelf) {
            return (
              <CreatorSlotRow
                key={n}
                entry={entry}
                avatarUrl={urls[n]}
                priorityAllActive={priorityAllActive === true}
                priorityCount={priorityCount ?? 0}
                onTapPriorityAll={onTapPriorityAll}
                onTapPriorityCount={onTapPriorityCount}
                onOpenSelfProfile={onOpenSelfProfile}
                onTapSelfAvatar={onTapSelfAvatar}
                onTapNote={onTapNote}
              />
            );
          }
          if (entry.isOccupied) {
            return (
              <OccupiedSlotRow
                key={n}
                entry={entry}
                avatarUrl={urls[n]}
                selected={has(selectedSlots, n)}
                onTogglePriority={onTogglePriority}
                onTap={onTapParticipant}
                onLongTap={onLongTapParticipant}
              />
            );
          }
          return <EmptySlotRow key={n} entry={entry} onTapEmptySlot={onTapEmptySlot} />;
        })}
      </SlotList>
    </div>
  );
}

export function GroupFeedMemberScreen({
  groupName,
  participants,
  avatarUrls,
  selectedSlots,
  regularUnread,
  priorityUnread,
  groupUnreadable,
  onMenuOpen,
  onTapParticipant,
  onTapNote,
  onLongTapParticipant,
  onOpenSelfProfile,
  onTapSelfAvatar,
  onTogglePriority,
}) {
  const urls = avatarUrls ?? {};
  return (
    <div data-testid="group_feed_member_screen" className="screen-body">
      <FeedHeader
        groupName={groupName}
        regularUnread={regularUnread}
        priorityUnread={priorityUnread}
        onMenuOpen={onMenuOpen}
      />
      {groupUnreadable === true && <UnreadableNotice />}
      <SlotList>
        {(participants ?? []).map((entry) => {
          const n = entry.slotIndex;
          if (entry.isSelf) {
            return (
              <SelfSlotRow
                key={n}
                entry={entry}
                avatarUrl={urls[n]}
                onOpenSelfProfile={onOpenSelfProfile}
                onTapSelfAvatar={onTapSelfAvatar}
                onTapNote={onTapNote}
              />
            );
          }
          return (
            <OccupiedSlotRow
              key={n}
              entry={entry}
              avatarUrl={urls[n]}
              creator={n === 1}
              selected={has(selectedSlots, n)}
              onTogglePriority={onTogglePriority}
              onTap={onTapParticipant}
              onLongTap={onLongTapParticipant}
            />
          );
        })}
      </SlotList>
    </div>
  );
}
