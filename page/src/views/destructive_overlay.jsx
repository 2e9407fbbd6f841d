import { useEffect, useRef } from 'react';

const FOCUSABLE = 'button:not([disabled]), [href], input:not([disabled]), [tabindex]:not([tabindex="-1"])';

function focusables(modal) {
  return modal ? [...modal.querySelectorAll(FOCUSABLE)] : [];
}

// The top layer for destructive questions. While such content is present the
// ordinary overlay layers are not drawn, and focus stays inside its modal.
export function DestructiveOverlayHost({ destructive, dismissible = true, onDismiss, children }) {
  const modalRef = useRef(null);
  const dismissRef = useRef(onDismiss);
  dismissRef.current = onDismiss;
  const present = Boolean(destructive);

  useEffect(() => {
    if (!present) return undefined;
    const previous = document.activeElement;
    const modal = modalRef.current;
    const first = focusables(modal)[0];
    (first ?? modal)?.focus();
    const onKey = (e) => {
      if (e.key === 'Escape') {
        if (dismissible) {
          e.stopPropagation();
          dismissRef.current?.();
        }
        return;
      }
      if (e.key !== 'Tab') return;
      const list = focusables(modalRef.current);
      if (list.length === 0) {
        e.preventDefault();
        modalRef.current?.focus();
        return;
      }
      const head = list[0];
      const tail = list[list.length - 1];
      if (e.shiftKey && document.activeElement === head) {
        e.preventDefault();
        tail.focus();
      } else if (!e.shiftKey && document.activeElement === tail) {
        e.preventDefault();
        head.focus();
      }
    };
    window.addEventListener('keydown', onKey, true);
    return () => {
      window.removeEventListener('keydown', onKey, true);
      if (dismissible && previous && typeof previous.focus === 'function') previous.focus();
    };
  }, [present, dismissible]);

  if (present) {
    return (
      <div
        data-testid="overlay_host_destructive"
        className="overlay-dim"
        style={{ zIndex: 300 }}
        onClick={() => {
          if (dismissible) onDismiss?.();
        }}
      >
        <div
          ref={modalRef}
          className="overlay-modal"
          role="dialog"
          aria-modal="true"
          tabIndex={-1}
          onClick={(e) => e.stopPropagation()}
        >
          {destructive}
        </div>
      </div>
    );
  }
  return <>{children}</>;
}
