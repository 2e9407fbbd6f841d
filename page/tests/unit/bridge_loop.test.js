import { describe, expect, it, vi } from 'vitest';
import { JOIN_WATCH_MS, begin_early_view_read, create_bridge_loop, take_early_view_read } from '../../src/bridge.js';

function deferred() {
  let resolve;
  let reject;
  const promise = new Promise((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

const flush = async () => {
  for (let i = 0; i < 20; i += 1) await Promise.resolve();
};

// A scripted program: each call is recorded; `hold(cmd)` makes the next call
// of that command wait until released, everything else answers at once.
function scripted({
  view = { screen: 'Main', active_list: null, active_index: null },
  revisions = [],
  bytes = {},
} = {}) {
  const calls = [];
  const holds = new Map();
  const program = {
    view,
    revisions,
    bytes,
    calls,
    fail: new Set(),
    hold(cmd) {
      const d = deferred();
      if (!holds.has(cmd)) holds.set(cmd, []);
      holds.get(cmd).push(d);
      return d;
    },
    async invoke(cmd, args) {
      calls.push({ cmd, args });
      // Answers reflect the program at the time of the call.
      const snapshot = structuredClone(program.view);
      const queue = holds.get(cmd);
      if (queue && queue.length) await queue.shift().promise;
      if (program.fail.has(cmd)) throw 'refused';
      switch (cmd) {
        case 'app_state':
          return snapshot;
        case 'participants_of_active_entity':
          return [];
        case 'avatar_revisions_of_active_entity':
          return program.revisions;
        case 'avatar_bytes_of_active_slot':
          return new Uint8Array(program.bytes[`${args.slotIndex}@${args.revision}`] ?? []);
        default:
          return null;
      }
    },
    dispatched() {
      return calls.filter((c) => c.cmd === 'dispatch').map((c) => c.args.action.type);
    },
    count(cmd) {
      return calls.filter((c) => c.cmd === cmd).length;
    },
  };
  return program;
}

function make_loop(program, overrides = {}) {
  const applied = [];
  const avatarLists = [];
  const log = { error: vi.fn() };
  let eventHandler = null;
  const listen =
    overrides.listen ??
    (async (name, handler) => {
      eventHandler = handler;
      return () => {
        eventHandler = null;
      };
    });
  const loop = create_bridge_loop({
    invoke: (cmd, args) => program.invoke(cmd, args),
    listen,
    log,
    first_view: overrides.first_view ?? null,
    sink: {
      onView: (view, participants) => applied.push({ view, participants }),
      onAvatars: (list) => avatarLists.push(list),
    },
  });
  return { loop, applied, avatarLists, log, fire: () => eventHandler && eventHandler({ payload: {} }) };
}

describe('action queue', () => {
  it('sends queued actions in order and lets NavigateBack jump ahead', async () => {
    const program = scripted();
    const { loop } = make_loop(program);
    const first = program.hold('dispatch');
    const a = loop.dispatch({ type: 'SetGroupName', value: { name: 'a' } });
    await flush();
    const b = loop.dispatch({ type: 'SetGroupName', value: { name: 'ab' } });
    const back = loop.dispatch({ type: 'NavigateBack' });
    await flush();
    // The first action waits at the program; the second waits in the queue;
    // NavigateBack did not wait for either.
    expect(program.dispatched()).toEqual(['SetGroupName', 'NavigateBack']);
    first.resolve();
    await Promise.all([a, b, back]);
    expect(program.dispatched()).toEqual(['SetGroupName', 'NavigateBack', 'SetGroupName']);
    const names = program.calls
      .filter((c) => c.cmd === 'dispatch' && c.args.action.type === 'SetGroupName')
      .map((c) => c.args.action.value.name);
    expect(names).toEqual(['a', 'ab']);
  });

  it('reads the view state after each action and resolves only then', async () => {
    const program = scripted();
    const { loop, applied } = make_loop(program);
    program.view = { ...program.view, screen: 'CreateGroup' };
    await loop.dispatch({ type: 'TapCreateGroup' });
    expect(applied.at(-1).view.screen).toBe('CreateGroup');
    const order = program.calls.map((c) => c.cmd);
    expect(order.indexOf('app_state')).toBeGreaterThan(order.indexOf('dispatch'));
  });

  it('logs a failed dispatch, does not read after it and still runs the next action', async () => {
    const program = scripted();
    const { loop, log } = make_loop(program);
    program.fail.add('dispatch');
    const failing = loop.dispatch({ type: 'ToggleConsent' });
    await expect(failing).resolves.toBeUndefined();
    expect(program.count('app_state')).toBe(0);
    expect(log.error).toHaveBeenCalledWith('[bridge] dispatch failed', 'ToggleConsent', 'refused');
    program.fail.delete('dispatch');
    await loop.dispatch({ type: 'TapCreateGroup' });
    expect(program.count('app_state')).toBe(1);
  });

  it('keeps going after a failed queued action', async () => {
    const program = scripted();
    const { loop } = make_loop(program);
    const held = program.hold('dispatch');
    const a = loop.dispatch({ type: 'ToggleConsent' });
    const b = loop.dispatch({ type: 'TapCreateGroup' });
    program.fail.add('dispatch');
    held.resolve();
    await a;
    program.fail.delete('dispatch');
    await b;
    expect(program.dispatched()).toEqual(['ToggleConsent', 'TapCreateGroup']);
  });
});

describe('latest read wins', () => {
  it('drops a refresh that started before an action re-read but answered after it', async () => {
    const program = scripted();
    const { loop, applied } = make_loop(program);
    program.view = { ...program.view, screen: 'Old' };
    const refreshHeld = program.hold('app_state');
    const refreshing = loop.refresh();
    await flush();
    program.view = { ...program.view, screen: 'New' };
    await loop.dispatch({ type: 'TapCreateGroup' });
    expect(applied.at(-1).view.screen).toBe('New');
    refreshHeld.resolve();
    await refreshing;
    expect(applied.length).toBe(1);
    expect(applied.at(-1).view.screen).toBe('New');
  });

  it('does not apply the initial read after stop', async () => {
    const program = scripted();
    const { loop, applied } = make_loop(program);
    const held = program.hold('app_state');
    loop.start();
    loop.stop();
    held.resolve();
    await flush();
    expect(applied).toEqual([]);
  });

  it('logs a failed initial read without retrying', async () => {
    const program = scripted();
    const { loop, log } = make_loop(program);
    program.fail.add('app_state');
    loop.start();
    await flush();
    expect(log.error).toHaveBeenCalledWith('[bridge] initial app_state failed', 'refused');
    expect(program.count('app_state')).toBe(1);
  });

  it('applies nothing when a step of the read fails', async () => {
    const program = scripted({ revisions: [{ slot_index: 1, revision: 1 }] });
    const { loop, applied, log } = make_loop(program);
    program.fail.add('avatar_bytes_of_active_slot');
    await loop.refresh();
    expect(applied).toEqual([]);
    expect(log.error).toHaveBeenCalledWith('[bridge] refresh failed', 'refused');
  });
});

describe('view state asked for before the loop starts', () => {
  // An answer that came before start, one still pending at start, a refusal.
  const cases = [
    { name: 'answered', early: () => Promise.resolve({ screen: 'Chat', active_list: null, active_index: null }) },
    {
      name: 'pending',
      early: () =>
        new Promise((resolve) =>
          setTimeout(() => resolve({ screen: 'Chat', active_list: null, active_index: null }), 5),
        ),
    },
    { name: 'refused', early: () => Promise.reject('refused') },
  ];
  it.each(cases)(
    'the initial read takes the earlier answer and asks no second time ($name)',
    async ({ name, early }) => {
      const program = scripted();
      const first_view = early();
      first_view.catch(() => {});
      const { loop, applied, log } = make_loop(program, { first_view });
      loop.start();
      await first_view.catch(() => {});
      await flush();
      expect(program.count('app_state')).toBe(0);
      if (name === 'refused') {
        expect(applied).toEqual([]);
        expect(log.error).toHaveBeenCalledWith('[bridge] initial app_state failed', 'refused');
        expect(program.count('participants_of_active_entity')).toBe(0);
      } else {
        expect(applied.map((a) => a.view.screen)).toEqual(['Chat']);
        expect(program.count('participants_of_active_entity')).toBe(1);
      }
      // Later reads ask the program again.
      await loop.refresh();
      expect(program.count('app_state')).toBe(1);
      expect(applied.at(-1).view.screen).toBe('Main');
    },
  );
});

describe('the early view read', () => {
  it.each([
    ['takes the answer the shell asked for at the start', { screen: 'Chat' }, 0],
    ['asks itself when the shell asked for none', null, 1],
  ])('%s', async (_name, shell_answer, asked) => {
    const program = scripted();
    const taken = [];
    begin_early_view_read(
      (cmd, args) => program.invoke(cmd, args),
      (cmd) => {
        taken.push(cmd);
        return shell_answer ? Promise.resolve(shell_answer) : null;
      },
    );
    expect(taken).toEqual(['app_state']);
    expect(program.count('app_state')).toBe(asked);
    expect((await take_early_view_read()).screen).toBe(shell_answer ? 'Chat' : 'Main');
    expect(take_early_view_read()).toBeNull();
  });
});

describe('dialog_changed', () => {
  it('turns five events during one refresh into exactly one more refresh', async () => {
    const program = scripted();
    const { loop, fire } = make_loop(program);
    loop.start();
    await flush();
    const base = program.count('app_state');
    const held = program.hold('app_state');
    fire();
    await flush();
    for (let i = 0; i < 5; i += 1) fire();
    held.resolve();
    await flush();
    await flush();
    expect(program.count('app_state') - base).toBe(2);
  });

  it('ends a subscription that arrives after stop', async () => {
    const program = scripted();
    const unsubscribe = vi.fn();
    const gate = deferred();
    const { loop } = make_loop(program, {
      listen: async () => {
        await gate.promise;
        return unsubscribe;
      },
    });
    loop.start();
    loop.stop();
    gate.resolve();
    await flush();
    expect(unsubscribe).toHaveBeenCalledTimes(1);
  });
});

describe('a join that runs in the program', () => {
  it('is read again until the view no longer shows it, and not after stop', async () => {
    vi.useFakeTimers();
    try {
      const program = scripted({ view: { screen: 'JoinGroup', join_in_progress: false } });
      const { loop, applied } = make_loop(program);
      program.view = { ...program.view, join_in_progress: true };
      await loop.dispatch({ type: 'SubmitJoinByCodeNamed', value: { code: 'ABCD2345', nickname: 'n' } });
      expect(applied.at(-1).view.join_in_progress).toBe(true);
      const reads = program.count('app_state');
      await vi.advanceTimersByTimeAsync(JOIN_WATCH_MS);
      expect(program.count('app_state')).toBe(reads + 1);
      program.view = { ...program.view, join_in_progress: false, last_error: 'InviteNotConfirmed' };
      await vi.advanceTimersByTimeAsync(JOIN_WATCH_MS);
      expect(applied.at(-1).view.last_error).toBe('InviteNotConfirmed');
      const ended = program.count('app_state');
      await vi.advanceTimersByTimeAsync(JOIN_WATCH_MS * 4);
      expect(program.count('app_state')).toBe(ended);

      program.view = { ...program.view, join_in_progress: true };
      await loop.dispatch({ type: 'SubmitJoinByCodeNamed', value: { code: 'ABCD2345', nickname: 'n' } });
      loop.stop();
      const stopped = program.count('app_state');
      await vi.advanceTimersByTimeAsync(JOIN_WATCH_MS * 4);
      expect(program.count('app_state')).toBe(stopped);
    } finally {
      vi.useRealTimers();
    }
  });
});

describe('avatars by revision', () => {
  const view = { screen: 'GroupFeedOwner', active_list: 'Groups', active_index: 0 };

  it('fetches only new revisions and keeps an unchanged list as it is', async () => {
    const program = scripted({
      view,
      revisions: [
        { slot_index: 1, revision: 3 },
        { slot_index: 2, revision: 5 },
      ],
      bytes: { '1@3': [1, 2, 3], '2@5': [] },
    });
    const { loop, avatarLists } = make_loop(program);
    await loop.refresh();
    expect(program.count('avatar_bytes_of_active_slot')).toBe(2);
    // Slot 2 answered no bytes: no entry.
    expect(avatarLists.at(-1)).toEqual([{ slotIndex: 1, revision: 3, bytes: new Uint8Array([1, 2, 3]) }]);
    const listsBefore = avatarLists.length;

    await loop.refresh();
    // Slot 1 is cached; slot 2 had no entry, so it is asked again.
    const asked = program.calls.filter((c) => c.cmd === 'avatar_bytes_of_active_slot').map((c) => c.args.slotIndex);
    expect(asked).toEqual([1, 2, 2]);
    expect(avatarLists.length).toBe(listsBefore);

    program.revisions = [
      { slot_index: 1, revision: 4 },
      { slot_index: 2, revision: 5 },
    ];
    program.bytes['1@4'] = [9];
    await loop.refresh();
    expect(avatarLists.at(-1)).toEqual([{ slotIndex: 1, revision: 4, bytes: new Uint8Array([9]) }]);
  });

  it('fetches every avatar again after SelectEntityByIndex', async () => {
    const program = scripted({ view, revisions: [{ slot_index: 1, revision: 3 }], bytes: { '1@3': [7] } });
    const { loop, avatarLists } = make_loop(program);
    await loop.refresh();
    await loop.dispatch({ type: 'SelectEntityByIndex', value: { list: 'Groups', index: 0 } });
    expect(program.count('avatar_bytes_of_active_slot')).toBe(2);
    // A new cache key counts as a change even with equal revisions.
    expect(avatarLists.length).toBe(2);
    await loop.dispatch({ type: 'SetGroupName', value: { name: 'x' } });
    expect(program.count('avatar_bytes_of_active_slot')).toBe(2);
  });

  it('drops slots that leave the revision list', async () => {
    const program = scripted({
      view,
      revisions: [
        { slot_index: 1, revision: 1 },
        { slot_index: 2, revision: 1 },
      ],
      bytes: { '1@1': [1], '2@1': [2] },
    });
    const { loop, avatarLists } = make_loop(program);
    await loop.refresh();
    program.revisions = [{ slot_index: 2, revision: 1 }];
    await loop.refresh();
    expect(avatarLists.at(-1)).toEqual([{ slotIndex: 2, revision: 1, bytes: new Uint8Array([2]) }]);
  });
});
