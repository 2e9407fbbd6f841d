import { useState } from 'react';
import { useI18n } from '../i18n.jsx';
import { format_duration } from '../units.js';

// Each label is a count of one unit, written in the interface language.
export const BLOCK_DURATIONS = [
  { count: 10, unit: 'minutes', secs: 600 },
  { count: 30, unit: 'minutes', secs: 1800 },
  { count: 60, unit: 'minutes', secs: 3600 },
  { count: 2, unit: 'hours', secs: 7200 },
  { count: 5, unit: 'hours', secs: 18000 },
  { count: 10, unit: 'hours', secs: 36000 },
  { count: 1, unit: 'days', secs: 86400 },
  { count: 3, unit: 'days', secs: 259200 },
  { count: 5, unit: 'days', secs: 432000 },
];

export const CONFIRM_QUESTIONS = {
  RemoveGroupConfirm: {
    titleKey: 'menu.confirm.remove_group',
    confirmKey: 'menu.confirm.remove',
    confirm: 'onConfirmRemoval',
  },
  LeaveGroupConfirm: {
    titleKey: 'menu.confirm.leave_group',
    confirmKey: 'menu.confirm.leave',
    confirm: 'onConfirmLeaveGroup',
  },
  RemoveChannelConfirm: {
    titleKey: 'menu.confirm.remove_channel',
    confirmKey: 'menu.confirm.remove',
    confirm: 'onConfirmRemoval',
  },
  LeaveChannelConfirm: {
    titleKey: 'menu.confirm.leave_channel',
    confirmKey: 'menu.confirm.leave',
    confirm: 'onConfirmRemoval',
  },
  RemoveParticipantConfirm: {
    titleKey: 'menu.confirm.remove_participant',
    confirmKey: 'menu.confirm.remove_member',
    confirm: 'onConfirmRemoveParticipant',
  },
};

export const RESTRICTION_OVERLAYS = new Set(['OwnerRestriction', 'PersonalMute']);

const NO_BLOCK = { lastType: 'None', plain: false, priority: false, forMe: false, forAll: false };

// The block boxes of one overlay host instance. They start from the block
// stored for the participant whenever one of the two overlays opens, and
// afterwards follow the user's clicks only. The duration lives as long as the
// instance, across changes of its overlay.
export function use_block_state(type, props) {
  const [block, setBlock] = useState(NO_BLOCK);
  const [durationIndex, setDurationIndex] = useState(0);
  let current = block;
  if (RESTRICTION_OVERLAYS.has(type)) {
    if (block.lastType !== type) {
      current = {
        lastType: type,
        plain: props.restrictionBlockPlain === true,
        priority: props.restrictionBlockPriority === true,
        forMe: props.restrictionBlockForMe === true,
        forAll: props.restrictionBlockForAll === true,
      };
      setBlock(current);
    }
  } else if (block.lastType !== 'None') {
    current = { ...block, lastType: 'None' };
    setBlock(current);
  }
  const setFlags = (plain, priority, forMe, forAll) => setBlock((b) => ({ ...b, plain, priority, forMe, forAll }));
  return { block: current, setFlags, durationIndex, setDurationIndex };
}

function Card({ testId, onClose, children }) {
  return (
    <div className="overlay-dim" onClick={onClose}>
      <div data-testid={testId} className="overlay-modal" onClick={(e) => e.stopPropagation()}>
        <button type="button" className="overlay-close" onClick={onClose}>
          ✕
        </button>
        {children}
      </div>
    </div>
  );
}

export function QuestionOverlay({ type, props }) {
  const { t } = useI18n();
  const q = CONFIRM_QUESTIONS[type];
  return (
    <Card testId="entity_removal_confirm_overlay" onClose={props.onClose}>
      <h3 style={{ marginBottom: 12, paddingRight: 28 }}>{t(q.titleKey)}</h3>
      {props.deliveryFailed === true && (
        <div data-testid="delivery_failed_notice" style={{ fontSize: 14, color: 'var(--danger)', marginBottom: 12 }}>
          {t('menu.confirm.delivery_failed')}
        </div>
      )}
      <div style={{ display: 'flex', flexDirection: 'column', gap: 8 }}>
        <button
          type="button"
          data-testid="entity_removal_confirm_button"
          className="btn"
          style={{ background: 'var(--danger)', color: '#fff' }}
          onClick={() => props[q.confirm]()}
        >
          {t(q.confirmKey)}
        </button>
        <button
          type="button"
          data-testid="entity_removal_cancel_button"
          className="btn"
          style={{ background: '#fff', color: 'var(--text-secondary)', border: '1px solid var(--border)' }}
          onClick={props.onClose}
        >
          {t('common.cancel')}
        </button>
      </div>
    </Card>
  );
}

function LabelledBox({ testId, labelTestId, text, checked, onChange }) {
  return (
    <label data-testid={labelTestId} style={{ display: 'block', padding: '6px 0', cursor: 'pointer' }}>
      <input type="checkbox" data-testid={testId} checked={checked} onChange={(e) => onChange(e.target.checked)} />{' '}
      {text}
    </label>
  );
}

function DurationChips({ prefix, selected, onPick }) {
  const { t } = useI18n();
  return (
    <div style={{ display: 'flex', flexWrap: 'wrap', gap: 6, margin: '8px 0' }}>
      {BLOCK_DURATIONS.map((d, k) => (
        <span
          key={k}
          data-testid={`${prefix}${k}`}
          role="button"
          aria-pressed={k === selected}
          onClick={() => onPick(k)}
          style={{
            borderRadius: 6,
            padding: '4px 8px',
            fontSize: 12,
            cursor: 'pointer',
            border: k === selected ? '2px solid #1E88E5' : '1px solid #3C3C3C',
          }}
        >
          {format_duration(d, t)}
        </span>
      ))}
    </div>
  );
}

const textButton = {
  display: 'block',
  width: '100%',
  background: 'none',
  border: 'none',
  padding: '8px 0',
  fontFamily: 'inherit',
  fontSize: 'var(--font-body)',
  cursor: 'pointer',
};

export function OwnerRestrictionOverlay({ props, blockState }) {
  const { t } = useI18n();
  const { block, setFlags, durationIndex, setDurationIndex } = blockState;
  const { plain, priority, forMe, forAll } = block;
  const d = BLOCK_DURATIONS[durationIndex].secs;
  const kinds = () => (plain || priority ? [plain, priority] : [true, false]);
  const scope = () => (forMe || forAll ? [forMe, forAll] : [true, false]);
  const send = (p, q, m, a, s) => {
    setFlags(p, q, m, a);
    props.onSetParticipantBlock(p, q, m, a, s);
  };
  return (
    <Card testId="chat_owner_restriction" onClose={props.onClose}>
      <h3 style={{ paddingRight: 28 }}>{t('restriction.title')}</h3>
      <LabelledBox
        testId="restrict_block_plain"
        labelTestId="restrict_block_plain_label"
        text={t('restriction.block_plain')}
        checked={plain}
        onChange={(x) => send(x, priority, ...scope(), d)}
      />
      <LabelledBox
        testId="restrict_block_priority"
        labelTestId="restrict_block_priority_label"
        text={t('restriction.block_priority')}
        checked={priority}
        onChange={(x) => send(plain, x, ...scope(), d)}
      />
      <LabelledBox
        testId="restrict_scope_for_me"
        labelTestId="restrict_for_me"
        text={t('restriction.for_me')}
        checked={forMe}
        onChange={(x) => send(...kinds(), x, x ? false : forAll, d)}
      />
      <LabelledBox
        testId="restrict_scope_for_all"
        labelTestId="restrict_for_all"
        text={t('restriction.for_all')}
        checked={forAll}
        onChange={(x) => send(...kinds(), x ? false : forMe, x, d)}
      />
      <DurationChips
        prefix="restrict_duration_"
        selected={durationIndex}
        onPick={(k) => {
          setDurationIndex(k);
          if (plain || priority) send(plain, priority, ...scope(), BLOCK_DURATIONS[k].secs);
        }}
      />
      <button
        type="button"
        data-testid="restrict_remove"
        style={{ ...textButton, color: '#DC2626' }}
        onClick={props.onRemoveParticipant}
      >
        {t('restriction.remove')}
      </button>
      <button type="button" data-testid="restrict_cancel" style={textButton} onClick={props.onClose}>
        {t('common.cancel')}
      </button>
    </Card>
  );
}

export function PersonalMuteOverlay({ props, blockState }) {
  const { t } = useI18n();
  const { block, setFlags, durationIndex, setDurationIndex } = blockState;
  const channel = props.personalMuteChannelContext === true;
  const shownPriority = channel ? false : block.priority;
  const d = BLOCK_DURATIONS[durationIndex].secs;
  // The mute always asks for everyone, offering no scope: in a group, where
  // only the owner restricts toward everybody, the core holds it toward the
  // one who muted.
  const mute = (p, q) => {
    const qq = channel ? false : q;
    setFlags(p, qq, false, true);
    props.onSetParticipantBlock(p, qq, false, true, d);
  };
  return (
    <Card testId="chat_personal_mute" onClose={props.onClose}>
      <h3 style={{ paddingRight: 28 }}>{t('restriction.title')}</h3>
      <LabelledBox
        testId="mute_block_plain"
        labelTestId="mute_block_plain_label"
        text={t('restriction.block_plain')}
        checked={block.plain}
        onChange={(x) => mute(x, shownPriority)}
      />
      {!channel && (
        <LabelledBox
          testId="mute_block_priority"
          labelTestId="mute_block_priority_label"
          text={t('restriction.block_priority')}
          checked={shownPriority}
          onChange={(x) => mute(block.plain, x)}
        />
      )}
      <DurationChips prefix="mute_duration_" selected={durationIndex} onPick={setDurationIndex} />
      {channel && (
        <button
          type="button"
          data-testid="mute_channel_leave_or_delete"
          style={{ ...textButton, color: '#DC2626' }}
          onClick={props.onLeaveOrDeleteChannel}
        >
          {t('channel.leave_or_delete')}
        </button>
      )}
      <button type="button" data-testid="mute_cancel" style={textButton} onClick={props.onClose}>
        {t('common.cancel')}
      </button>
    </Card>
  );
}
