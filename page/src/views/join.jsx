import { useEffect, useRef, useState } from 'react';
import { Channel, invoke as ipcInvoke } from '../ipc.js';
import { useI18n } from '../i18n.jsx';
import { AppHeader } from '../header.jsx';
import { use_drop_zone } from '../drop_zones.js';
import { INVITE_CODE_LENGTH, InviteCodeBoxes, check_invite_code } from './invite_code_boxes.jsx';

export const JOIN_ERROR_KEYS = {
  InvalidInviteCode: 'join.error.invalid_code',
  InviteNotFound: 'join.error.not_found',
  NetworkUnavailable: 'join.error.network',
  InviteNotConfirmed: 'join.error.not_confirmed',
  Internal: 'join.error.internal',
  InvalidNickname: 'profile.nickname_invalid',
};

export const CAMERA_STATE_KEYS = {
  denied: 'join.camera_denied',
  busy: 'join.camera_busy',
  none: 'join.scan_unsupported',
};

export function join_error_key(code) {
  return JOIN_ERROR_KEYS[code] ?? 'join.error.internal';
}

// Answers after which the code sent is of no more use from the join button:
// it is no code, it is gone, or (not confirmed) the one way on with it is
// the offer to try again.
const ENDS_CODE = new Set(['InvalidInviteCode', 'InviteNotFound', 'InviteNotConfirmed']);

function to_bytes(message) {
  if (message instanceof Uint8Array) return message;
  if (Array.isArray(message)) return Uint8Array.from(message);
  if (message instanceof ArrayBuffer) return new Uint8Array(message);
  return null;
}

const CORNERS = [
  { top: 8, left: 8, borderTop: '4px solid #FFF', borderLeft: '4px solid #FFF' },
  { top: 8, right: 8, borderTop: '4px solid #FFF', borderRight: '4px solid #FFF' },
  { bottom: 8, left: 8, borderBottom: '4px solid #FFF', borderLeft: '4px solid #FFF' },
  { bottom: 8, right: 8, borderBottom: '4px solid #FFF', borderRight: '4px solid #FFF' },
];

export function JoinScreen({
  mode,
  joining,
  lastError,
  regularUnread,
  priorityUnread,
  onBack,
  onSubmitCode,
  invoke = ipcInvoke,
}) {
  const { t } = useI18n();
  const channel = mode === 'channel';
  const [code, setCode] = useState('');
  const [nickname, setNickname] = useState('');
  const [nicknameValid, setNicknameValid] = useState(false);
  const [scanner, setScanner] = useState('idle');
  const [preview, setPreview] = useState(null);
  const [dropNotice, setDropNotice] = useState(false);
  const dropZoneRef = useRef(null);
  const validationCounter = useRef(0);
  const scanCounter = useRef(0);
  const previewRef = useRef(null);
  const joiningRef = useRef(joining);
  joiningRef.current = joining;
  // The code and name last sent: an answer that came too late for the wait
  // is found by a second try with the same code.
  const [submitted, setSubmitted] = useState(null);

  const release_preview = () => {
    if (previewRef.current) URL.revokeObjectURL(previewRef.current);
    previewRef.current = null;
    setPreview(null);
  };
  const stop_camera = () => {
    invoke('camera_stop').catch(() => {});
    release_preview();
  };

  useEffect(() => {
    if (!joining) return;
    scanCounter.current += 1;
    stop_camera();
    setScanner((s) => (s === 'active' ? 'idle' : s));
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [joining]);

  useEffect(
    () => () => {
      scanCounter.current += 1;
      invoke('camera_stop').catch(() => {});
      if (previewRef.current) URL.revokeObjectURL(previewRef.current);
      previewRef.current = null;
    },
    // eslint-disable-next-line react-hooks/exhaustive-deps
    [],
  );

  // A dropped picture of the QR code: any later drop, scan, joining or the
  // screen going away makes this answer count for nothing.
  const onDrop = async (paths) => {
    if (joiningRef.current) return;
    scanCounter.current += 1;
    const run = scanCounter.current;
    stop_camera();
    setScanner('idle');
    setDropNotice(false);
    let text = null;
    if (paths.length === 1) {
      try {
        text = await invoke('decode_invite_image', { path: paths[0] });
      } catch {
        text = null;
      }
    }
    if (run !== scanCounter.current) return;
    const found = check_invite_code(text);
    if (found) setCode(found);
    else setDropNotice(true);
  };

  const dropHover = use_drop_zone({ id: 'join_code', modal: false, ref: dropZoneRef, onDrop });

  const start_scan = () => {
    if (joiningRef.current || scanner === 'active') return;
    scanCounter.current += 1;
    const run = scanCounter.current;
    setDropNotice(false);
    setScanner('active');
    const frames = new Channel((message) => {
      if (run !== scanCounter.current) return;
      const bytes = to_bytes(message);
      if (!bytes) return;
      const url = URL.createObjectURL(new Blob([bytes], { type: 'image/jpeg' }));
      if (previewRef.current) URL.revokeObjectURL(previewRef.current);
      previewRef.current = url;
      setPreview(url);
    });
    const events = new Channel((event) => {
      if (run !== scanCounter.current || joiningRef.current || !event) return;
      if (event.state !== null && event.state !== undefined) {
        release_preview();
        setScanner(event.state);
        return;
      }
      const found = check_invite_code(event.text);
      if (!found) return;
      scanCounter.current += 1;
      stop_camera();
      setScanner('idle');
      setCode(found);
    });
    invoke('camera_start', { frames, events }).catch(() => {
      if (run !== scanCounter.current) return;
      release_preview();
      setScanner('none');
    });
  };

  const onNickname = (text) => {
    setNickname(text);
    validationCounter.current += 1;
    const request = validationCounter.current;
    if (text.trim() === '') {
      setNicknameValid(false);
      return;
    }
    invoke('nickname_valid', { candidate: text }).then(
      (answer) => {
        if (request === validationCounter.current) setNicknameValid(answer === true);
      },
      () => {
        if (request === validationCounter.current) setNicknameValid(false);
      },
    );
  };

  const complete = code.length === INVITE_CODE_LENGTH;
  const invalidMark = complete && !nicknameValid;
  // The answer came to the code still in the boxes: that code is not sent
  // again by the join button, and the screen offers one way on.
  const answered = !joining && submitted !== null && submitted.code === code && ENDS_CODE.has(lastError);
  const retry = answered && lastError === 'InviteNotConfirmed';
  const canSubmit = complete && nicknameValid && !joining && !answered;
  const active = scanner === 'active';
  const hintKey = CAMERA_STATE_KEYS[scanner] ?? 'join.tap_to_scan';

  return (
    <div data-testid="join_screen" style={{ display: 'flex', flexDirection: 'column', height: '100%' }}>
      <AppHeader
        backTestId="join_back"
        onBack={onBack}
        title={t(channel ? 'join.title_channel' : 'join.title_group')}
        titleTestId="join_screen_title"
        regularUnread={regularUnread}
        priorityUnread={priorityUnread}
      />
      <div
        className="screen-body"
        style={{ display: 'flex', flexDirection: 'column', gap: 16, flex: 1, overflowY: 'auto' }}
      >
        <div style={{ textAlign: 'center', fontSize: 14, color: 'var(--text-secondary)' }}>{t('join.scan_hint')}</div>
        <div
          ref={dropZoneRef}
          data-testid="join_drop_zone"
          style={{
            display: 'flex',
            flexDirection: 'column',
            gap: 16,
            borderRadius: 8,
            outline: dropHover ? '2px dashed var(--border)' : 'none',
            outlineOffset: 4,
          }}
        >
          <div
            data-testid="qr_scanner_window"
            onClick={start_scan}
            style={{
              position: 'relative',
              width: '100%',
              maxWidth: 320,
              height: 220,
              margin: '0 auto',
              borderRadius: 12,
              overflow: 'hidden',
              background: active ? '#000' : '#333',
              cursor: 'pointer',
            }}
          >
            {active && preview && (
              <img
                data-testid="qr_scanner_video"
                src={preview}
                alt=""
                style={{ position: 'absolute', inset: 0, width: '100%', height: '100%', objectFit: 'cover' }}
              />
            )}
            {CORNERS.map((c, i) => (
              <span key={i} style={{ position: 'absolute', width: 24, height: 24, boxSizing: 'border-box', ...c }} />
            ))}
            {!active && (
              <div
                style={{
                  position: 'absolute',
                  inset: 0,
                  display: 'flex',
                  flexDirection: 'column',
                  alignItems: 'center',
                  justifyContent: 'center',
                  color: '#FFF',
                  gap: 6,
                }}
              >
                <span data-testid="qr_scanner_icon" style={{ fontSize: 48 }}>
                  ⊞
                </span>
                <span data-testid="qr_scanner_hint" style={{ fontSize: 14, textAlign: 'center', padding: '0 12px' }}>
                  {t(hintKey)}
                </span>
              </div>
            )}
            {active && (
              <span
                data-testid="qr_scanner_active"
                style={{
                  position: 'absolute',
                  bottom: 10,
                  left: 0,
                  right: 0,
                  textAlign: 'center',
                  color: '#FFF',
                  fontSize: 12,
                  textShadow: '0 1px 3px rgba(0,0,0,.9)',
                }}
              >
                {t('join.scanning')}
              </span>
            )}
          </div>
          <div style={{ fontSize: 14, color: 'var(--text-secondary)' }}>{t('join.enter_code')}</div>
          <InviteCodeBoxes
            value={code}
            onChange={(next) => {
              setDropNotice(false);
              setCode(next);
            }}
          />
          {dropNotice && (
            <div data-testid="join_drop_notice" style={{ textAlign: 'center', fontSize: 14, color: 'var(--danger)' }}>
              {t('join.drop_no_invite')}
            </div>
          )}
        </div>
        <div
          data-testid="join_nickname_label"
          className="small-text"
          style={{ textTransform: 'uppercase', letterSpacing: '0.1em' }}
        >
          {t(channel ? 'join.nickname_label_channel' : 'join.nickname_label')}{' '}
          <span data-testid="join_nickname_required" style={{ color: 'var(--danger)', textTransform: 'none' }}>
            {`* ${t('join.nickname_required')}`}
          </span>
        </div>
        <input
          data-testid="join_nickname_input"
          className="field"
          data-invalid={invalidMark ? 'true' : 'false'}
          placeholder={t('join.nickname_placeholder')}
          value={nickname}
          onChange={(e) => onNickname(e.target.value)}
          onFocus={(e) => e.target.scrollIntoView?.({ block: 'nearest' })}
          style={invalidMark ? { borderColor: 'var(--danger)' } : undefined}
        />
        {joining ? (
          <div data-testid="join_waiting" style={{ textAlign: 'center', fontSize: 14, color: 'var(--text-secondary)' }}>
            {t('join.waiting')}
          </div>
        ) : lastError !== null && lastError !== undefined ? (
          <div style={{ display: 'flex', flexDirection: 'column', alignItems: 'center', gap: 8 }}>
            <div data-testid="join_error" style={{ textAlign: 'center', fontSize: 14, color: 'var(--danger)' }}>
              {t(retry ? 'join.error.not_confirmed_yet' : join_error_key(lastError))}
            </div>
            {retry && (
              <button
                type="button"
                data-testid="join_retry_button"
                className="btn"
                onClick={() => {
                  if (joiningRef.current) return;
                  onSubmitCode(submitted.code, submitted.nickname);
                }}
              >
                {t('join.retry_same_code')}
              </button>
            )}
          </div>
        ) : null}
      </div>
      <div data-testid="join_submit_bar" style={{ padding: 12, background: 'var(--background)', flexShrink: 0 }}>
        <button
          type="button"
          data-testid="join_submit_button"
          className={`btn${canSubmit ? '' : ' disabled'}`}
          disabled={!canSubmit}
          onClick={() => {
            if (!canSubmit) return;
            setSubmitted({ code, nickname });
            onSubmitCode(code, nickname);
          }}
          style={{ width: '100%' }}
        >
          {t('join.submit')}
        </button>
      </div>
    </div>
  );
}
