import { useEffect, useState } from 'react';
import { invoke as ipcInvoke } from '../ipc.js';
import { useI18n } from '../i18n.jsx';

export const INVITE_POLL_MS = 1000;

const two = (n) => String(n).padStart(2, '0');

export function format_countdown(seconds) {
  const s = Math.max(0, Math.floor(seconds));
  return `${two(Math.floor(s / 60))}:${two(s % 60)}`;
}

// Seconds the shown code stays valid, asked at once and then every second
// while `active`; answers that arrive after the reader stopped are dropped.
export function use_invite_seconds_left(active, invoke = ipcInvoke) {
  const [secondsLeft, setSecondsLeft] = useState(null);
  useEffect(() => {
    if (!active) return undefined;
    let alive = true;
    const ask = () => {
      invoke('invite_time_remaining_secs').then(
        (answer) => {
          if (alive) setSecondsLeft(typeof answer === 'number' ? answer : null);
        },
        () => {
          if (alive) setSecondsLeft(null);
        },
      );
    };
    ask();
    const timer = setInterval(ask, INVITE_POLL_MS);
    return () => {
      alive = false;
      clearInterval(timer);
      setSecondsLeft(null);
    };
  }, [active, invoke]);
  return secondsLeft;
}

// The QR symbol of the shown code, read once while `active`.
export function use_invite_qr_matrix(active, invoke = ipcInvoke) {
  const [matrix, setMatrix] = useState(null);
  useEffect(() => {
    if (!active) return undefined;
    let alive = true;
    invoke('invite_qr_matrix').then(
      (answer) => {
        if (alive) setMatrix(answer ?? null);
      },
      () => {
        if (alive) setMatrix(null);
      },
    );
    return () => {
      alive = false;
      setMatrix(null);
    };
  }, [active, invoke]);
  return matrix;
}

// Readers need a light margin of four modules around the symbol to find it.
export const QR_QUIET_ZONE = 4;

export function InviteQr({ matrix }) {
  const size = matrix && Number.isInteger(matrix.size) ? matrix.size : 0;
  const dark = matrix && Array.isArray(matrix.dark) ? matrix.dark : [];
  if (size <= 0) {
    return (
      <div
        data-testid="invite_qr_image"
        style={{
          width: 200,
          height: 200,
          border: '1px solid var(--border)',
          display: 'flex',
          alignItems: 'center',
          justifyContent: 'center',
          fontFamily: 'monospace',
        }}
      >
        [QR]
      </div>
    );
  }
  const squares = [];
  for (let r = 0; r < size; r += 1) {
    for (let c = 0; c < size; c += 1) {
      if (dark[r * size + c] === true) {
        squares.push(<rect key={r * size + c} x={c} y={r} width="1" height="1" fill="#000" />);
      }
    }
  }
  return (
    <svg
      data-testid="invite_qr_image"
      width="200"
      height="200"
      viewBox={`${-QR_QUIET_ZONE} ${-QR_QUIET_ZONE} ${size + 2 * QR_QUIET_ZONE} ${size + 2 * QR_QUIET_ZONE}`}
      shapeRendering="crispEdges"
      style={{ background: '#fff', border: '1px solid var(--border)' }}
    >
      {squares}
    </svg>
  );
}

// Copies through a hidden text area: the page may not use the async
// clipboard, and a refused copy changes nothing.
export function copy_text(text) {
  if (!text) return;
  const area = document.createElement('textarea');
  area.value = text;
  area.readOnly = true;
  area.style.position = 'fixed';
  area.style.opacity = '0';
  document.body.appendChild(area);
  try {
    area.focus();
    area.select();
    document.execCommand('copy');
  } catch {
    // Ignored: the code stays on screen for reading.
  } finally {
    area.remove();
  }
}

function OverlayCard({ testId, closeTestId, onClose, children, column = false }) {
  return (
    <div className="overlay-dim" onClick={onClose}>
      <div
        data-testid={testId}
        className="overlay-modal"
        onClick={(e) => e.stopPropagation()}
        style={column ? { display: 'flex', flexDirection: 'column', alignItems: 'center', gap: 12 } : undefined}
      >
        <button type="button" data-testid={closeTestId} className="overlay-close" onClick={onClose}>
          ✕
        </button>
        {children}
      </div>
    </div>
  );
}

export function InviteCodeOverlay({ props }) {
  const { t } = useI18n();
  const channel = props.channelInviteContext === true;
  const secondsLeft = use_invite_seconds_left(true);
  const qrMatrix = use_invite_qr_matrix(true);
  const [channelName, setChannelName] = useState('');
  const [nickname, setNickname] = useState('');
  const nameRefused = props.lastError === 'InvalidNickname';
  const saveDisabled = channel && (channelName.trim() === '' || nickname.trim() === '' || nameRefused);
  const code = typeof props.inviteCode === 'string' ? props.inviteCode : '';

  return (
    <OverlayCard testId="invite_overlay" closeTestId="invite_close_button" onClose={props.onClose} column>
      {channel && (
        <div
          data-testid="channel_invite_details"
          style={{ width: '100%', display: 'flex', flexDirection: 'column', gap: 6 }}
        >
          <label htmlFor="channel_name_input" className="small-text">
            {t('invite.channel_name_label')}
          </label>
          <input
            id="channel_name_input"
            data-testid="channel_name_input"
            className="field"
            type="text"
            value={channelName}
            placeholder={t('invite.channel_name_placeholder')}
            onChange={(e) => {
              setChannelName(e.target.value);
              props.onSetPendingChannelDetails(e.target.value, nickname);
            }}
          />
          <label htmlFor="channel_initiator_nickname_input" className="small-text">
            {t('join.nickname_label_channel')}
          </label>
          <input
            id="channel_initiator_nickname_input"
            data-testid="channel_initiator_nickname_input"
            className="field"
            type="text"
            value={nickname}
            placeholder={t('join.nickname_placeholder')}
            onChange={(e) => {
              setNickname(e.target.value);
              props.onSetPendingChannelDetails(channelName, e.target.value);
            }}
          />
          {nameRefused && (
            <div className="small-text" style={{ color: 'var(--danger)' }}>
              {t('profile.nickname_invalid')}
            </div>
          )}
        </div>
      )}
      <InviteQr matrix={qrMatrix} />
      <div data-testid="invite_timer" style={{ fontSize: 14, fontFamily: 'monospace', color: 'var(--text-secondary)' }}>
        {typeof secondsLeft === 'number' ? format_countdown(secondsLeft) : '10:00'}
      </div>
      <div
        data-testid="invite_text_code"
        style={{ fontSize: 24, fontFamily: 'monospace', fontWeight: 600, letterSpacing: 4 }}
      >
        {code}
      </div>
      {props.connection !== undefined && props.connection !== 'Online' && (
        // A code made or shown away from the relay answers nobody until the
        // connection is back: the owner is told here, as a dialog tells it.
        <div
          data-testid="invite_no_connection"
          role="status"
          style={{ fontSize: 13, lineHeight: 1.25, textAlign: 'center', color: 'var(--danger)' }}
        >
          {t('invite.no_connection')}
        </div>
      )}
      <button
        type="button"
        data-testid="invite_save_button"
        className={saveDisabled ? 'btn disabled' : 'btn'}
        disabled={saveDisabled}
        style={{ minWidth: 160, width: 'auto' }}
        onClick={() => {
          if (saveDisabled) return;
          copy_text(code);
          props.onSaveInvite();
        }}
      >
        {t('invite.save')}
      </button>
    </OverlayCard>
  );
}

export function PriorityListOverlay({ props }) {
  const { t } = useI18n();
  const rows = Array.isArray(props.priorityMonitorRows) ? props.priorityMonitorRows : [];
  return (
    <OverlayCard testId="priority_monitor_overlay" onClose={props.onClose}>
      {rows.length === 0 ? (
        <div data-testid="priority_monitor_empty" className="small-text">
          {t('priority.monitor_empty')}
        </div>
      ) : (
        <div style={{ display: 'flex', flexDirection: 'column', gap: 6 }}>
          {rows.map((row, i) => (
            <div key={i} data-testid={`priority_monitor_row_${row.sender_slot}`} style={{ fontSize: 14 }}>
              {`${row.sender_slot} → ${(row.recipient_slots ?? []).join(', ')}`}
            </div>
          ))}
        </div>
      )}
    </OverlayCard>
  );
}
