import { useCallback, useEffect, useLayoutEffect, useRef } from 'react';
import { useI18n } from './i18n.jsx';
import { HEADER_HEIGHT } from './constants.js';

export const TITLE_MAX_FONT = 16;
export const TITLE_MIN_FONT = 11;
const FONT_SEARCH_STEP = 0.25;
const SIDE_CELL = 48;

export function SignalDots({ regular, priority, testIdPrefix = 'notification' }) {
  if (!regular && !priority) return null;
  return (
    <span
      data-testid={`${testIdPrefix}_signals`}
      aria-hidden="true"
      style={{ display: 'inline-flex', alignItems: 'center', gap: 5, flexShrink: 0 }}
    >
      {regular && (
        <span
          data-testid={`${testIdPrefix}_regular`}
          style={{
            display: 'inline-block',
            width: 10,
            height: 10,
            borderRadius: '50%',
            background: 'var(--danger, #DC2626)',
          }}
        />
      )}
      {priority && (
        <span
          data-testid={`${testIdPrefix}_priority`}
          style={{
            display: 'inline-block',
            width: 12,
            height: 12,
            boxSizing: 'border-box',
            border: '2px solid var(--danger, #DC2626)',
            borderRadius: 2,
          }}
        />
      )}
    </span>
  );
}

// Largest font size in [TITLE_MIN_FONT, TITLE_MAX_FONT) at which the text
// fits on one line, by bisection; `fits(size)` applies the size and measures.
export function fit_font_size(fits) {
  let lo = TITLE_MIN_FONT;
  let hi = TITLE_MAX_FONT;
  let best = TITLE_MIN_FONT;
  while (hi - lo >= FONT_SEARCH_STEP) {
    const mid = (lo + hi) / 2;
    if (fits(mid)) {
      best = mid;
      lo = mid;
    } else {
      hi = mid;
    }
  }
  return best;
}

export function FittedTitle({ text, testId, onDoubleClick }) {
  const containerRef = useRef(null);
  const spanRef = useRef(null);

  const fit = useCallback(() => {
    const container = containerRef.current;
    const span = spanRef.current;
    if (!container || !span) return;
    const width = container.clientWidth;
    if (!(width > 0)) return;
    const best = fit_font_size((size) => {
      span.style.fontSize = `${size}px`;
      return span.scrollWidth <= width;
    });
    span.style.fontSize = `${best}px`;
    span.setAttribute('data-fontsize', String(best));
  }, []);

  useLayoutEffect(() => {
    fit();
  }, [text, fit]);

  useEffect(() => {
    const container = containerRef.current;
    let observer = null;
    if (container && typeof ResizeObserver === 'function') {
      observer = new ResizeObserver(() => fit());
      observer.observe(container);
    }
    let alive = true;
    if (typeof document !== 'undefined' && document.fonts?.ready) {
      document.fonts.ready.then(
        () => {
          if (alive) fit();
        },
        () => {},
      );
    }
    return () => {
      alive = false;
      if (observer) observer.disconnect();
    };
  }, [fit]);

  return (
    <div ref={containerRef} style={{ flex: 1, minWidth: 0, overflow: 'hidden' }}>
      <span
        ref={spanRef}
        data-testid={testId}
        data-fontsize={TITLE_MAX_FONT}
        onDoubleClick={onDoubleClick}
        style={{
          display: 'inline-block',
          fontWeight: 700,
          lineHeight: 1.2,
          whiteSpace: 'nowrap',
          color: 'var(--text-primary)',
          cursor: onDoubleClick ? 'pointer' : 'default',
          fontSize: TITLE_MAX_FONT,
        }}
      >
        {text}
      </span>
    </div>
  );
}

function BackArrow() {
  return (
    <svg width="24" height="24" viewBox="0 0 24 24" fill="none" aria-hidden="true">
      <path
        d="M19 12H5M12 19l-7-7 7-7"
        stroke="currentColor"
        strokeWidth="2"
        strokeLinecap="round"
        strokeLinejoin="round"
      />
    </svg>
  );
}

function Handset() {
  return (
    <svg width="24" height="24" viewBox="0 0 24 24" aria-hidden="true">
      <path
        fill="var(--text-primary)"
        d="M6.6 10.8a15.1 15.1 0 0 0 6.6 6.6l2.2-2.2a1 1 0 0 1 1-.25 11.4 11.4 0 0 0 3.6.57 1 1 0 0 1 1 1V20a1 1 0 0 1-1 1A17 17 0 0 1 3 4a1 1 0 0 1 1-1h3.5a1 1 0 0 1 1 1c0 1.25.2 2.46.57 3.6a1 1 0 0 1-.25 1z"
      />
    </svg>
  );
}

const plainButton = {
  border: 'none',
  background: 'none',
  padding: 0,
  cursor: 'pointer',
  color: 'var(--text-primary)',
  display: 'flex',
  alignItems: 'center',
  justifyContent: 'center',
};

export function AppHeader({
  backTestId,
  onBack,
  title,
  titleTestId,
  onTitleDoubleClick,
  regularUnread = false,
  priorityUnread = false,
  voiceCall,
  action,
}) {
  const { t } = useI18n();
  return (
    <div
      data-testid="app_header"
      style={{
        display: 'grid',
        gridTemplateColumns: `${SIDE_CELL}px minmax(0, 1fr) ${SIDE_CELL}px`,
        height: HEADER_HEIGHT,
        alignItems: 'center',
        boxShadow: 'inset 0 -1px 0 rgba(0,0,0,.1)',
        overflow: 'hidden',
        background: 'var(--background)',
        flexShrink: 0,
      }}
    >
      <button
        type="button"
        data-testid={backTestId}
        aria-label={t('common.back')}
        title={t('common.back')}
        onClick={onBack}
        style={{ ...plainButton, width: SIDE_CELL, height: '100%' }}
      >
        <BackArrow />
      </button>
      <div
        data-testid="app_header_title_zone"
        style={{
          display: 'flex',
          alignItems: 'center',
          gap: 8,
          minWidth: 0,
          height: '100%',
          overflow: 'hidden',
        }}
      >
        <FittedTitle text={title} testId={titleTestId} onDoubleClick={onTitleDoubleClick} />
        <SignalDots regular={regularUnread} priority={priorityUnread} testIdPrefix="header_notification" />
        {voiceCall && (
          <button
            type="button"
            data-testid={voiceCall.testId}
            aria-label={t('call.call')}
            title={t('call.call')}
            onClick={voiceCall.onPress}
            style={{
              ...plainButton,
              width: 32,
              height: 32,
              flexShrink: 0,
              color: 'var(--success, #2e7d32)',
            }}
          >
            <Handset />
          </button>
        )}
      </div>
      <div
        style={{
          width: SIDE_CELL,
          height: '100%',
          display: 'flex',
          alignItems: 'center',
          justifyContent: 'center',
          overflow: 'hidden',
        }}
      >
        {action?.kind === 'channelPlusOne' && (
          <button
            type="button"
            data-testid="chat_create_channel_plus_one"
            aria-label={t('chat.create_channel_plus_one')}
            title={t('chat.create_channel_plus_one')}
            onClick={action.onPress}
            style={{
              padding: '4px 8px',
              border: '1px solid var(--border)',
              borderRadius: 999,
              background: 'none',
              fontSize: 12,
              lineHeight: 1.1,
              color: 'var(--text-primary)',
              whiteSpace: 'nowrap',
              cursor: 'pointer',
            }}
          >
            +1
          </button>
        )}
        {action?.kind === 'settings' && (
          <button
            type="button"
            data-testid={action.testId}
            aria-label={t('settings.title')}
            title={t('settings.title')}
            onClick={action.onPress}
            style={{ ...plainButton, width: SIDE_CELL, height: '100%', fontSize: 22 }}
          >
            ⚙
          </button>
        )}
      </div>
    </div>
  );
}
