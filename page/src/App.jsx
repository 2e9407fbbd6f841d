import { useCallback, useEffect, useLayoutEffect, useRef, useState } from 'react';
import { invoke, listen } from './ipc.js';
import { useI18n } from './i18n.jsx';
import { useBridge, entity_key } from './bridge.js';
import { apply_zoom } from './zoom.js';
import {
  CONNECTION_TICK_MS,
  HEADER_HEIGHT,
  NO_NETWORK_CLOSE_MS,
  OFFLINE_NOTICE_MS,
  REFRESH_MS,
  REFRESH_SCREENS,
} from './constants.js';
import { deferred } from './deferred.js';
import { DestructiveOverlayHost } from './views/destructive_overlay.jsx';
import { ScreenSwitch } from './views/screens.jsx';
import { CallOverlay, use_call_state } from './views/call.jsx';
import { use_update_card } from './views/update_state.js';
import { DeleteKeyConfirm, DeleteKeyStatusScreen, use_delete_key_stage } from './views/delete_key.jsx';
import { StartupProblemScreen } from './views/startup.jsx';
import { overlay_callbacks, overlay_inputs, overlay_layers } from './wiring.js';

// Drawn only when asked for: fetched on first use.
const OverlayHost = deferred(() => import('./views/overlays.jsx'), 'OverlayHost');
const UpdateCardView = deferred(() => import('./views/info.jsx'), 'UpdateCardView');
const MenuDrawer = deferred(() => import('./views/menu_settings.jsx'), 'MenuDrawer');
const LockScreen = deferred(() => import('./views/reentry.jsx'), 'LockScreen');

const SCREEN_PROTECTION_KEY = 'desktop.screen_protection_unavailable';

// Once per page load.
let screenProtectionNoticeShown = false;
let screenProtectionQueryInFlight = false;

export function reset_page_flags_for_tests() {
  screenProtectionNoticeShown = false;
  screenProtectionQueryInFlight = false;
}

// Offline notice memory: a new code is remembered with its time; the same code
// read again does not renew it, and null forgets nothing.
export function next_offline_notice(memory, previousCode, code, nowMs) {
  if (code !== null && code !== undefined && code !== previousCode) {
    return { code, shownAtMs: nowMs };
  }
  return memory;
}

async function request_notification_permission() {
  const N = typeof window !== 'undefined' ? window.Notification : undefined;
  if (!N) return;
  const held = N.permission === 'granted';
  if (!held) await N.requestPermission();
}

function LoadingScreen() {
  return (
    <div data-testid="loading_screen" style={{ padding: 16 }}>
      TALVIR
    </div>
  );
}

function PersistenceBanner() {
  const { t } = useI18n();
  return (
    <div
      data-testid="persistence_inactive_indicator"
      style={{
        padding: '6px 12px',
        background: '#7C2D12',
        color: '#FFFFFF',
        fontSize: 12,
        textAlign: 'center',
      }}
    >
      {t('desktop.persistence_ephemeral')}
    </div>
  );
}

// Stays while the relay refuses the device's clock: nothing reaches the relay
// until the clock is set right, so there is nothing to close.
function ClockBanner() {
  const { t } = useI18n();
  return (
    <div
      data-testid="clock_wrong_indicator"
      role="alert"
      style={{
        padding: '6px 12px',
        background: '#7C2D12',
        color: '#FFFFFF',
        fontSize: 12,
        textAlign: 'center',
      }}
    >
      {t('offline.clock_wrong')}
    </div>
  );
}

// The short notices' place: 4 px below the header, across the window.
const NOTICE_FRAME = {
  position: 'fixed',
  top: HEADER_HEIGHT + 4,
  left: 12,
  right: 12,
  zIndex: 150,
  borderRadius: 8,
  background: 'var(--background)',
  color: 'var(--text-primary)',
  fontSize: 13,
  display: 'flex',
  alignItems: 'center',
};

// The notice floats over the screen below the header; while it shows, a
// dialog's list starts below it (OFFLINE_NOTICE_SPACE), so that it covers no
// bubble.
const OFFLINE_NOTICE_SPACE = '--offline-notice-space';

function OfflineNotice({ code, onClose }) {
  const { t } = useI18n();
  const ref = useRef(null);
  useLayoutEffect(() => {
    const el = ref.current;
    const root = document.documentElement.style;
    const place = () =>
      root.setProperty(OFFLINE_NOTICE_SPACE, `${el.getBoundingClientRect().bottom - HEADER_HEIGHT + 4}px`);
    place();
    const observer = typeof ResizeObserver === 'undefined' ? null : new ResizeObserver(place);
    observer?.observe(el);
    return () => {
      observer?.disconnect();
      root.removeProperty(OFFLINE_NOTICE_SPACE);
    };
  }, []);
  return (
    <div
      ref={ref}
      data-testid="offline_notice"
      style={{
        ...NOTICE_FRAME,
        padding: '6px 10px',
        border: '2px solid var(--danger)',
        lineHeight: 1.25,
        textAlign: 'center',
        gap: 6,
      }}
    >
      <span style={{ width: 24, flexShrink: 0 }} />
      <span style={{ flex: 1 }}>
        {t(code === 'PriorityQueued' ? 'offline.priority_queued' : 'offline.message_queued')}
      </span>
      <span
        data-testid="offline_notice_close"
        role="button"
        aria-label={t('common.understood')}
        onClick={onClose}
        style={{
          width: 24,
          height: 24,
          fontSize: 16,
          color: 'var(--danger)',
          cursor: 'pointer',
          display: 'flex',
          alignItems: 'center',
          justifyContent: 'center',
          flexShrink: 0,
        }}
      >
        ✕
      </span>
    </div>
  );
}

// Screen protection does not exist on this desktop: the user reads it once per
// page load, in the page and in the interface language, and puts it away.
function ScreenProtectionNotice({ onClose }) {
  const { t } = useI18n();
  return (
    <div
      data-testid="screen_protection_notice"
      role="status"
      style={{
        ...NOTICE_FRAME,
        padding: '8px 10px',
        border: '1px solid var(--border)',
        boxShadow: '0 2px 8px var(--button-shadow)',
        lineHeight: 1.3,
        gap: 10,
      }}
    >
      <span data-testid="screen_protection_notice_text" style={{ flex: 1 }}>
        {t(SCREEN_PROTECTION_KEY)}
      </span>
      <button
        type="button"
        data-testid="screen_protection_notice_close"
        onClick={onClose}
        style={{
          flexShrink: 0,
          padding: '6px 10px',
          border: '1px solid var(--border)',
          borderRadius: 6,
          background: '#fff',
          color: 'var(--text-primary)',
          fontFamily: 'inherit',
          fontSize: 13,
          cursor: 'pointer',
        }}
      >
        {t('common.understood')}
      </button>
    </div>
  );
}

// Drawn after every branch's content, so that it lies above all of it.
function UpdateCard({ update }) {
  if (!update.record || update.dismissed) return null;
  return (
    <UpdateCardView
      record={update.record}
      applying={update.applying}
      onApply={update.apply}
      onDismiss={update.dismiss}
    />
  );
}

export function App() {
  const { dict, reload } = useI18n();
  const { state, participants, avatars, dispatch, refresh } = useBridge();
  const [gate, setGate] = useState('pending');
  const [offlineNotice, setOfflineNotice] = useState(null);
  const [avatarUrls, setAvatarUrls] = useState({});
  const [protectionNotice, setProtectionNotice] = useState(false);
  const previousOfflineCode = useRef(null);
  const deleteKey = use_delete_key_stage();
  const update = use_update_card(state?.screen);
  const callState = use_call_state();

  // Re-entry gate: asked once; refused or failed counts as locked.
  useEffect(() => {
    let alive = true;
    invoke('reentry_gate_state').then(
      (answer) => {
        if (alive) setGate(answer && answer.locked === false ? 'open' : 'locked');
      },
      () => {
        if (alive) setGate('locked');
      },
    );
    return () => {
      alive = false;
    };
  }, []);

  const onLockClick = useCallback(
    async (slot) => {
      try {
        const answer = await invoke('reentry_click', { slot: slot ?? null });
        if (answer && answer.locked === false) {
          setGate('open');
          reload().catch(() => {});
          refresh();
        }
      } catch {
        // The lock screen gives no feedback.
      }
    },
    [reload, refresh],
  );

  // Zoom: at mount, whenever the gate changes, and on every resize.
  useEffect(() => {
    apply_zoom(invoke);
  }, [gate]);
  useEffect(() => {
    const onResize = () => apply_zoom(invoke);
    window.addEventListener('resize', onResize);
    return () => window.removeEventListener('resize', onResize);
  }, []);

  // Connection keep-alive for as long as the frame lives.
  useEffect(() => {
    const quiet = (cmd) => invoke(cmd).catch(() => {});
    quiet('connection_resume');
    quiet('connection_tick');
    const timer = setInterval(() => quiet('connection_tick'), CONNECTION_TICK_MS);
    const onVisibility = () => {
      quiet(document.visibilityState === 'visible' ? 'connection_resume' : 'connection_suspend');
    };
    document.addEventListener('visibilitychange', onVisibility);
    return () => {
      clearInterval(timer);
      document.removeEventListener('visibilitychange', onVisibility);
      quiet('connection_suspend');
    };
  }, []);

  const screen = state?.screen;
  const overlay = state?.overlay;
  const onRefreshScreen = REFRESH_SCREENS.has(screen);

  useEffect(() => {
    if (!onRefreshScreen) return undefined;
    const timer = setInterval(() => refresh(), REFRESH_MS);
    return () => clearInterval(timer);
  }, [onRefreshScreen, refresh]);

  useEffect(() => {
    if (!(overlay === 'NoNetwork' && screen === 'Chat')) return undefined;
    const timer = setTimeout(() => dispatch({ type: 'CloseOverlay' }), NO_NETWORK_CLOSE_MS);
    return () => clearTimeout(timer);
  }, [overlay, screen, dispatch]);

  // Offline notice.
  const offlineCode = state ? state.offline_notice : null;
  const connection = state?.connection;
  useEffect(() => {
    const previous = previousOfflineCode.current;
    previousOfflineCode.current = offlineCode ?? null;
    setOfflineNotice((memory) => next_offline_notice(memory, previous, offlineCode, Date.now()));
  }, [offlineCode]);
  useEffect(() => {
    if (connection === 'Online') setOfflineNotice(null);
  }, [connection]);
  useEffect(() => {
    if (!offlineNotice) return undefined;
    const delay = Math.max(0, OFFLINE_NOTICE_MS - (Date.now() - offlineNotice.shownAtMs));
    const timer = setTimeout(() => {
      setOfflineNotice((memory) => (memory === offlineNotice ? null : memory));
    }, delay);
    return () => clearTimeout(timer);
  }, [offlineNotice]);

  // Avatar pictures as object URLs, released when replaced.
  const avatarKey = entity_key(state);
  useEffect(() => {
    const map = {};
    const urls = [];
    for (const entry of avatars) {
      if (!entry.bytes || entry.bytes.length === 0) continue;
      const url = URL.createObjectURL(new Blob([Uint8Array.from(entry.bytes)], { type: 'image/jpeg' }));
      map[entry.slotIndex] = url;
      urls.push(url);
    }
    setAvatarUrls(map);
    return () => urls.forEach((url) => URL.revokeObjectURL(url));
  }, [avatars, avatarKey]);

  // Notification permission once consent is given.
  const consentGiven = state?.consent_given === true;
  useEffect(() => {
    if (consentGiven) request_notification_permission().catch(() => {});
  }, [consentGiven]);

  // Screen-protection notice: once per page load, asked for only once its text
  // is there, so that it never reads as a key. A browser dialog would stop
  // the page before it had drawn the texts behind it.
  const hasProtectionText = Object.prototype.hasOwnProperty.call(dict, SCREEN_PROTECTION_KEY);
  useEffect(() => {
    if (!hasProtectionText || screenProtectionNoticeShown || screenProtectionQueryInFlight) return;
    screenProtectionQueryInFlight = true;
    invoke('screen_protection_state').then(
      (answer) => {
        screenProtectionQueryInFlight = false;
        if (screenProtectionNoticeShown) return;
        if (answer && answer.active === false && answer.platform_hint === 'desktop-linux-unavailable') {
          screenProtectionNoticeShown = true;
          setProtectionNotice(true);
        }
      },
      () => {
        screenProtectionQueryInFlight = false;
      },
    );
  }, [dict, hasProtectionText]);

  if (gate === 'pending') {
    return (
      <>
        <LoadingScreen />
        <UpdateCard update={update} />
      </>
    );
  }
  if (gate === 'locked') {
    return (
      <>
        <LockScreen onSlotClicked={(n) => onLockClick(n)} onEmptyAreaClicked={() => onLockClick(null)} />
        <UpdateCard update={update} />
        <CallOverlay state={callState} locked />
      </>
    );
  }
  if (!state) {
    return (
      <>
        <LoadingScreen />
        <UpdateCard update={update} />
      </>
    );
  }

  const stage = deleteKey.stage;
  if (stage === 'startup' || stage === 'working' || stage === 'done' || stage === 'blocked') {
    return (
      <>
        {stage === 'startup' ? (
          <StartupProblemScreen
            problem={deleteKey.problem}
            retrying={deleteKey.retrying}
            onContinue={deleteKey.dismiss}
            onRetry={deleteKey.retryStart}
          />
        ) : (
          <DeleteKeyStatusScreen
            stage={stage}
            errorCode={deleteKey.errorCode}
            cleanup={deleteKey.cleanup}
            onAcknowledge={deleteKey.acknowledge}
          />
        )}
        <UpdateCard update={update} />
      </>
    );
  }

  const layers = overlay_layers(state);
  const overlayProps = {
    ...overlay_inputs(state, participants),
    ...overlay_callbacks(state, dispatch, invoke),
  };

  return (
    <>
      {state.persistence_active === false && <PersistenceBanner />}
      {state.last_error === 'ClockWrong' && <ClockBanner />}
      {protectionNotice && <ScreenProtectionNotice onClose={() => setProtectionNotice(false)} />}
      {offlineNotice && connection !== 'Online' && (
        <OfflineNotice code={offlineNotice.code} onClose={() => setOfflineNotice(null)} />
      )}
      {state.menu_open && (
        <>
          <div className="drawer-backdrop" onClick={() => dispatch({ type: 'ToggleMenu' })} />
          <MenuDrawer view={state} dispatch={dispatch} onRequestDeleteKey={deleteKey.openConfirm} />
        </>
      )}
      <DestructiveOverlayHost
        destructive={
          deleteKey.stage === 'confirm' ? (
            <DeleteKeyConfirm
              errorCode={deleteKey.errorCode}
              onConfirm={deleteKey.confirm}
              onCancel={deleteKey.dismiss}
            />
          ) : null
        }
        dismissible
        onDismiss={deleteKey.dismiss}
      >
        {layers.map((type, i) => (
          <OverlayHost
            key={layers.length === 2 && i === 0 ? 'previous' : 'current'}
            type={type}
            channelInviteContext={screen === 'Chat' && type === 'InviteCode'}
            {...overlayProps}
          />
        ))}
      </DestructiveOverlayHost>
      <div className="screen-container">
        <ScreenSwitch view={state} dispatch={dispatch} participants={participants} avatarUrls={avatarUrls} />
      </div>
      <UpdateCard update={update} />
      <CallOverlay state={callState} locked={false} />
    </>
  );
}
