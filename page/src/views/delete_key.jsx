import { useCallback, useEffect, useRef, useState } from 'react';
import { invoke as ipcInvoke } from '../ipc.js';
import { useI18n } from '../i18n.jsx';

const NOTHING_CHANGED_KEY = 'menu.delete_key_error_nothing_changed';

export const DELETE_KEY_ERROR_KEYS = {
  nothing_changed: NOTHING_CHANGED_KEY,
  store_refused: NOTHING_CHANGED_KEY,
  key_still_present: NOTHING_CHANGED_KEY,
  quiesce_failed: NOTHING_CHANGED_KEY,
  intent_not_committed: NOTHING_CHANGED_KEY,
  no_owner: NOTHING_CHANGED_KEY,
  data_dir_busy: 'menu.delete_key_error_busy',
  already_running: 'menu.delete_key_error_running',
  indeterminate: 'menu.delete_key_error_indeterminate',
  verification_unavailable: 'menu.delete_key_error_indeterminate',
};

// The heading and the small line of a finished deletion.
export const DELETE_KEY_DONE_KEYS = ['menu.delete_key_done', 'menu.delete_key_done_recovery'];

export function delete_key_error_key(code) {
  return Object.prototype.hasOwnProperty.call(DELETE_KEY_ERROR_KEYS, code)
    ? DELETE_KEY_ERROR_KEYS[code]
    : NOTHING_CHANGED_KEY;
}

const gone = (state) => state === 'key_gone' || state === 'completed';

// What the status read at start-up leads to, or null for nothing.
export function stage_of_status(status) {
  if (!status || typeof status !== 'object') return null;
  if (gone(status.state)) return { stage: 'done', cleanup: status.cleanup_pending === true };
  if (status.state === 'indeterminate' || status.blocks_previous_runtime === true) {
    return { stage: 'blocked', code: status.code ?? null };
  }
  if (status.state === 'nothing_changed') return { stage: 'confirm', code: status.code ?? null };
  return null;
}

// Where a refused deletion leads: the value is a plain text or a status.
export function stage_of_failure(value) {
  let code = 'nothing_changed';
  let state = 'nothing_changed';
  if (typeof value === 'string') {
    code = value;
  } else if (value && typeof value === 'object') {
    code = value.code ?? 'nothing_changed';
    state = value.state ?? 'nothing_changed';
  }
  if (gone(state)) return { stage: 'done', cleanup: true };
  if (state === 'indeterminate') return { stage: 'blocked', code };
  return { stage: 'confirm', code };
}

export function ack_failure_code(value) {
  if (typeof value === 'string') return value;
  if (value && typeof value === 'object' && typeof value.code === 'string') return value.code;
  return 'ack_failed';
}

// The key-deletion stage that App keeps: none, "confirm", "working", "done",
// "blocked" or "startup" (a start in memory), with its error code, cleanup
// flag and start-up problem.
export function use_delete_key_stage(invoke = ipcInvoke) {
  const [stage, setStage] = useState(null);
  const [errorCode, setErrorCode] = useState(null);
  const [cleanup, setCleanup] = useState(false);
  const [problem, setProblem] = useState(null);
  const [retrying, setRetrying] = useState(false);
  const stageRef = useRef(null);
  const checked = useRef(false);

  const apply = useCallback((outcome) => {
    stageRef.current = outcome.stage;
    setStage(outcome.stage);
    if ('cleanup' in outcome) setCleanup(outcome.cleanup);
    if ('code' in outcome) setErrorCode(outcome.code);
    if ('problem' in outcome) setProblem(outcome.problem);
  }, []);

  useEffect(() => {
    if (checked.current) return;
    checked.current = true;
    // A start in memory reports its start-up code as a blocked status; the
    // start-up problem then says why and offers the ways on instead.
    const problem = invoke('startup_problem').then(
      (p) => (p && typeof p === 'object' ? p : null),
      () => null,
    );
    invoke('delete_key_status').then(
      async (status) => {
        const outcome = stage_of_status(status);
        if (!outcome) return;
        const found = outcome.stage === 'blocked' ? await problem : null;
        apply(found ? { stage: 'startup', problem: found } : outcome);
      },
      () => {},
    );
  }, [invoke, apply]);

  const openConfirm = useCallback(() => {
    setErrorCode(null);
    apply({ stage: 'confirm' });
  }, [apply]);

  const dismiss = useCallback(() => {
    setErrorCode(null);
    apply({ stage: null });
  }, [apply]);

  const confirm = useCallback(async () => {
    if (stageRef.current === 'working') return;
    setErrorCode(null);
    apply({ stage: 'working' });
    try {
      // On success the program restarts; the page stays on "working".
      await invoke('delete_local_key');
    } catch (value) {
      apply(stage_of_failure(value));
    }
  }, [invoke, apply]);

  const acknowledge = useCallback(async () => {
    try {
      await invoke('acknowledge_delete_key_result');
      apply({ stage: null });
    } catch (value) {
      apply({ stage: 'blocked', code: ack_failure_code(value) });
    }
  }, [invoke, apply]);

  // The program starts again and its setup tries the store once more; the
  // page goes with it. A refusal leaves the choice open.
  const retryStart = useCallback(async () => {
    setRetrying(true);
    try {
      await invoke('startup_retry');
    } catch {
      setRetrying(false);
    }
  }, [invoke]);

  return { stage, errorCode, cleanup, problem, retrying, openConfirm, dismiss, confirm, acknowledge, retryStart };
}

export function DeleteKeyConfirm({ errorCode, onConfirm, onCancel }) {
  const { t } = useI18n();
  return (
    <div data-testid="delete_key_overlay">
      <h3 style={{ marginBottom: 12 }}>{t('menu.confirm.delete_key')}</h3>
      <p style={{ fontSize: 14 }}>{t('menu.confirm.delete_key_body')}</p>
      <p className="small-text">{t('menu.confirm.delete_key_recovery')}</p>
      {errorCode && (
        <p data-testid="delete_key_error" style={{ color: 'var(--danger)', fontSize: 14 }}>
          {t(delete_key_error_key(errorCode))}
        </p>
      )}
      <div style={{ display: 'flex', flexDirection: 'column', gap: 8, marginTop: 12 }}>
        <button
          type="button"
          data-testid="delete_key_confirm"
          className="btn"
          style={{ background: 'var(--danger)', color: '#fff' }}
          onClick={onConfirm}
        >
          {t('menu.delete_key')}
        </button>
        <button
          type="button"
          data-testid="delete_key_cancel"
          className="btn"
          style={secondaryButton}
          onClick={onCancel}
        >
          {t('common.cancel')}
        </button>
      </div>
    </div>
  );
}

// The quieter of two buttons: white, secondary text, thin border.
export const secondaryButton = {
  background: '#fff',
  color: 'var(--text-secondary)',
  border: '1px solid var(--border)',
};

export const stageScreen = {
  position: 'fixed',
  inset: 0,
  zIndex: 1000,
  background: 'var(--bg, #fff)',
  display: 'flex',
  alignItems: 'center',
  justifyContent: 'center',
};

export const stageColumn = {
  display: 'flex',
  flexDirection: 'column',
  gap: 12,
  padding: 24,
  textAlign: 'center',
};

export function DeleteKeyStatusScreen({ stage, errorCode, cleanup, onAcknowledge }) {
  const { t } = useI18n();
  if (stage === 'working') {
    return (
      <div data-testid="delete_key_working" role="status" aria-live="polite" style={stageScreen}>
        <span style={{ fontSize: 16 }}>{t('menu.delete_key_working')}</span>
      </div>
    );
  }
  if (stage === 'blocked') {
    return (
      <div
        data-testid="delete_key_blocked"
        role="alertdialog"
        aria-modal="true"
        style={{ ...stageScreen, ...stageColumn }}
      >
        <h3>{t('menu.delete_key_error_indeterminate')}</h3>
        <p className="small-text">{errorCode ?? 'indeterminate'}</p>
      </div>
    );
  }
  return (
    <div data-testid="delete_key_done" role="dialog" aria-modal="true" style={{ ...stageScreen, ...stageColumn }}>
      <h3>{t(DELETE_KEY_DONE_KEYS[0])}</h3>
      <p className="small-text">{t(DELETE_KEY_DONE_KEYS[1])}</p>
      {cleanup && (
        <p data-testid="delete_key_cleanup_pending" className="small-text">
          {t('menu.delete_key_cleanup_pending')}
        </p>
      )}
      <button
        type="button"
        data-testid="delete_key_acknowledge"
        className="btn"
        style={{ marginTop: 8 }}
        onClick={onAcknowledge}
      >
        {t('common.understood')}
      </button>
    </div>
  );
}
