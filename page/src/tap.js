import { useCallback, useEffect, useRef } from 'react';
import { TAP_DELAY_MS } from './constants.js';

// A single click fires late unless a double click follows: the browser reports
// click, click, dblclick, and the double click cancels the pending single.
export function use_tap_or_long_tap(shortAction, longAction) {
  const timerRef = useRef(null);
  const shortRef = useRef(shortAction);
  const longRef = useRef(longAction);
  shortRef.current = shortAction;
  longRef.current = longAction;

  const cancel = useCallback(() => {
    if (timerRef.current !== null) {
      clearTimeout(timerRef.current);
      timerRef.current = null;
    }
  }, []);

  useEffect(() => cancel, [cancel]);

  const onClick = useCallback(() => {
    cancel();
    timerRef.current = setTimeout(() => {
      timerRef.current = null;
      shortRef.current?.();
    }, TAP_DELAY_MS);
  }, [cancel]);

  const onDoubleClick = useCallback(() => {
    cancel();
    longRef.current?.();
  }, [cancel]);

  return { onClick, onDoubleClick };
}

// Click, Enter or Space: the keyboard's way to press a role=button/link.
export function press_handlers(action) {
  return {
    tabIndex: 0,
    onClick: action,
    onKeyDown: (e) => {
      if (e.key === 'Enter' || e.key === ' ') {
        e.preventDefault();
        action();
      }
    },
  };
}
