import { useEffect, useState } from 'react';
import { invoke as ipcInvoke, listen as ipcListen } from '../ipc.js';
import { useI18n } from '../i18n.jsx';
import { fill_slot } from '../fill.js';

export const CALL_STATE_HIDDEN = { phase: 'HIDDEN', peer_name: '', call_id: null, muted: false, message: '' };
export const CALL_CONNECTING_PHASES = new Set(['FETCHING_MEDIA', 'ANSWERING', 'CONNECTING', 'RECONNECTING', 'ENDING']);

export function call_end_text_key(message) {
  switch (message) {
    case 'busy':
      return 'call.busy';
    case 'declined':
      return 'call.declined';
    case 'no_answer':
    case 'expired':
      return 'call.no_answer';
    case 'ended':
    case 'remote_ended':
    case 'cancelled':
    case 'superseded':
    case 'scope_destroyed':
      return 'call.ended';
    default:
      return 'call.failed';
  }
}

export function send_call_action(action, callId, invoke = ipcInvoke) {
  invoke('call_action', { action, callId }).catch(() => {});
}

// The call owner's latest state: an event that came before the first
// answer wins over it.
export function use_call_state({ invoke = ipcInvoke, listen = ipcListen } = {}) {
  const [state, setState] = useState(CALL_STATE_HIDDEN);
  useEffect(() => {
    let alive = true;
    let stop = null;
    Promise.resolve(listen('call_state', (e) => alive && e?.payload && setState(e.payload))).then(
      (s) => {
        if (!alive && typeof s === 'function') s();
        else stop = s;
      },
      () => {},
    );
    invoke('call_state').then(
      (answer) => {
        if (alive && answer) setState((current) => (current.phase === 'HIDDEN' ? answer : current));
      },
      () => {},
    );
    return () => {
      alive = false;
      if (typeof stop === 'function') stop();
    };
  }, [invoke, listen]);
  return state;
}

export function use_call_texts(callId, invoke = ipcInvoke) {
  const { t } = useI18n();
  const [map, setMap] = useState({});
  useEffect(() => {
    let alive = true;
    invoke('call_texts').then(
      (answer) => {
        if (alive && answer) setMap(answer);
      },
      () => {},
    );
    return () => {
      alive = false;
    };
  }, [callId, invoke]);
  return (key) => (Object.prototype.hasOwnProperty.call(map, key) ? map[key] : t(key));
}

const TONE_COLOR = { positive: 'var(--success)', negative: 'var(--danger)', utility: 'var(--text-primary)' };

export function CallButton({ testId, tone, filled, label, onPress }) {
  const color = TONE_COLOR[tone] ?? TONE_COLOR.utility;
  return (
    <button
      type="button"
      data-testid={testId}
      onClick={onPress}
      style={{
        minHeight: 'var(--min-tap, 44px)',
        minWidth: 112,
        borderRadius: 10,
        background: 'var(--background)',
        fontSize: 15,
        color,
        border: `${filled ? 2 : 1}px solid ${tone === 'utility' ? 'var(--border)' : color}`,
        cursor: 'pointer',
        padding: '0 14px',
      }}
    >
      {label}
    </button>
  );
}

function call_layout(state, text) {
  const name = state.peer_name ?? '';
  const titled = (key) => fill_slot(text(key), '{name}', name);
  const b = (testId, tone, filled, labelKey, action) => ({ testId, tone, filled, label: text(labelKey), action });
  const phase = state.phase;
  if (phase === 'CONFIRM_OUTGOING') {
    return {
      title: titled('call.confirm_title'),
      buttons: [
        b('call_btn_cancel', 'negative', false, 'common.cancel', 'CANCEL_OUTGOING'),
        b('call_btn_call', 'positive', true, 'call.call', 'CONFIRM_OUTGOING'),
      ],
    };
  }
  if (phase === 'INCOMING') {
    return {
      title: titled('call.incoming_from'),
      buttons: [
        b('call_btn_decline', 'negative', false, 'call.decline', 'DECLINE_INCOMING'),
        b('call_btn_answer', 'positive', true, 'call.answer', 'ANSWER_INCOMING'),
      ],
    };
  }
  if (phase === 'OUTGOING') {
    return {
      title: titled('call.outgoing_title'),
      text: text(state.message === 'peer_ringing' ? 'call.peer_ringing' : 'call.calling'),
      buttons: [b('call_btn_hangup', 'negative', false, 'common.cancel', 'CANCEL_OUTGOING')],
    };
  }
  if (phase === 'ACTIVE') {
    return {
      title: name,
      text: text(state.muted ? 'call.muted' : 'call.conversation'),
      buttons: [
        b('call_btn_mute', 'utility', false, state.muted ? 'call.unmute' : 'call.mute', 'TOGGLE_MUTE'),
        b('call_btn_hangup', 'negative', true, 'call.hangup', 'END_CURRENT'),
      ],
    };
  }
  if (CALL_CONNECTING_PHASES.has(phase)) {
    return {
      title: name,
      text: text('call.connecting'),
      buttons: [b('call_btn_hangup', 'negative', false, 'call.hangup', 'END_CURRENT')],
    };
  }
  if (phase === 'FAILED') {
    return {
      title: name,
      text: text(call_end_text_key(state.message)),
      buttons: [b('call_btn_ended', 'positive', true, 'common.understood', 'DISMISS_TERMINAL')],
      closable: true,
    };
  }
  return { title: name, buttons: [] };
}

export function CallOverlay({ state, locked, onAction }) {
  const callId = state?.call_id ?? null;
  const text = use_call_texts(callId);
  if (!state || callId === null || state.phase === 'HIDDEN' || (locked && state.phase === 'FAILED')) return null;
  const send = (action) => (onAction ? onAction(action, callId) : send_call_action(action, callId));
  const layout = call_layout(state, text);
  const stop = (e) => e.stopPropagation();
  return (
    <div
      data-testid="call_overlay"
      data-phase={state.phase}
      role="dialog"
      aria-modal="true"
      onPointerDown={stop}
      onClick={stop}
      style={{
        position: 'fixed',
        inset: 0,
        zIndex: 1000,
        background: 'rgba(0,0,0,0.45)',
        display: 'flex',
        alignItems: 'center',
        justifyContent: 'center',
        padding: 16,
      }}
    >
      <div
        data-testid="call_card"
        style={{
          width: '100%',
          maxWidth: 360,
          background: 'var(--background)',
          color: 'var(--text-primary)',
          border: 'var(--border-width, 1px) solid var(--border)',
          borderRadius: 12,
          padding: 20,
          display: 'flex',
          flexDirection: 'column',
          gap: 14,
          boxSizing: 'border-box',
        }}
      >
        <div style={{ display: 'flex', alignItems: 'flex-start', gap: 8 }}>
          <div data-testid="call_title" style={{ flex: 1, fontSize: 18, fontWeight: 700, overflowWrap: 'anywhere' }}>
            {layout.title}
          </div>
          {layout.closable && (
            <button
              type="button"
              data-testid="call_btn_close"
              aria-label={text('common.understood')}
              onClick={() => send('DISMISS_TERMINAL')}
              style={{
                border: 'none',
                background: 'none',
                fontSize: 18,
                color: 'var(--text-secondary)',
                minWidth: 44,
                minHeight: 44,
                cursor: 'pointer',
              }}
            >
              ✕
            </button>
          )}
        </div>
        {layout.text && (
          <div data-testid="call_text" style={{ fontSize: 15, color: 'var(--text-secondary)' }}>
            {layout.text}
          </div>
        )}
        {layout.buttons.length > 0 && (
          <div style={{ display: 'flex', justifyContent: 'flex-end', gap: 12, flexWrap: 'wrap' }}>
            {layout.buttons.map((btn) => (
              <CallButton
                key={btn.testId}
                testId={btn.testId}
                tone={btn.tone}
                filled={btn.filled}
                label={btn.label}
                onPress={() => send(btn.action)}
              />
            ))}
          </div>
        )}
      </div>
    </div>
  );
}
