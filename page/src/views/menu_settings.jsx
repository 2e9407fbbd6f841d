import { useState } from 'react';
import { useI18n } from '../i18n.jsx';
import { AppHeader, SignalDots } from '../header.jsx';
import { ReentrySettingsBlock } from './reentry.jsx';

export const PAGE_VERSION = 'v0.1.0';

export function label_with_count(title, n) {
  return n > 1 ? `${title} (${n})` : title;
}

const unit = (type) => ({ type });

function ListRow({ testId, label, regular, priority, prefix, onClick }) {
  return (
    <div data-testid={testId} className="menu-item" role="button" onClick={onClick}>
      <span>{label}</span>
      <SignalDots regular={regular} priority={priority} testIdPrefix={prefix} />
    </div>
  );
}

function LanguageGrid({ onPicked }) {
  const { locale, locales, setLocale } = useI18n();
  return (
    <div
      data-testid="menu_lang_grid"
      style={{
        display: 'grid',
        gridTemplateColumns: 'repeat(3, 34px)',
        gap: 6,
        padding: '6px 0 6px 16px',
      }}
    >
      {(locales ?? []).map((entry) => {
        const current = entry.tag === locale;
        return (
          <button
            key={entry.tag}
            type="button"
            data-testid={`menu_lang_${entry.tag}`}
            title={entry.name}
            aria-pressed={current}
            onClick={() => {
              setLocale(entry.tag).catch(() => {});
              onPicked();
            }}
            style={{
              width: 34,
              height: 34,
              border: '1px solid var(--border)',
              borderRadius: 6,
              fontSize: 13,
              fontFamily: 'inherit',
              fontWeight: current ? 800 : 500,
              background: current ? 'var(--text-primary)' : 'transparent',
              color: current ? '#fff' : 'var(--text-primary)',
              cursor: 'pointer',
              padding: 0,
            }}
          >
            {entry.tag.toUpperCase()}
          </button>
        );
      })}
    </div>
  );
}

// The delete-key row reacts to a double click or Enter/Space only, so that a
// stray click cannot start the question.
function DeleteKeyRow({ onRequestDeleteKey }) {
  const { t } = useI18n();
  return (
    <div
      data-testid="menu_row_delete_key"
      className="menu-item"
      role="button"
      tabIndex={0}
      onDoubleClick={onRequestDeleteKey}
      onKeyDown={(e) => {
        if (e.key === 'Enter' || e.key === ' ') {
          e.preventDefault();
          onRequestDeleteKey();
        }
      }}
    >
      {t('menu.delete_key')}
    </div>
  );
}

export function MenuDrawer({ view, dispatch, onRequestDeleteKey }) {
  const { t } = useI18n();
  const [gridOpen, setGridOpen] = useState(false);
  const groups = view.groups_count ?? 0;
  const membership = view.membership_count ?? 0;
  const channels = view.channels_count ?? 0;
  const deleteKey = view.settings_delete_key_enabled === true;
  const conditional = groups > 0 || membership > 0 || channels > 0 || deleteKey;
  const send = (type) => () => dispatch(unit(type));
  const icon = { cursor: 'pointer', fontSize: 20 };

  return (
    <div data-testid="menu_drawer" className="drawer">
      <div style={{ display: 'flex', alignItems: 'center', justifyContent: 'space-between' }}>
        <span style={{ fontWeight: 800, letterSpacing: '0.12em' }}>TALVIR</span>
        <span
          data-testid="menu_close"
          role="button"
          onClick={send('ToggleMenu')}
          style={{ fontSize: 18, color: 'var(--text-secondary)', cursor: 'pointer' }}
        >
          ✕
        </span>
      </div>
      <div
        className="menu-row-icons"
        style={{
          display: 'flex',
          alignItems: 'center',
          justifyContent: 'space-between',
          padding: '10px 0',
          borderBottom: '1px solid rgba(0,0,0,.08)',
        }}
      >
        <span data-testid="menu_row_home" role="button" onClick={send('MenuHome')} style={icon}>
          ⌂
        </span>
        <span data-testid="menu_row_settings" role="button" onClick={send('MenuSettings')} style={icon}>
          ⚙
        </span>
        <span
          data-testid="menu_row_language"
          role="button"
          aria-expanded={gridOpen}
          onClick={() => setGridOpen((open) => !open)}
          style={{ cursor: 'pointer', display: 'flex', alignItems: 'center', gap: 6, fontSize: 15 }}
        >
          <span style={{ fontSize: 18 }}>🌐</span>
          <span>{t('menu.language')}</span>
          <span style={{ fontSize: 12, color: 'var(--text-secondary)' }}>{gridOpen ? '▾' : '▸'}</span>
        </span>
      </div>
      {gridOpen && <LanguageGrid onPicked={() => setGridOpen(false)} />}
      <div data-testid="menu_row_legal" className="menu-item" role="button" onClick={send('OpenLegal')}>
        {t('menu.legal')}
      </div>
      {conditional && (
        <>
          <div className="menu-section" style={{ marginTop: 8 }}>
            {t('menu.section_conditional')}
          </div>
          {groups > 0 && (
            <ListRow
              testId="menu_row_groups"
              label={label_with_count(t('menu.groups'), groups)}
              regular={view.notify_groups_regular === true}
              priority={view.notify_groups_priority === true}
              prefix="menu_groups_notification"
              onClick={send('OpenGroupsList')}
            />
          )}
          {membership > 0 && (
            <ListRow
              testId="menu_row_membership"
              label={label_with_count(t('menu.membership'), membership)}
              regular={view.notify_membership_regular === true}
              priority={view.notify_membership_priority === true}
              prefix="menu_membership_notification"
              onClick={send('OpenMembershipList')}
            />
          )}
          {channels > 0 && (
            <ListRow
              testId="menu_row_channels"
              label={label_with_count(t('menu.channels'), channels)}
              regular={view.notify_channels_regular === true}
              priority={view.notify_channels_priority === true}
              prefix="menu_channels_notification"
              onClick={send('OpenChannelsList')}
            />
          )}
          {deleteKey && <DeleteKeyRow onRequestDeleteKey={onRequestDeleteKey ?? (() => {})} />}
        </>
      )}
      <div style={{ flex: 1 }} />
      <div className="small-text" style={{ textAlign: 'center' }}>
        {PAGE_VERSION}
      </div>
    </div>
  );
}

const rowStyle = {
  display: 'flex',
  alignItems: 'center',
  justifyContent: 'space-between',
  width: '100%',
  padding: '12px 4px',
  borderBottom: '1px solid rgba(0,0,0,.08)',
  cursor: 'pointer',
};

export function SettingsLinkRow({ testId, title, onClick }) {
  return (
    <div data-testid={testId} role="button" onClick={onClick} style={rowStyle}>
      <span style={{ fontSize: 15 }}>{title}</span>
      <span style={{ fontSize: 12, color: 'var(--text-secondary)' }}>›</span>
    </div>
  );
}

export function SettingsToggleRow({ testId, title, on, onClick }) {
  return (
    <div data-testid={testId} role="switch" aria-checked={on} onClick={onClick} style={rowStyle}>
      <span style={{ fontSize: 15 }}>{title}</span>
      <span className={on ? 'checkbox-box checked' : 'checkbox-box'} />
    </div>
  );
}

export function StoragePlaceRow({ testId, title, note, active }) {
  return (
    <div
      data-testid={testId}
      aria-disabled={active ? undefined : true}
      style={{ padding: '12px 4px', borderBottom: '1px solid rgba(0,0,0,.08)', opacity: active ? 1 : 0.55 }}
    >
      <div style={{ display: 'flex', alignItems: 'center', justifyContent: 'space-between' }}>
        <span style={{ fontSize: 15 }}>{title}</span>
        {active && <span data-testid={`${testId}_active`}>✓</span>}
      </div>
      <div className="small-text">{note}</div>
    </div>
  );
}

export function StorageOverlay({ onClose }) {
  const { t } = useI18n();
  return (
    <div data-testid="storage_overlay" className="screen-body">
      <h3 style={{ fontSize: 16, marginBottom: 8 }}>{t('settings.storage_overlay_title')}</h3>
      <StoragePlaceRow
        testId="storage_place_device"
        title={t('settings.storage_device')}
        note={t('settings.storage_device_note')}
        active
      />
      <StoragePlaceRow
        testId="storage_place_provider"
        title={t('settings.storage_provider')}
        note={t('settings.storage_in_development')}
      />
      <StoragePlaceRow
        testId="storage_place_private"
        title={t('settings.storage_private')}
        note={t('settings.storage_in_development')}
      />
      <button
        type="button"
        data-testid="storage_overlay_close"
        className="btn"
        style={{ marginTop: 16 }}
        onClick={onClose}
      >
        ✕
      </button>
    </div>
  );
}

export function SettingsScreen({
  settingsDeleteKeyEnabled,
  settingsScreenProtectionDisabled,
  regularUnread,
  priorityUnread,
  onBack,
  onAboutClick,
  onToggleDeleteKey,
  onToggleScreenProtection,
}) {
  const { t } = useI18n();
  const [storageOpen, setStorageOpen] = useState(false);

  if (storageOpen) {
    return (
      <div
        data-testid="settings_screen"
        style={{ display: 'flex', flexDirection: 'column', height: '100%', minHeight: 0 }}
      >
        <AppHeader backTestId="settings_back" onBack={() => setStorageOpen(false)} title={t('settings.storage')} />
        <StorageOverlay onClose={() => setStorageOpen(false)} />
      </div>
    );
  }
  return (
    <div
      data-testid="settings_screen"
      style={{ display: 'flex', flexDirection: 'column', height: '100%', minHeight: 0 }}
    >
      <AppHeader
        backTestId="settings_back"
        onBack={onBack}
        title={t('settings.title')}
        regularUnread={regularUnread}
        priorityUnread={priorityUnread}
      />
      <div className="screen-body">
        <SettingsLinkRow testId="settings_row_about" title={t('settings.about')} onClick={onAboutClick} />
        <SettingsToggleRow
          testId="settings_row_disable_screen_protection"
          title={t('settings.disable_screen_protection')}
          on={settingsScreenProtectionDisabled === true}
          onClick={onToggleScreenProtection}
        />
        <SettingsLinkRow
          testId="settings_row_storage"
          title={t('settings.storage')}
          onClick={() => setStorageOpen(true)}
        />
        <SettingsToggleRow
          testId="settings_row_enable_delete_key"
          title={t('settings.enable_delete_key')}
          on={settingsDeleteKeyEnabled === true}
          onClick={onToggleDeleteKey}
        />
        {settingsDeleteKeyEnabled === true && (
          <div
            data-testid="settings_delete_key_warning"
            className="small-text"
            style={{ display: 'flex', flexDirection: 'column', gap: 4, padding: '10px 4px' }}
          >
            <span>{t('settings.delete_key_warning_menu')}</span>
            <span>{t('settings.delete_key_warning_data')}</span>
            <span>{t('settings.delete_key_warning_recovery')}</span>
          </div>
        )}
        <ReentrySettingsBlock />
      </div>
    </div>
  );
}
