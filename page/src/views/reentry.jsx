import { useEffect, useRef, useState } from 'react';
import { invoke as ipcInvoke } from '../ipc.js';
import { useI18n } from '../i18n.jsx';

export const REENTRY_MIN_COUNT = 1;
export const REENTRY_MAX_COUNT = 10;
export const REENTRY_MIN_NUMBER = 1;
export const REENTRY_MAX_NUMBER = 100;
export const LOCK_ROWS = 100;
export const LOCK_ROW_HEIGHT = 38;
export const CLICK_SLOP_PX = 4;

export const CLICK_KINDS = [
  { kind: 'single', clicks: 1, key: 'settings.reentry.click_single' },
  { kind: 'double', clicks: 2, key: 'settings.reentry.click_double' },
  { kind: 'triple', clicks: 3, key: 'settings.reentry.click_triple' },
];

const kind_of_clicks = (n) => CLICK_KINDS.find((k) => k.clicks === n)?.kind ?? null;
const clicks_of_kind = (kind) => CLICK_KINDS.find((k) => k.kind === kind)?.clicks ?? null;

export const EMPTY_FORM = { start: null, count: null, numbers: [], end: null };

export function form_of_config(config) {
  if (!config || config.configured !== true) return null;
  const start = kind_of_clicks(config.start_clicks);
  const end = kind_of_clicks(config.end_clicks);
  if (!start || !end) return null;
  const numbers = Array.isArray(config.numbers) ? config.numbers : [];
  return { start, count: numbers.length, numbers: numbers.map((n) => String(n)), end };
}

export function valid_number_text(text) {
  if (typeof text !== 'string' || !/^[0-9]{1,3}$/.test(text)) return false;
  const n = Number(text);
  return n >= REENTRY_MIN_NUMBER && n <= REENTRY_MAX_NUMBER;
}

export function form_complete(form) {
  return (
    form.start !== null &&
    form.end !== null &&
    form.count !== null &&
    form.numbers.length === form.count &&
    form.numbers.every(valid_number_text)
  );
}

export function with_count(form, n) {
  const numbers = [];
  for (let i = 0; i < n; i += 1) numbers.push(form.numbers[i] ?? '');
  return { ...form, count: n, numbers };
}

// An edit of a number field is taken only while it can still become a number
// of the range; everything else leaves the field as it was.
export function accept_number_edit(text) {
  if (text === '') return true;
  return /^[0-9]{1,3}$/.test(text) && Number(text) <= REENTRY_MAX_NUMBER;
}

export function save_arguments(form) {
  return {
    startClicks: clicks_of_kind(form.start),
    numbers: form.numbers.map((n) => Number(n)),
    endClicks: clicks_of_kind(form.end),
  };
}

export function reentry_error_key(failure) {
  return failure === 'unavailable' ? 'settings.reentry.error_save_unavailable' : 'settings.reentry.error_save_failed';
}

const rowStyle = {
  display: 'flex',
  alignItems: 'center',
  justifyContent: 'space-between',
  padding: '12px 4px',
  borderBottom: '1px solid rgba(0,0,0,.08)',
  cursor: 'pointer',
};

function ErrorLine({ errorKey }) {
  const { t } = useI18n();
  return (
    <p data-testid="reentry_setup_error" className="small-text" style={{ margin: 0, color: 'var(--danger)' }}>
      {t(errorKey)}
    </p>
  );
}

export function ReentrySettingsBlock({ invoke = ipcInvoke }) {
  const { t } = useI18n();
  const [config, setConfig] = useState(null);
  const [open, setOpen] = useState(false);
  const [errorKey, setErrorKey] = useState(null);

  useEffect(() => {
    let alive = true;
    invoke('reentry_config_read').then(
      (answer) => {
        if (alive) setConfig(answer ?? null);
      },
      () => {},
    );
    return () => {
      alive = false;
    };
  }, [invoke]);

  const form = form_of_config(config);
  const enabled = config?.enabled === true;

  const onSwitch = async () => {
    if (!form) {
      setOpen(true);
      return;
    }
    try {
      const answer = await invoke('reentry_set_enabled', { enabled: !enabled });
      setConfig(answer ?? null);
      setErrorKey(null);
    } catch (failure) {
      setErrorKey(reentry_error_key(failure));
    }
  };

  const onSave = async (saved) => {
    try {
      const answer = await invoke('reentry_save', save_arguments(saved));
      setConfig(answer ?? null);
      setErrorKey(null);
      setOpen(false);
    } catch (failure) {
      setErrorKey(reentry_error_key(failure));
    }
  };

  return (
    <>
      <div
        data-testid="reentry_setup_enable_row"
        role="switch"
        aria-checked={enabled}
        onClick={onSwitch}
        style={rowStyle}
      >
        <span style={{ fontSize: 15 }}>{t('settings.reentry.title')}</span>
        <span
          data-testid="reentry_setup_enable_checkbox"
          className={enabled ? 'checkbox-box checked' : 'checkbox-box'}
        />
      </div>
      <div data-testid="reentry_setup_description" className="small-text" style={{ padding: '8px 4px' }}>
        {t('settings.reentry.description')}
      </div>
      {errorKey && !open && (
        <div style={{ padding: '0 4px 8px' }}>
          <ErrorLine errorKey={errorKey} />
        </div>
      )}
      <div data-testid="reentry_setup_open_row" role="button" onClick={() => setOpen(true)} style={rowStyle}>
        <span style={{ fontSize: 15 }}>{t('settings.reentry.configure')}</span>
        <span style={{ fontSize: 12, color: 'var(--text-secondary)' }}>›</span>
      </div>
      {open && (
        <ReentrySetupOverlay
          initial={form}
          errorKey={errorKey}
          onClose={() => {
            setOpen(false);
            setErrorKey(null);
          }}
          onSave={onSave}
        />
      )}
    </>
  );
}

function StepLabel({ step, text }) {
  return (
    <label
      data-testid={`reentry_setup_label_${step}`}
      className="small-text"
      style={{ color: 'var(--text-primary)', marginTop: 4 }}
    >
      {`${step}. ${text}`}
    </label>
  );
}

function ChoiceRow({ prefix, choices, selected, onPick }) {
  return (
    <div style={{ display: 'flex', flexWrap: 'wrap', gap: 6 }}>
      {choices.map(({ value, label }) => {
        const on = value === selected;
        return (
          <button
            key={value}
            type="button"
            className="btn"
            data-testid={`${prefix}_${value}`}
            data-selected={on ? 'true' : 'false'}
            onClick={() => onPick(value)}
            style={{
              width: 'auto',
              minHeight: 34,
              padding: '4px 10px',
              fontSize: 13,
              background: on ? 'var(--text-primary)' : '#fff',
              color: on ? '#fff' : 'var(--text-primary)',
            }}
          >
            {label}
          </button>
        );
      })}
    </div>
  );
}

const COUNTS = Array.from({ length: REENTRY_MAX_COUNT }, (_, i) => i + REENTRY_MIN_COUNT);

export function ReentrySetupOverlay({ initial, errorKey, onClose, onSave }) {
  const { t } = useI18n();
  const [form, setForm] = useState(() =>
    initial ? { ...initial, numbers: [...initial.numbers] } : { ...EMPTY_FORM, numbers: [] },
  );
  const kinds = CLICK_KINDS.map((k) => ({ value: k.kind, label: t(k.key) }));
  const paragraph = { margin: 0 };

  return (
    <div data-testid="reentry_setup_overlay_dim" className="overlay-dim" onClick={() => onClose?.()}>
      <div
        data-testid="reentry_setup_overlay"
        className="overlay-modal"
        onClick={(e) => e.stopPropagation()}
        style={{
          display: 'flex',
          flexDirection: 'column',
          gap: 10,
          maxHeight: 'calc(100vh - 48px)',
          overflow: 'hidden',
        }}
      >
        <button type="button" data-testid="reentry_setup_close" className="overlay-close" onClick={() => onClose?.()}>
          ✕
        </button>
        <h3 data-testid="reentry_setup_title" style={{ fontSize: 16, margin: 0, paddingRight: 28 }}>
          {t('settings.reentry.overlay_title')}
        </h3>
        <div
          data-testid="reentry_setup_form"
          style={{
            flex: 1,
            minHeight: 0,
            overflowY: 'auto',
            overflowX: 'hidden',
            display: 'flex',
            flexDirection: 'column',
            gap: 10,
            padding: '0 12px 6px 0',
          }}
        >
          <div data-testid="reentry_setup_guide" style={{ display: 'flex', flexDirection: 'column', gap: 6 }}>
            <p className="small-text" style={paragraph}>
              {t('settings.reentry.guide_lead')}
            </p>
            <p className="small-text" style={paragraph}>
              {t('settings.reentry.guide_no_hints')}
            </p>
            <p className="small-text" style={paragraph}>
              {t('settings.reentry.guide_remember')}
            </p>
            <p className="small-text" style={paragraph}>
              {t('settings.reentry.guide_scroll')}
            </p>
          </div>
          <StepLabel step={1} text={t('settings.reentry.guide_step_1')} />
          <ChoiceRow
            prefix="reentry_setup_start"
            choices={kinds}
            selected={form.start}
            onPick={(start) => setForm((f) => ({ ...f, start }))}
          />
          <StepLabel step={2} text={t('settings.reentry.guide_step_2')} />
          <ChoiceRow
            prefix="reentry_setup_count"
            choices={COUNTS.map((n) => ({ value: n, label: String(n) }))}
            selected={form.count}
            onPick={(n) => setForm((f) => with_count(f, n))}
          />
          <StepLabel step={3} text={t('settings.reentry.guide_step_3')} />
          {form.count !== null && (
            <div data-testid="reentry_setup_numbers" style={{ display: 'flex', flexWrap: 'wrap', gap: 6 }}>
              {form.numbers.map((text, i) => (
                <input
                  key={i}
                  data-testid={`reentry_setup_number_${i}`}
                  className="field"
                  inputMode="numeric"
                  value={text}
                  onChange={(e) => {
                    const next = e.target.value;
                    if (!accept_number_edit(next)) return;
                    setForm((f) => {
                      const numbers = [...f.numbers];
                      numbers[i] = next;
                      return { ...f, numbers };
                    });
                  }}
                  style={{ width: 56, minHeight: 34, padding: 6, textAlign: 'center', fontSize: 14 }}
                />
              ))}
            </div>
          )}
          <StepLabel step={4} text={t('settings.reentry.guide_step_4')} />
          <ChoiceRow
            prefix="reentry_setup_end"
            choices={kinds}
            selected={form.end}
            onPick={(end) => setForm((f) => ({ ...f, end }))}
          />
          <div
            data-testid="reentry_setup_important"
            className="small-text"
            style={{
              color: 'var(--danger)',
              borderLeft: '3px solid var(--danger)',
              background: 'rgba(200, 0, 0, 0.05)',
              padding: '8px 10px',
              borderRadius: 4,
            }}
          >
            {t('settings.reentry.guide_important')}
          </div>
          {errorKey && <ErrorLine errorKey={errorKey} />}
          {form_complete(form) && (
            <button
              type="button"
              data-testid="reentry_setup_save"
              className="btn"
              onClick={() => onSave?.({ ...form, numbers: [...form.numbers] })}
            >
              {t('settings.reentry.save')}
            </button>
          )}
        </div>
      </div>
    </div>
  );
}

const inert = {
  cursor: 'default',
  userSelect: 'none',
  WebkitUserSelect: 'none',
  outline: 'none',
  WebkitTapHighlightColor: 'transparent',
};

const SCROLLBAR_CLASSES = ['reentry-polosa-prozrachna', 'reentry-polosa-skryta'];

// A neutral screen of 100 numbered slots. It gives no sign of any click; the
// program alone compares the clicks with the stored scenario.
export function LockScreen({ onSlotClicked, onEmptyAreaClicked }) {
  const press = useRef(null);
  const [barClass, setBarClass] = useState(null);

  useEffect(() => {
    const root = document.documentElement;
    const cls = window.innerWidth > root.clientWidth ? SCROLLBAR_CLASSES[0] : SCROLLBAR_CLASSES[1];
    root.classList.add(cls);
    document.body.classList.add(cls);
    setBarClass(cls);
    return () => {
      for (const c of SCROLLBAR_CLASSES) {
        root.classList.remove(c);
        document.body.classList.remove(c);
      }
    };
  }, []);

  const counted = (e) => {
    if (e.button !== 0 || !press.current) return false;
    return (
      Math.abs(e.clientX - press.current.x) <= CLICK_SLOP_PX && Math.abs(e.clientY - press.current.y) <= CLICK_SLOP_PX
    );
  };

  const rows = [];
  for (let n = 1; n <= LOCK_ROWS; n += 1) {
    rows.push(
      <div
        key={n}
        data-testid={`reentry_row_${n}`}
        style={{
          ...inert,
          height: LOCK_ROW_HEIGHT,
          flexShrink: 0,
          borderRadius: LOCK_ROW_HEIGHT / 2,
          border: '1px solid var(--disabled)',
          padding: 0,
          display: 'flex',
          alignItems: 'center',
        }}
      >
        <div
          data-testid={`reentry_slot_${n}`}
          data-slot={n}
          style={{
            ...inert,
            width: LOCK_ROW_HEIGHT,
            height: LOCK_ROW_HEIGHT,
            marginInlineStart: -1,
            borderRadius: '50%',
            background: 'var(--background-vignette)',
            display: 'flex',
            alignItems: 'center',
            justifyContent: 'center',
            flexShrink: 0,
          }}
        >
          <span
            data-testid={`reentry_slot_number_${n}`}
            style={{ ...inert, fontSize: 14, color: 'var(--text-secondary)' }}
          >
            {n}
          </span>
        </div>
      </div>,
    );
  }

  return (
    <div
      data-testid="reentry_screen"
      className="screen-body"
      style={{ ...inert, height: '100vh' }}
      onMouseDown={(e) => {
        if (e.button === 0) press.current = { x: e.clientX, y: e.clientY };
      }}
      onClick={(e) => {
        if (!counted(e)) return;
        const slot = e.target instanceof Element ? e.target.closest('[data-slot]') : null;
        if (slot) onSlotClicked?.(Number(slot.getAttribute('data-slot')));
        else onEmptyAreaClicked?.();
      }}
    >
      <div data-testid="reentry_header" className="header" style={inert}>
        <span data-testid="reentry_menu_button" className="hamburger" style={inert}>
          ☰
        </span>
        <span data-testid="reentry_header_title" className="title" style={inert}>
          —
        </span>
      </div>
      <div
        data-testid="reentry_list"
        className={barClass ?? undefined}
        style={{
          ...inert,
          flex: 1,
          minHeight: 0,
          overflowY: 'auto',
          display: 'flex',
          flexDirection: 'column',
          gap: 8,
          padding: '0 8px',
        }}
      >
        {rows}
      </div>
    </div>
  );
}
