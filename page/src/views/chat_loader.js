import { invoke as ipcInvoke, listen as ipcListen } from '../ipc.js';

export function same_address(a, b) {
  if (!a || !b) return false;
  return a.group_id === b.group_id && a.peer_lo === b.peer_lo && a.peer_hi === b.peer_hi;
}

// Keeps one open dialog's messages current, revision by revision. Events that
// come before the first load are held and replayed once it has ended; only
// the most recently started load may apply its answer, and never after the
// dialog's last change.
export function create_chat_loader({ invoke = ipcInvoke, listen = ipcListen, onMessages }) {
  let knownAddress = null;
  let knownRevision = 0;
  let ready = false;
  let ended = false;
  let generation = 0;
  let held = [];
  let gone = false;
  let unlisten = null;

  async function load(minimum) {
    generation += 1;
    const mine = generation;
    let snap;
    try {
      snap = await invoke('open_dialog_snapshot');
    } catch {
      return;
    }
    if (gone || ended || mine !== generation) return;
    if (snap === null || snap === undefined) {
      if (minimum === 0) onMessages([]);
      return;
    }
    if (knownAddress && !same_address(knownAddress, snap.address)) return;
    if (snap.revision < knownRevision || snap.revision < minimum) return;
    knownAddress = snap.address;
    knownRevision = snap.revision;
    onMessages(Array.isArray(snap.messages) ? snap.messages : []);
  }

  function end_dialog(event) {
    ended = true;
    knownRevision = event.revision;
    held = [];
    generation += 1;
    onMessages([]);
  }

  function on_event(event) {
    if (gone || !event) return;
    if (!ready) {
      held.push(event);
      return;
    }
    if (!knownAddress || !same_address(knownAddress, event.address)) return;
    if (!(event.revision > knownRevision)) return;
    if (event.terminal) {
      if (!ended) end_dialog(event);
      return;
    }
    if (!ended) load(event.revision);
  }

  // `entered` is what entering the dialog changes in the core (marking it
  // read): the first load waits for it, so that it reads the dialog with that
  // change and the revision the change announces loads nothing again.
  async function start(entered) {
    try {
      const stop = await listen('dialog_changed', (e) => on_event(e?.payload));
      if (gone) {
        if (typeof stop === 'function') stop();
        return;
      }
      unlisten = stop;
    } catch {
      // Without the subscription the window's return to view still loads.
    }
    try {
      await entered;
    } catch {
      // A failed entry still shows the dialog.
    }
    if (gone) return;
    await load(0);
    if (gone) return;
    ready = true;
    const events = knownAddress ? held.filter((e) => same_address(knownAddress, e.address)) : [];
    held = [];
    const terminal = events.find((e) => e.terminal && e.revision > knownRevision);
    if (terminal) {
      end_dialog(terminal);
      return;
    }
    const highest = events.reduce((m, e) => Math.max(m, e.revision), -1);
    if (highest > knownRevision) await load(highest);
  }

  function on_visible() {
    if (ready && !ended && !gone) load(knownRevision);
  }

  function stop() {
    gone = true;
    generation += 1;
    if (typeof unlisten === 'function') unlisten();
    unlisten = null;
  }

  return { start, stop, on_event, on_visible };
}
