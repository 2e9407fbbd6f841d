import { useEffect, useRef, useState } from 'react';
import { invoke as ipcInvoke } from '../ipc.js';
import { useI18n } from '../i18n.jsx';
import { fill_slot } from '../fill.js';
import { PAGE_VERSION } from './menu_settings.jsx';
import { press_handlers } from '../tap.js';

export function OfficialSiteLink({ section, textKey, testId, marginTop, invoke = ipcInvoke }) {
  const { t } = useI18n();
  return (
    <p
      data-testid={testId}
      className="small-text"
      role="link"
      {...press_handlers(() => {
        invoke('open_official_site', { section }).catch(() => {});
      })}
      style={{
        color: 'var(--text-primary)',
        textDecoration: 'underline',
        cursor: 'pointer',
        marginTop: marginTop ?? undefined,
        marginBottom: 0,
      }}
    >
      {t(textKey)}
    </p>
  );
}

const heading = { margin: '0 0 8px' };

export function AboutView() {
  const { t } = useI18n();
  return (
    <div data-testid="about_overlay">
      <h3 style={heading}>{t('about.title')}</h3>
      <p className="small-text" style={{ margin: 0 }}>
        {PAGE_VERSION}
      </p>
      <p className="small-text" style={{ marginTop: 8, marginBottom: 0 }}>
        {t('about.description')}
      </p>
      <OfficialSiteLink section="home" textKey="about.official_website" testId="about_official_website" marginTop={8} />
    </div>
  );
}

export function LegalView() {
  const { t } = useI18n();
  return (
    <div data-testid="legal_overlay">
      <h3 style={heading}>{t('menu.legal')}</h3>
      <OfficialSiteLink section="privacy" textKey="legal.privacy_policy" testId="legal_privacy_policy" />
      <OfficialSiteLink section="transparency" textKey="legal.transparency" testId="legal_transparency" />
      <OfficialSiteLink section="contact" textKey="legal.contacts" testId="legal_contacts" />
      <OfficialSiteLink section="home" textKey="legal.official_website" testId="legal_official_website" marginTop={8} />
    </div>
  );
}

export function ConsentInfoView() {
  const { t } = useI18n();
  return (
    <div data-testid="consent_info_overlay">
      <h3 style={heading}>{t('main_screen.consent_info_title')}</h3>
      <p className="small-text" style={{ lineHeight: 1.5, margin: 0 }}>
        {t('main_screen.consent_info_body')}
      </p>
      <OfficialSiteLink
        section="privacy"
        textKey="main_screen.consent_info_link"
        testId="consent_info_link"
        marginTop={8}
      />
    </div>
  );
}

export function note_lines(notes) {
  return (notes ?? '')
    .split('\n')
    .map((l) => l.trim())
    .filter((l) => l !== '');
}

export function UpdateCardView({ record, applying, onApply, onDismiss, invoke = ipcInvoke }) {
  const { t } = useI18n();
  const dialogRef = useRef(null);
  const [expanded, setExpanded] = useState(false);
  const lines = note_lines(record.notes);
  const title = fill_slot(t('update.ready_title'), '{version}', record.version);

  useEffect(() => {
    const dialog = dialogRef.current;
    if (dialog && typeof dialog.showModal === 'function' && !dialog.open) dialog.showModal();
    return () => {
      if (dialog && dialog.open && typeof dialog.close === 'function') dialog.close();
    };
  }, []);

  return (
    <dialog
      ref={dialogRef}
      aria-label={title}
      onCancel={(e) => {
        e.preventDefault();
        onDismiss();
      }}
      onClick={(e) => {
        if (e.target === dialogRef.current) onDismiss();
      }}
      style={{
        padding: 0,
        margin: 'auto',
        border: 'none',
        borderRadius: 8,
        width: 'min(420px, calc(100vw - 32px))',
        maxHeight: 'calc(100vh - 32px)',
        overflowY: 'auto',
        background: 'var(--background)',
        color: 'var(--text-primary)',
      }}
    >
      <div
        data-testid="update_card"
        style={{
          display: 'flex',
          flexDirection: 'column',
          gap: 8,
          border: 'var(--border-width, 1px) solid var(--border)',
          borderRadius: 8,
          padding: '8px 12px 12px',
          // The dialog's own bound: a percentage of its automatic height
          // collapses the card in WebKit.
          maxHeight: 'calc(100vh - 32px)',
        }}
      >
        <div
          data-testid="update_card_dismiss"
          role="button"
          aria-label={t('update.dismiss')}
          {...press_handlers(onDismiss)}
          className="small-text"
          style={{
            display: 'flex',
            justifyContent: 'flex-end',
            alignItems: 'center',
            gap: 8,
            minHeight: 24,
            color: 'var(--text-secondary)',
            cursor: 'pointer',
          }}
        >
          <span>{t('update.dismiss')}</span>
          <span aria-hidden="true">→</span>
          <span aria-hidden="true" style={{ fontSize: 16, color: 'var(--text-primary)' }}>
            ✕
          </span>
        </div>
        <div data-testid="update_card_title" style={{ fontWeight: 600 }}>
          {title}
        </div>
        {lines.length > 0 && (
          <div
            data-testid="update_card_notes_toggle"
            role="button"
            aria-expanded={expanded}
            {...press_handlers(() => setExpanded((x) => !x))}
            style={{ userSelect: 'none', cursor: 'pointer' }}
          >
            {`${expanded ? '▾' : '▸'} ${t('update.whats_new')}`}
          </div>
        )}
        {lines.length > 0 && expanded && (
          <div data-testid="update_card_notes" className="small-text" style={{ overflowY: 'auto' }}>
            <ul style={{ margin: 0, paddingLeft: 18 }}>
              {lines.map((l, i) => (
                <li key={i}>{l}</li>
              ))}
            </ul>
            <div
              data-testid="update_card_all_changes"
              role="link"
              {...press_handlers(() => {
                invoke('open_official_site', { section: 'releases', version: record.version }).catch(() => {});
              })}
              style={{ textDecoration: 'underline', marginTop: 6, cursor: 'pointer' }}
            >
              {`${t('update.all_changes')} →`}
            </div>
          </div>
        )}
        <button
          type="button"
          data-testid="update_card_apply"
          className={`btn${applying ? ' disabled' : ''}`}
          disabled={applying}
          onClick={onApply}
        >
          {t(applying ? 'update.applying' : 'update.apply')}
        </button>
      </div>
    </dialog>
  );
}
