import { useCallback, useEffect, useRef, useState } from 'react';
import { invoke as ipcInvoke, listen as ipcListen } from '../ipc.js';

// The update record, the dismissed flag and the applying flag, as App keeps them.
export function use_update_card(screen, { invoke = ipcInvoke, listen = ipcListen } = {}) {
  const [record, setRecord] = useState(null);
  const [dismissed, setDismissed] = useState(false);
  const [applying, setApplying] = useState(false);
  const applyingRef = useRef(false);

  const refresh = useCallback(() => {
    invoke('update_state').then(
      (answer) => setRecord(answer ?? null),
      () => {},
    );
  }, [invoke]);

  useEffect(() => {
    refresh();
  }, [screen, refresh]);

  useEffect(() => {
    let alive = true;
    const stops = [];
    const keep = (p) =>
      Promise.resolve(p).then(
        (stop) => {
          if (!alive && typeof stop === 'function') stop();
          else stops.push(stop);
        },
        () => {},
      );
    keep(listen('update_ready', () => refresh()));
    keep(listen('update_reshow', () => setDismissed(false)));
    return () => {
      alive = false;
      stops.forEach((s) => typeof s === 'function' && s());
    };
  }, [listen, refresh]);

  const apply = useCallback(() => {
    if (applyingRef.current) return;
    applyingRef.current = true;
    setApplying(true);
    invoke('update_apply').then(
      (answer) => {
        if (answer === false) {
          applyingRef.current = false;
          setApplying(false);
        }
      },
      () => {
        applyingRef.current = false;
        setApplying(false);
      },
    );
  }, [invoke]);

  return { record, dismissed, applying, apply, dismiss: () => setDismissed(true) };
}
