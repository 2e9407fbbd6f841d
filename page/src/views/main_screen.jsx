import { useState } from 'react';
import { useI18n } from '../i18n.jsx';
import { AppHeader, SignalDots } from '../header.jsx';

const CONSENT_HINT_ID = 'consent_required_hint';

export function MainScreen({
  consentGiven,
  isCreateEnabled,
  isJoinEnabled,
  isChannelEnabled,
  regularUnread,
  priorityUnread,
  onMenuOpen,
  onToggleConsent,
  onConsentInfo,
  onCreateGroup,
  onJoinGroup,
  onChannelPlusOne,
}) {
  const { t } = useI18n();
  const startButton = (testId, label, enabled, onPress) => (
    <button
      type="button"
      data-testid={testId}
      className={enabled ? 'btn' : 'btn disabled'}
      disabled={!enabled}
      aria-describedby={enabled || consentGiven ? undefined : CONSENT_HINT_ID}
      onClick={() => {
        if (enabled) onPress();
      }}
    >
      {label}
    </button>
  );

  return (
    <div data-testid="main_screen" className="screen-body">
      <div className="header">
        <span data-testid="main_menu_button" className="hamburger" role="button" onClick={onMenuOpen}>
          ☰
        </span>
        <span className="title" style={{ textAlign: 'center' }} />
        <SignalDots regular={regularUnread} priority={priorityUnread} testIdPrefix="header_notification" />
      </div>
      <div style={{ display: 'flex', flexDirection: 'column', gap: 12, flex: 1 }}>
        <div style={{ height: 16 }} />
        <div className="logo">TALVIR</div>
        <div className="small-text" style={{ textAlign: 'center', padding: '0 8px' }}>
          {t('main_screen.beta_text')}
        </div>
        <div className="checkbox-row" style={{ marginTop: 8 }}>
          <span
            data-testid="consent_checkbox"
            role="checkbox"
            aria-checked={consentGiven}
            aria-disabled={consentGiven ? true : undefined}
            className={consentGiven ? 'checkbox-box checked disabled' : 'checkbox-box'}
            onClick={() => {
              if (!consentGiven) onToggleConsent();
            }}
          />
          <span style={{ flex: 1 }}>{t('main_screen.consent_checkbox')}</span>
          <span data-testid="consent_info_button" className="info-dot" role="button" onClick={onConsentInfo}>
            i
          </span>
        </div>
        <div style={{ flex: 1 }} />
        {!consentGiven && (
          // The buttons below stay off until the box is ticked: say so where
          // the user looks for them.
          <div
            id={CONSENT_HINT_ID}
            data-testid="consent_required_hint"
            className="small-text"
            style={{ textAlign: 'center', padding: '0 8px' }}
          >
            {t('main_screen.consent_required')}
          </div>
        )}
        <div style={{ display: 'flex', flexDirection: 'column', gap: 10 }}>
          {startButton('create_group_button', t('main_screen.create_group'), isCreateEnabled, onCreateGroup)}
          {startButton('join_group_button', t('main_screen.join_group'), isJoinEnabled, onJoinGroup)}
          {startButton(
            'channel_plus_one_button',
            t('main_screen.channel_plus_one'),
            isChannelEnabled,
            onChannelPlusOne,
          )}
        </div>
        <div style={{ height: 12 }} />
      </div>
    </div>
  );
}

export const GROUP_SIZES = [2, 3, 4, 5, 6, 7, 8, 9, 10];

export const LIFETIME_OPTIONS = [
  { value: 'Days1', key: 'create_group.lifetime_1d', suffix: '1d' },
  { value: 'Days2', key: 'create_group.lifetime_2d', suffix: '2d' },
  { value: 'Days3', key: 'create_group.lifetime_3d', suffix: '3d' },
  { value: 'Days7', key: 'create_group.lifetime_7d', suffix: '7d' },
  { value: 'Days30', key: 'create_group.lifetime_30d', suffix: '30d' },
  { value: 'Unlimited', key: 'create_group.lifetime_unlimited', suffix: 'unlimited' },
];

const formLabel = {
  textTransform: 'uppercase',
  letterSpacing: '0.1em',
};

export function GroupEditorScreen({
  isEdit = false,
  createGroupName,
  createGroupSize,
  createGroupLifetime,
  regularUnread,
  priorityUnread,
  onAction,
  onBack,
  onSubmit,
}) {
  const { t } = useI18n();
  // The field shows what the user typed; the program's copy may lag behind.
  const [name, setName] = useState(() => createGroupName ?? '');
  const [sizeRowOpen, setSizeRowOpen] = useState(false);

  return (
    <div
      data-testid="create_group_screen"
      style={{ display: 'flex', flexDirection: 'column', height: '100%', minHeight: 0 }}
    >
      <AppHeader
        backTestId="create_group_back"
        onBack={onBack}
        title={t(isEdit ? 'create_group.title_edit' : 'create_group.title_new')}
        regularUnread={regularUnread}
        priorityUnread={priorityUnread}
      />
      <div className="screen-body" style={{ gap: 12 }}>
        <div className="small-text" style={formLabel}>
          {t('create_group.name_label')}
        </div>
        <input
          data-testid="group_name_input"
          className="field"
          type="text"
          value={name}
          placeholder={t('create_group.name_placeholder')}
          onChange={(e) => {
            const next = e.target.value;
            setName(next);
            onAction({ type: 'SetGroupName', value: { name: next } });
          }}
        />
        <div className="small-text" style={formLabel}>
          {t('create_group.size_label')}
        </div>
        <div
          data-testid="group_size_selector"
          className="field"
          role="button"
          onClick={() => setSizeRowOpen((open) => !open)}
          style={{
            display: 'flex',
            alignItems: 'center',
            justifyContent: 'space-between',
            cursor: 'pointer',
          }}
        >
          <span>{createGroupSize}</span>
          <span className="small-text">{t('create_group.size_hint')}</span>
        </div>
        {sizeRowOpen && (
          <div style={{ display: 'flex', flexWrap: 'wrap', gap: 6 }}>
            {GROUP_SIZES.map((n) => {
              const selected = n === createGroupSize;
              return (
                <button
                  key={n}
                  type="button"
                  data-testid={`group_size_option_${n}`}
                  className="btn"
                  onClick={() => {
                    onAction({ type: 'SetGroupSize', value: { size: n } });
                    setSizeRowOpen(false);
                  }}
                  style={{
                    width: 40,
                    minHeight: 36,
                    padding: 4,
                    background: selected ? 'var(--text-primary)' : '#fff',
                    color: selected ? '#fff' : 'var(--text-primary)',
                  }}
                >
                  {n}
                </button>
              );
            })}
          </div>
        )}
        <div className="small-text" style={formLabel}>
          {t('create_group.lifetime_label')}
        </div>
        <div data-testid="group_lifetime_selector" style={{ display: 'flex', flexDirection: 'column', gap: 6 }}>
          {LIFETIME_OPTIONS.map((option) => (
            <div
              key={option.value}
              data-testid={`group_lifetime_option_${option.suffix}`}
              role="radio"
              aria-checked={option.value === createGroupLifetime}
              onClick={() => onAction({ type: 'SetGroupLifetime', value: { lifetime: option.value } })}
              style={{
                display: 'flex',
                alignItems: 'center',
                gap: 8,
                fontSize: 14,
                color: 'var(--text-secondary)',
                cursor: 'pointer',
              }}
            >
              <span
                style={{
                  width: 14,
                  height: 14,
                  borderRadius: '50%',
                  border: '1px solid var(--border)',
                  display: 'flex',
                  alignItems: 'center',
                  justifyContent: 'center',
                  flexShrink: 0,
                }}
              >
                {option.value === createGroupLifetime && (
                  <span
                    style={{
                      width: 7,
                      height: 7,
                      borderRadius: '50%',
                      background: 'var(--text-primary)',
                    }}
                  />
                )}
              </span>
              <span>{t(option.key)}</span>
            </div>
          ))}
        </div>
        <div style={{ flex: 1 }} />
        <button type="button" data-testid="create_submit_button" className="btn" onClick={onSubmit}>
          {t(isEdit ? 'common.save_changes' : 'create_group.submit_create')}
        </button>
        <div style={{ height: 12 }} />
      </div>
    </div>
  );
}
