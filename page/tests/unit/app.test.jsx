import { beforeEach, describe, expect, it, vi } from 'vitest';
import { act } from 'react';
import baseState from '../fixtures/app_state.json';
import { $, click, count, program, render, settle, unmount, use_dom } from './dom.jsx';
import { serve_language, t_of } from './tables.js';

vi.mock('../../src/ipc.js', () => import('./ipc_mock.js'));

const { App, reset_page_flags_for_tests } = await import('../../src/App.jsx');

use_dom({ fake_timers: true });

// What the program answers unless a test gives a command its own answer.
function answer(cmd, args) {
  switch (cmd) {
    case 'reentry_gate_state':
      if (program.gateFails) throw 'refused';
      return program.gate;
    case 'app_state':
      if (program.appStateFails) throw 'refused';
      return structuredClone(program.state);
    case 'participants_of_active_entity':
    case 'avatar_revisions_of_active_entity':
      return [];
    case 'i18n_current_locale':
      return 'en';
    case 'i18n_supported_locales':
      return [{ tag: 'en', name: 'English' }];
    case 'i18n_dictionary':
      return { ...program.texts };
    default:
      return null;
  }
}
const mount = () => render(<App />);
const dispatched = () => program.calls.filter((c) => c.cmd === 'dispatch').map((c) => c.args.action.type);

beforeEach(() => {
  vi.clearAllMocks();
  program.fallback = answer;
  program.state = structuredClone(baseState);
  program.gate = { locked: false };
  program.gateFails = false;
  program.appStateFails = false;
  program.texts = { 'desktop.persistence_ephemeral': 'Not saved' };
});

describe('what App draws first', () => {
  it('shows the lock screen when the gate query fails', async () => {
    program.gateFails = true;
    await mount();
    expect($('reentry_screen')).not.toBeNull();
    expect($('main_screen')).toBeNull();
  });

  it('shows the loading screen until the first view state arrives', async () => {
    program.appStateFails = true;
    await mount();
    expect($('loading_screen')).not.toBeNull();
    program.appStateFails = false;
    await settle(2000);
    // No timer reads on the main screen; the next read comes with an event or action.
    expect($('loading_screen')).not.toBeNull();
  });

  it('draws the main screen and the persistence banner only when persistence is off', async () => {
    program.state.persistence_active = false;
    await mount();
    expect($('main_screen')).not.toBeNull();
    expect($('persistence_inactive_indicator').textContent).toBe('Not saved');
  });

  it('draws no banner while persistence is active', async () => {
    await mount();
    expect($('persistence_inactive_indicator')).toBeNull();
  });
});

describe('a device clock the relay refuses', () => {
  it('is said for as long as the core reports it', async () => {
    program.texts['offline.clock_wrong'] = 'Clock wrong';
    program.state.last_error = 'ClockWrong';
    await mount();
    expect($('clock_wrong_indicator').textContent).toBe('Clock wrong');
    program.state.last_error = null;
    // A dialog change makes the frame read again.
    const { listen } = await import('../../src/ipc.js');
    const handler = listen.mock.calls.filter((c) => c[0] === 'dialog_changed').at(-1)[1];
    await act(async () => {
      handler({ payload: {} });
    });
    await settle();
    expect($('clock_wrong_indicator')).toBeNull();
  });

  it.each([null, 'NetworkUnavailable'])('is not said for %s', async (code) => {
    program.state.last_error = code;
    await mount();
    expect($('clock_wrong_indicator')).toBeNull();
  });
});

describe('a group whose stored data could not be read', () => {
  it.each(['GroupFeedOwner', 'GroupFeedMember'])('says so on %s, and only then', async (screen) => {
    program.state.screen = screen;
    program.texts['group_feed.unreadable'] = 'Locked';
    program.state.group_unreadable = true;
    await mount();
    expect($('group_feed_unreadable').textContent).toBe('Locked');
    program.state.group_unreadable = false;
    await settle(2000);
    expect($('group_feed_unreadable')).toBeNull();
  });
});

describe('timers', () => {
  it.each([
    ['GroupFeedOwner', true],
    ['GroupFeedMember', true],
    ['Chat', true],
    ['ChannelChat', true],
    ['Main', false],
    ['CreateGroup', false],
    ['Settings', false],
  ])('refreshes every 2 s on %s: %s', async (screen, refreshes) => {
    program.state.screen = screen;
    await mount();
    const before = count('app_state');
    await settle(6000);
    expect(count('app_state') - before).toBe(refreshes ? 3 : 0);
  });

  it.each([
    ['Chat', ['CloseOverlay']],
    ['ChannelChat', []],
    ['Main', []],
  ])('closes NoNetwork after 5 s over %s', async (screen, expected) => {
    program.state.screen = screen;
    program.state.overlay = 'NoNetwork';
    await mount();
    await settle(4900);
    expect(dispatched()).toEqual([]);
    await settle(200);
    expect(dispatched()).toEqual(expected);
  });

  it('ticks the connection every 5 s and suspends on unmount', async () => {
    await mount();
    expect(count('connection_resume')).toBe(1);
    expect(count('connection_tick')).toBe(1);
    await settle(10000);
    expect(count('connection_tick')).toBe(3);
    await unmount();
    expect(count('connection_suspend')).toBe(1);
    await settle(10000);
    expect(count('connection_tick')).toBe(3);
  });
});

describe('offline notice', () => {
  async function setNotice(code, connection) {
    program.state.offline_notice = code;
    program.state.connection = connection;
    const { invoke } = await import('../../src/ipc.js');
    // A dialog change makes the frame read again.
    const { listen } = await import('../../src/ipc.js');
    const handler = listen.mock.calls.filter((c) => c[0] === 'dialog_changed').at(-1)[1];
    await act(async () => {
      handler({ payload: {} });
    });
    await settle();
    return invoke;
  }

  it('shows the priority text, goes away after 15 s, and not while online', async () => {
    program.texts = {
      ...program.texts,
      'offline.priority_queued': 'Priority queued',
      'offline.message_queued': 'Message queued',
    };
    program.state.connection = 'Offline';
    await mount();
    await setNotice('PriorityQueued', 'Offline');
    expect($('offline_notice').textContent).toContain('Priority queued');
    await settle(14900);
    expect($('offline_notice')).not.toBeNull();
    await settle(200);
    expect($('offline_notice')).toBeNull();
  });

  it('is forgotten when the connection comes back', async () => {
    program.state.connection = 'Connecting';
    await mount();
    await setNotice('MessageQueued', 'Connecting');
    expect($('offline_notice')).not.toBeNull();
    await setNotice('MessageQueued', 'Online');
    expect($('offline_notice')).toBeNull();
    // Offline again with the same code: the old notice does not come back.
    await setNotice('MessageQueued', 'Offline');
    expect($('offline_notice')).toBeNull();
  });
});

describe('key deletion', () => {
  const dblclick = async (id) => {
    await act(async () => {
      $(id).dispatchEvent(new MouseEvent('dblclick', { bubbles: true }));
    });
  };

  it('opens the question over the drawer, hides the overlay, and Escape clears it', async () => {
    program.state.menu_open = true;
    program.state.settings_delete_key_enabled = true;
    program.state.overlay = 'GroupsList';
    await mount();
    expect($('entity_list_overlay')).not.toBeNull();
    await dblclick('menu_row_delete_key');
    expect($('delete_key_overlay')).not.toBeNull();
    expect($('menu_drawer')).not.toBeNull();
    expect($('entity_list_overlay')).toBeNull();
    expect($('delete_key_error')).toBeNull();
    expect(document.activeElement).toBe($('delete_key_confirm'));
    await act(async () => {
      window.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true }));
    });
    expect($('delete_key_overlay')).toBeNull();
    expect($('entity_list_overlay')).not.toBeNull();
    expect(dispatched()).toEqual([]);
  });

  it('goes to working once, and back to the question with the error line on a plain refusal', async () => {
    program.state.menu_open = true;
    program.state.settings_delete_key_enabled = true;
    let refuse;
    program.answers.delete_local_key = () =>
      new Promise((_resolve, reject) => {
        refuse = reject;
      });
    program.texts = { ...program.texts, 'menu.delete_key_error_nothing_changed': 'Untouched' };
    await mount();
    await dblclick('menu_row_delete_key');
    await click('delete_key_confirm');
    expect($('delete_key_working').getAttribute('role')).toBe('status');
    expect($('main_screen')).toBeNull();
    expect(count('delete_local_key')).toBe(1);
    await act(async () => refuse('reentry_locked'));
    expect($('delete_key_error').textContent).toBe('Untouched');
    await click('delete_key_cancel');
    expect($('delete_key_overlay')).toBeNull();
    await dblclick('menu_row_delete_key');
    expect($('delete_key_error')).toBeNull();
  });

  it.each([
    [{ state: 'key_gone', code: 'detach_pending', cleanup_pending: false }, 'delete_key_done', true],
    [{ state: 'indeterminate', code: 'restart_required' }, 'delete_key_blocked', false],
  ])('a refusal %o ends on %s', async (value, screen, cleanupLine) => {
    program.state.menu_open = true;
    program.state.settings_delete_key_enabled = true;
    program.answers.delete_local_key = () => Promise.reject(value);
    await mount();
    await dblclick('menu_row_delete_key');
    await click('delete_key_confirm');
    await settle();
    expect($(screen)).not.toBeNull();
    expect($('delete_key_cleanup_pending') !== null).toBe(cleanupLine);
    if (screen === 'delete_key_blocked') {
      expect($(screen).querySelector('p').textContent).toBe('restart_required');
      expect($(screen).querySelector('button')).toBeNull();
    }
  });

  it("shows the done lines in the page's language from the start-up status and acknowledges", async () => {
    program.texts = {
      ...program.texts,
      'menu.delete_key_done': 'The key is gone',
      'menu.delete_key_done_recovery': 'No way back yet',
    };
    program.answers.delete_key_status = () => ({
      state: 'completed',
      cleanup_pending: false,
      blocks_previous_runtime: true,
    });
    let ackFails = true;
    program.answers.acknowledge_delete_key_result = () => (ackFails ? Promise.reject({ state: 'x' }) : null);
    await mount();
    const done = $('delete_key_done');
    expect(done.querySelector('h3').textContent).toBe('The key is gone');
    expect(done.querySelector('p').textContent).toBe('No way back yet');
    expect(done.textContent).not.toMatch(/[\u0400-\u04ff]/);
    expect($('delete_key_cleanup_pending')).toBeNull();
    await click('delete_key_acknowledge');
    expect($('delete_key_blocked').textContent).toContain('ack_failed');
    expect(count('delete_key_status')).toBe(1);
  });

  it('returns to the page after a successful acknowledge', async () => {
    program.answers.delete_key_status = () => ({ state: 'key_gone', cleanup_pending: true });
    program.answers.acknowledge_delete_key_result = () => null;
    await mount();
    expect($('delete_key_cleanup_pending')).not.toBeNull();
    await click('delete_key_acknowledge');
    expect($('main_screen')).not.toBeNull();
  });

  it('opens the question with its error line for a nothing-changed status', async () => {
    program.answers.delete_key_status = () => ({ state: 'nothing_changed', code: 'data_dir_busy' });
    program.texts = { ...program.texts, 'menu.delete_key_error_busy': 'Busy' };
    await mount();
    expect($('delete_key_error').textContent).toBe('Busy');
  });
});

describe('a start in memory', () => {
  // What a start whose store stayed shut reports: its start-up code as a
  // blocked status, and the problem with its cause.
  function start_in_memory(code, cause = code) {
    program.state.persistence_active = false;
    program.answers.delete_key_status = () => ({
      state: 'indeterminate',
      code,
      key_was_absent: false,
      cleanup_pending: false,
      blocks_previous_runtime: true,
    });
    program.answers.startup_problem = () => ({ code, cause });
  }

  it.each([
    ['keyring_unavailable', 'keyring_locked', 'startup.cause_keyring_locked'],
    ['keyring_unavailable', 'keyring_unavailable', 'startup.cause_keyring_unavailable'],
    ['data_dir_busy', 'data_dir_busy', 'startup.cause_data_dir_busy'],
    ['key_missing_with_data', 'key_missing_with_data', 'startup.cause_key_missing'],
    ['key_material_changed', 'key_material_changed', 'startup.cause_key_changed'],
    ['corpus_unreadable', 'corpus_unreadable', 'startup.cause_data_unreadable'],
    ['disk_full', 'disk_full', 'startup.cause_disk_full'],
    ['installation_metadata_corrupt', 'installation_metadata_corrupt', 'startup.cause_store'],
    ['lifecycle_corrupt', 'lifecycle_corrupt', 'menu.delete_key_error_indeterminate'],
    ['a_code_of_later', 'a_code_of_later', 'startup.cause_store'],
  ])('%s (%s) names its cause with %s and says what becomes of the data', async (code, cause, causeKey) => {
    start_in_memory(code, cause);
    await mount();
    expect($('startup_problem').getAttribute('role')).toBe('alertdialog');
    expect($('startup_cause').textContent).toBe(causeKey);
    expect($('startup_data').textContent).toBe('startup.data_kept');
    expect($('startup_code').textContent).toBe(code);
    expect($('delete_key_blocked')).toBeNull();
    expect($('main_screen')).toBeNull();
  });

  it.each(['en', 'ru'])('names the damaged file that kept the store shut (%s)', async (tag) => {
    start_in_memory('corpus_unreadable', 'damaged_file');
    program.answers.startup_problem = () => ({
      code: 'corpus_unreadable',
      cause: 'damaged_file',
      file: 'bridge_state.bin',
    });
    serve_language(tag);
    await mount();
    const text = t_of(tag)('startup.cause_damaged_file');
    expect(text).toContain('{file}');
    expect($('startup_cause').textContent).toBe(text.replace('{file}', 'bridge_state.bin'));
    expect($('startup_code').textContent).toBe('corpus_unreadable');
  });

  it('goes on in memory with the notice showing, and asks nothing more', async () => {
    start_in_memory('keyring_unavailable');
    await mount();
    await click('startup_continue');
    expect($('startup_problem')).toBeNull();
    expect($('delete_key_blocked')).toBeNull();
    expect($('main_screen')).not.toBeNull();
    expect($('persistence_inactive_indicator').textContent).toBe('Not saved');
    expect(count('startup_retry')).toBe(0);
    expect(count('delete_key_status')).toBe(1);
  });

  it('tries again once; a refusal leaves both ways open', async () => {
    start_in_memory('data_dir_busy');
    let refuse;
    program.answers.startup_retry = () => new Promise((_resolve, reject) => (refuse = reject));
    await mount();
    await click('startup_retry');
    expect(count('startup_retry')).toBe(1);
    expect($('startup_retrying')).not.toBeNull();
    expect($('startup_retry').disabled).toBe(true);
    expect($('startup_continue').disabled).toBe(true);
    await act(async () => refuse('unavailable'));
    expect($('startup_retrying')).toBeNull();
    expect($('startup_retry').disabled).toBe(false);
    expect($('startup_problem')).not.toBeNull();
  });

  it.each([
    ['answers null', () => null],
    ['fails', () => Promise.reject('reentry_locked')],
  ])("a blocked status stays the deletion's own when the start-up problem %s", async (_name, problem) => {
    program.answers.delete_key_status = () => ({
      state: 'indeterminate',
      code: 'verification_unavailable',
      blocks_previous_runtime: true,
    });
    program.answers.startup_problem = problem;
    await mount();
    expect($('delete_key_blocked').textContent).toContain('verification_unavailable');
    expect($('startup_problem')).toBeNull();
  });
});

describe('lock screen clicks', () => {
  it('sends the clicks to the program and opens on the answer', async () => {
    program.gate = { locked: true };
    const answers = [true, true, false];
    program.answers.reentry_click = () => ({ locked: answers.shift() });
    await mount();
    const press = async (id) => {
      const el = $(id);
      await act(async () => {
        el.dispatchEvent(new MouseEvent('mousedown', { bubbles: true, button: 0, clientX: 5, clientY: 5 }));
        el.dispatchEvent(new MouseEvent('click', { bubbles: true, button: 0, clientX: 5, clientY: 5 }));
      });
    };
    await press('reentry_header');
    await press('reentry_slot_5');
    expect($('reentry_screen')).not.toBeNull();
    await press('reentry_list');
    expect(program.calls.filter((c) => c.cmd === 'reentry_click').map((c) => c.args)).toEqual([
      { slot: null },
      { slot: 5 },
      { slot: null },
    ]);
    await settle();
    expect($('main_screen')).not.toBeNull();
  });
});

describe('screen-protection notice', () => {
  const NOTICE = 'desktop.screen_protection_unavailable';
  const unavailable = { active: false, platform_hint: 'desktop-linux-unavailable' };
  const asked = () => program.calls.filter((c) => c.cmd === 'screen_protection_state').length;

  beforeEach(() => {
    reset_page_flags_for_tests();
    program.texts = { [NOTICE]: 'No screen protection here', 'common.understood': 'Understood' };
    program.answers.screen_protection_state = unavailable;
    vi.spyOn(window, 'alert').mockImplementation(() => {});
  });

  it('says it inside the page in the current language, without a browser dialog, until put away', async () => {
    await mount();
    expect($('screen_protection_notice_text').textContent).toBe('No screen protection here');
    expect($('screen_protection_notice_close').textContent).toBe('Understood');
    expect($('main_screen')).not.toBeNull();
    expect(window.alert).not.toHaveBeenCalled();
    await click('screen_protection_notice_close');
    expect($('screen_protection_notice')).toBeNull();
    expect(asked()).toBe(1);
  });

  it('comes once per page load: not again for a new mount or new translations', async () => {
    await mount();
    await click('screen_protection_notice_close');
    await unmount();
    program.texts = { ...program.texts, [NOTICE]: 'Another language' };
    await mount();
    expect($('screen_protection_notice')).toBeNull();
    expect(asked()).toBe(1);
  });

  it('waits for its text, and shows nothing where protection works or the question fails', async () => {
    program.texts = {};
    await mount();
    expect(asked()).toBe(0);
    await unmount();
    for (const answer of [
      { active: true, platform_hint: 'desktop-linux-unavailable' },
      () => Promise.reject('refused'),
    ]) {
      program.texts = { [NOTICE]: 'No screen protection here' };
      program.answers.screen_protection_state = answer;
      await mount();
      expect($('screen_protection_notice')).toBeNull();
      await unmount();
    }
    // A failed question is asked again with the next load of the texts.
    program.answers.screen_protection_state = unavailable;
    await mount();
    expect($('screen_protection_notice')).not.toBeNull();
    expect(window.alert).not.toHaveBeenCalled();
  });
});
