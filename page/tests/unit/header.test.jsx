import { afterEach, describe, expect, it } from 'vitest';
import { act } from 'react';
import { createRoot } from 'react-dom/client';
import { AppHeader, SignalDots, fit_font_size } from '../../src/header.jsx';
import { useI18n } from '../../src/i18n.jsx';

globalThis.IS_REACT_ACT_ENVIRONMENT = true;

let root = null;
let host = null;
function render(element) {
  host = document.createElement('div');
  document.body.appendChild(host);
  root = createRoot(host);
  act(() => root.render(element));
  return host;
}
afterEach(() => {
  act(() => root?.unmount());
  host?.remove();
  root = null;
});

describe('fit_font_size', () => {
  it('settles a short title at 15.84375, never at 16', () => {
    const tried = [];
    const best = fit_font_size((size) => {
      tried.push(size);
      return true;
    });
    expect(best).toBe(15.84375);
    expect(tried).not.toContain(16);
    expect(tried.length).toBe(5);
  });

  it('stays at 11 when nothing fits', () => {
    expect(fit_font_size(() => false)).toBe(11);
  });

  it('finds the largest step at which the text fits', () => {
    // Text fits up to 13.2 px.
    const best = fit_font_size((size) => size <= 13.2);
    expect(best).toBeLessThanOrEqual(13.2);
    expect(13.2 - best).toBeLessThan(5 / 32);
    expect(((best - 11) * 32) / 5).toBe(Math.round(((best - 11) * 32) / 5));
  });
});

describe('SignalDots', () => {
  it('draws nothing without flags', () => {
    const el = render(<SignalDots regular={false} priority={false} />);
    expect(el.innerHTML).toBe('');
  });

  it('draws the circle before the square with the given prefix', () => {
    const el = render(<SignalDots regular priority testIdPrefix="header_notification" />);
    const wrap = el.querySelector('[data-testid="header_notification_signals"]');
    expect(wrap.getAttribute('aria-hidden')).toBe('true');
    const ids = [...wrap.children].map((c) => c.getAttribute('data-testid'));
    expect(ids).toEqual(['header_notification_regular', 'header_notification_priority']);
  });

  it('uses "notification" as the default prefix', () => {
    const el = render(<SignalDots priority />);
    expect(el.querySelector('[data-testid="notification_priority"]')).not.toBeNull();
    expect(el.querySelector('[data-testid="notification_regular"]')).toBeNull();
  });
});

describe('useI18n', () => {
  it('refuses to work outside the provider', () => {
    function Probe() {
      useI18n();
      return null;
    }
    const errors = [];
    const onError = (e) => {
      errors.push(e.error?.message);
      e.preventDefault();
    };
    window.addEventListener('error', onError);
    const original = console.error;
    console.error = () => {};
    try {
      expect(() => render(<Probe />)).toThrow('useI18n: компонент должен быть внутри <I18nProvider>');
    } finally {
      console.error = original;
      window.removeEventListener('error', onError);
    }
  });
});
