import { useCallback, useEffect, useRef, useState } from 'react';
import { invoke as ipcInvoke, listen as ipcListen, take_early_answer } from './ipc.js';

// Actions that go around the queue: the user expects them at once, even
// while a slow action is still waiting for the program.
export const JUMPING_ACTIONS = new Set(['NavigateBack', 'MenuHome', 'CloseOverlay', 'ToggleMenu']);

// Actions after which the active entity may be another one, so that avatars
// cached by slot number no longer belong to it.
export const ENTITY_CHANGING_ACTIONS = new Set([
  'SubmitCreateGroup',
  'SubmitCreateChannel',
  'SubmitJoinByCode',
  'SubmitJoinByCodeNamed',
  'SelectEntityByIndex',
  'OpenChannelBlock',
]);

export function to_participant_entry(dto) {
  return {
    slotIndex: dto.slot_index,
    displayName: dto.display_name,
    isOccupied: dto.is_occupied,
    isSelf: dto.is_self,
    noteAvailable: dto.note_available,
    unreadCount: dto.unread_count,
    priorityUnacked: dto.priority_unacked,
    priorityAcked: dto.priority_acked,
  };
}

export function entity_key(view) {
  if (!view || view.active_list == null || view.active_index == null) return null;
  return `${view.active_list}:${view.active_index}`;
}

// While the program runs a join (it waits up to about a minute for the
// inviter), the view is read again this often, so that its end shows soon.
export const JOIN_WATCH_MS = 250;

function byte_length(bytes) {
  if (!bytes) return 0;
  if (typeof bytes.byteLength === 'number') return bytes.byteLength;
  return typeof bytes.length === 'number' ? bytes.length : 0;
}

// The first view state is the one the shell asked for as the document
// started, or else asked for as the page's script starts, before React has
// drawn anything, so that its round trip overlaps the first render; the state
// loop's initial read takes that answer instead of asking again.
let early_view = null;

export function begin_early_view_read(invoke = ipcInvoke, take_early = take_early_answer) {
  early_view = take_early('app_state') ?? invoke('app_state');
  // A refusal is the initial read's to log once it takes the answer.
  early_view.catch(() => {});
}

export function take_early_view_read() {
  const view = early_view;
  early_view = null;
  return view;
}

// The state loop without React: reads of the view state with a shared
// generation (latest-started read wins), the serial action queue, the refresh
// chain, coalesced refreshes on "dialog_changed" and avatars by revision.
// `sink` receives what a read applies: onView(view, participants), onAvatars(list).
// `first_view`, when given, is the pending answer of an "app_state" call made
// earlier, which the initial read takes in place of its own call.
export function create_bridge_loop({ invoke = ipcInvoke, listen = ipcListen, sink, log = console, first_view = null }) {
  let readGeneration = 0;
  let avatarGeneration = 0;
  let avatarCache = new Map();
  let avatarCacheKey = null;
  let avatarList = [];
  let actionTail = Promise.resolve();
  let refreshTail = Promise.resolve();
  let alive = true;
  let unlisten = null;
  let loopRunning = false;
  let loopPending = false;
  let joinWatch = null;

  async function sync_avatars(view) {
    avatarGeneration += 1;
    const myGeneration = avatarGeneration;
    const key = entity_key(view);
    const revisions = await invoke('avatar_revisions_of_active_entity');
    const start = key === avatarCacheKey ? avatarCache : new Map();
    const next = new Map();
    for (const entry of Array.isArray(revisions) ? revisions : []) {
      const slot = entry.slot_index;
      const held = start.get(slot);
      if (held && held.revision === entry.revision) {
        next.set(slot, held);
        continue;
      }
      const bytes = await invoke('avatar_bytes_of_active_slot', {
        slotIndex: slot,
        revision: entry.revision,
      });
      if (byte_length(bytes) > 0) {
        // Held for as long as the entity is open: a plain array of numbers
        // would take eight times the picture's bytes.
        const held = bytes instanceof Uint8Array ? bytes : Uint8Array.from(bytes);
        next.set(slot, { slotIndex: slot, revision: entry.revision, bytes: held });
      }
    }
    if (myGeneration !== avatarGeneration) return;
    const sameKey = key === avatarCacheKey;
    avatarCache = next;
    avatarCacheKey = key;
    const list = [...next.values()];
    const unchanged =
      sameKey &&
      list.length === avatarList.length &&
      list.every((e, i) => e.slotIndex === avatarList[i].slotIndex && e.revision === avatarList[i].revision);
    if (!unchanged) {
      avatarList = list;
      sink.onAvatars(list);
    }
  }

  // Steps of one read after its generation has been taken.
  async function read_with(generation, { checkAlive = false, early = null } = {}) {
    const view = await (early ?? invoke('app_state'));
    const participants = await invoke('participants_of_active_entity');
    await sync_avatars(view);
    if (generation !== readGeneration) return;
    if (checkAlive && !alive) return;
    const entries = (Array.isArray(participants) ? participants : []).map(to_participant_entry);
    sink.onView(view, entries);
    if (view?.join_in_progress === true) watch_join();
  }

  function watch_join() {
    if (joinWatch !== null || !alive) return;
    joinWatch = setTimeout(() => {
      joinWatch = null;
      if (alive) refresh();
    }, JOIN_WATCH_MS);
  }

  function read() {
    readGeneration += 1;
    return read_with(readGeneration);
  }

  function refresh() {
    const run = refreshTail.then(() => read().catch((e) => log.error('[bridge] refresh failed', e)));
    refreshTail = run;
    return run;
  }

  function dispatch(action) {
    const job = async () => {
      try {
        await invoke('dispatch', { action });
        readGeneration += 1;
        const generation = readGeneration;
        if (ENTITY_CHANGING_ACTIONS.has(action.type)) {
          avatarCache = new Map();
          avatarCacheKey = null;
        }
        await read_with(generation);
      } catch (e) {
        log.error('[bridge] dispatch failed', action?.type, e);
      }
    };
    if (JUMPING_ACTIONS.has(action?.type)) return job();
    const run = actionTail.then(job);
    actionTail = run;
    return run;
  }

  async function on_dialog_changed() {
    if (loopRunning) {
      loopPending = true;
      return;
    }
    loopRunning = true;
    try {
      do {
        loopPending = false;
        await refresh();
      } while (alive && loopPending);
    } finally {
      loopRunning = false;
    }
  }

  function start() {
    readGeneration += 1;
    read_with(readGeneration, { checkAlive: true, early: first_view }).catch((e) =>
      log.error('[bridge] initial app_state failed', e),
    );
    Promise.resolve()
      .then(() => listen('dialog_changed', () => on_dialog_changed()))
      .then(
        (stop) => {
          if (!alive) {
            if (typeof stop === 'function') stop();
          } else {
            unlisten = stop;
          }
        },
        () => {},
      );
  }

  function stop() {
    alive = false;
    avatarGeneration += 1;
    if (joinWatch !== null) clearTimeout(joinWatch);
    joinWatch = null;
    if (typeof unlisten === 'function') unlisten();
    unlisten = null;
  }

  return { start, stop, dispatch, refresh, on_dialog_changed };
}

export function useBridge({ invoke, listen } = {}) {
  const [state, setState] = useState(null);
  const [participants, setParticipants] = useState([]);
  const [avatars, setAvatars] = useState([]);
  const loopRef = useRef(null);

  useEffect(() => {
    const loop = create_bridge_loop({
      invoke,
      listen,
      // An injected transport asks for itself.
      first_view: invoke ? null : take_early_view_read(),
      sink: {
        onView(view, entries) {
          setState(view);
          setParticipants(entries);
        },
        onAvatars(list) {
          setAvatars(list);
        },
      },
    });
    loopRef.current = loop;
    loop.start();
    return () => {
      loop.stop();
      if (loopRef.current === loop) loopRef.current = null;
    };
    // The transport is fixed for the life of the page.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  const dispatch = useCallback((action) => {
    const loop = loopRef.current;
    return loop ? loop.dispatch(action) : Promise.resolve();
  }, []);

  const refresh = useCallback(() => {
    const loop = loopRef.current;
    return loop ? loop.refresh() : Promise.resolve();
  }, []);

  return { state, participants, avatars, dispatch, refresh };
}
