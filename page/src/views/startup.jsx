import { useI18n } from '../i18n.jsx';
import { secondaryButton, stageColumn, stageScreen } from './delete_key.jsx';

const DELETION_KEY = 'menu.delete_key_error_indeterminate';
const STORE_KEY = 'startup.cause_store';

// The text that names why the store stayed shut, by cause. An unfinished key
// deletion keeps the deletion's own text; every record or folder failure
// shares one.
export const STARTUP_CAUSE_KEYS = {
  keyring_locked: 'startup.cause_keyring_locked',
  keyring_unavailable: 'startup.cause_keyring_unavailable',
  data_dir_busy: 'startup.cause_data_dir_busy',
  key_missing_with_data: 'startup.cause_key_missing',
  key_material_changed: 'startup.cause_key_changed',
  corpus_unreadable: 'startup.cause_data_unreadable',
  damaged_file: 'startup.cause_damaged_file',
  disk_full: 'startup.cause_disk_full',
  lifecycle_corrupt: DELETION_KEY,
  detach_conflict: DELETION_KEY,
  durability_failure: DELETION_KEY,
};

export function startup_cause_key(cause) {
  return Object.prototype.hasOwnProperty.call(STARTUP_CAUSE_KEYS, cause) ? STARTUP_CAUSE_KEYS[cause] : STORE_KEY;
}

// A start in memory: why, what becomes of the data, and the two ways on.
export function StartupProblemScreen({ problem, retrying, onContinue, onRetry }) {
  const { t } = useI18n();
  return (
    <div
      data-testid="startup_problem"
      role="alertdialog"
      aria-modal="true"
      aria-labelledby="startup_problem_title"
      style={stageScreen}
    >
      <div style={{ ...stageColumn, maxWidth: 440 }}>
        <h3 id="startup_problem_title">{t('startup.title')}</h3>
        <p data-testid="startup_cause" style={{ fontSize: 14 }}>
          {t(startup_cause_key(problem?.cause ?? problem?.code)).replace('{file}', problem?.file ?? '')}
        </p>
        <p data-testid="startup_data" style={{ fontSize: 14 }}>
          {t('startup.data_kept')}
        </p>
        <p data-testid="startup_code" className="small-text">
          {problem?.code ?? ''}
        </p>
        {retrying && (
          <p data-testid="startup_retrying" role="status" aria-live="polite" style={{ fontSize: 14 }}>
            {t('startup.retrying')}
          </p>
        )}
        <div style={{ display: 'flex', flexDirection: 'column', gap: 8, marginTop: 8 }}>
          <button type="button" data-testid="startup_retry" className="btn" disabled={retrying} onClick={onRetry}>
            {t('startup.retry')}
          </button>
          <button
            type="button"
            data-testid="startup_continue"
            className="btn"
            disabled={retrying}
            style={secondaryButton}
            onClick={onContinue}
          >
            {t('startup.continue')}
          </button>
        </div>
      </div>
    </div>
  );
}
