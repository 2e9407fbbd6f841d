import { describe, expect, it, vi } from 'vitest';
import { label_with_count } from '../../src/views/menu_settings.jsx';
import { format_countdown } from '../../src/views/invite.jsx';
import { check_invite_code, normalize_invite_code } from '../../src/views/invite_code_boxes.jsx';
import {
  ack_failure_code,
  delete_key_error_key,
  stage_of_failure,
  stage_of_status,
} from '../../src/views/delete_key.jsx';
import {
  accept_number_edit,
  form_complete,
  form_of_config,
  reentry_error_key,
  save_arguments,
  with_count,
} from '../../src/views/reentry.jsx';
import { group_feed_member_callbacks, group_feed_owner_callbacks, settings_callbacks } from '../../src/wiring.js';

describe('label_with_count', () => {
  it.each([
    [1, 'Groups'],
    [2, 'Groups (2)'],
    [12, 'Groups (12)'],
  ])('%i', (n, text) => {
    expect(label_with_count('Groups', n)).toBe(text);
  });
});

describe('format_countdown', () => {
  it.each([
    [600, '10:00'],
    [59, '00:59'],
    [75, '01:15'],
    [6000, '100:00'],
    [0, '00:00'],
  ])('%i s', (s, text) => {
    expect(format_countdown(s)).toBe(text);
  });
});

describe('invitation codes', () => {
  it.each([
    ['ab0o-12', 'AB12'],
    ['abcd-efg', 'ABCDEFG'],
    ['123456789ABCDEFGH', '12345678'],
    ['', ''],
  ])('normalizes %s', (raw, code) => {
    expect(normalize_invite_code(raw)).toBe(code);
  });

  it.each([
    ['ABCDEFGH', 'ABCDEFGH'],
    ['abcdefgh', null],
    ['ABCDEFG0', null],
    ['ABCDEFGO', null],
    ['ABCDEFG', null],
    ['ABCDEFGHJ', null],
  ])('checks %s', (text, result) => {
    expect(check_invite_code(text)).toBe(result);
  });
});

describe('key deletion outcomes', () => {
  it.each([
    [
      'key gone with blocking flag',
      { state: 'key_gone', blocks_previous_runtime: true, cleanup_pending: true },
      { stage: 'done', cleanup: true },
    ],
    ['completed', { state: 'completed', cleanup_pending: false }, { stage: 'done', cleanup: false }],
    ['indeterminate', { state: 'indeterminate', code: 'x' }, { stage: 'blocked', code: 'x' }],
    [
      'blocks previous runtime',
      { state: 'nothing_changed', code: 'y', blocks_previous_runtime: true },
      { stage: 'blocked', code: 'y' },
    ],
    [
      'nothing changed',
      { state: 'nothing_changed', code: 'key_still_present' },
      { stage: 'confirm', code: 'key_still_present' },
    ],
    ['other state', { state: 'whatever' }, null],
    ['null', null, null],
  ])('start-up status: %s', (_name, status, outcome) => {
    expect(stage_of_status(status)).toEqual(outcome);
  });

  it.each([
    ['plain text', 'reentry_locked', { stage: 'confirm', code: 'reentry_locked' }],
    [
      'key gone',
      { state: 'key_gone', code: 'detach_pending', cleanup_pending: false },
      { stage: 'done', cleanup: true },
    ],
    [
      'indeterminate',
      { state: 'indeterminate', code: 'restart_required' },
      { stage: 'blocked', code: 'restart_required' },
    ],
    ['empty object', {}, { stage: 'confirm', code: 'nothing_changed' }],
    ['null', null, { stage: 'confirm', code: 'nothing_changed' }],
  ])('refused deletion: %s', (_name, value, outcome) => {
    expect(stage_of_failure(value)).toEqual(outcome);
  });

  it('maps error codes to their lines, unknown ones to nothing-changed', () => {
    expect(delete_key_error_key('data_dir_busy')).toBe('menu.delete_key_error_busy');
    expect(delete_key_error_key('already_running')).toBe('menu.delete_key_error_running');
    expect(delete_key_error_key('verification_unavailable')).toBe('menu.delete_key_error_indeterminate');
    expect(delete_key_error_key('reentry_locked')).toBe('menu.delete_key_error_nothing_changed');
    expect(delete_key_error_key('toString')).toBe('menu.delete_key_error_nothing_changed');
  });

  it('takes the acknowledge failure code from text, field, or not at all', () => {
    expect(ack_failure_code('busy')).toBe('busy');
    expect(ack_failure_code({ code: 'store_refused' })).toBe('store_refused');
    expect(ack_failure_code({ state: 'x' })).toBe('ack_failed');
    expect(ack_failure_code(null)).toBe('ack_failed');
  });
});

describe('re-entry form', () => {
  const stored = { enabled: true, configured: true, start_clicks: 2, numbers: [7, 42, 100], end_clicks: 1 };

  it('turns a stored scenario into a form, or none', () => {
    expect(form_of_config(stored)).toEqual({ start: 'double', count: 3, numbers: ['7', '42', '100'], end: 'single' });
    expect(form_of_config({ ...stored, start_clicks: 4 })).toBeNull();
    expect(form_of_config({ ...stored, end_clicks: 0 })).toBeNull();
    expect(form_of_config({ ...stored, configured: false })).toBeNull();
    expect(form_of_config(null)).toBeNull();
  });

  it('keeps entries when the count rises and drops them for good when it falls', () => {
    let form = form_of_config(stored);
    form = with_count(form, 5);
    expect(form.numbers).toEqual(['7', '42', '100', '', '']);
    form = with_count(form, 2);
    expect(form.numbers).toEqual(['7', '42']);
    form = with_count(form, 3);
    expect(form.numbers).toEqual(['7', '42', '']);
  });

  it.each([
    ['', true],
    ['100', true],
    ['0', true],
    ['00', true],
    ['101', false],
    ['1000', false],
    ['a', false],
    ['-1', false],
    [' 5', false],
  ])('edit %j accepted: %s', (text, ok) => {
    expect(accept_number_edit(text)).toBe(ok);
  });

  it('is complete only with every part set and every number in 1..100', () => {
    const form = form_of_config(stored);
    expect(form_complete(form)).toBe(true);
    expect(form_complete({ ...form, numbers: ['7', '0', '100'] })).toBe(false);
    expect(form_complete({ ...form, numbers: ['7', '42', ''] })).toBe(false);
    expect(form_complete({ ...form, end: null })).toBe(false);
    expect(form_complete({ ...form, count: 4 })).toBe(false);
    expect(save_arguments(form)).toEqual({ startClicks: 2, numbers: [7, 42, 100], endClicks: 1 });
  });

  it('names the error line after the failure', () => {
    expect(reentry_error_key('unavailable')).toBe('settings.reentry.error_save_unavailable');
    expect(reentry_error_key('write_failed')).toBe('settings.reentry.error_save_failed');
    expect(reentry_error_key({})).toBe('settings.reentry.error_save_failed');
  });
});

describe('feed and settings wiring', () => {
  it('sends the owner note for slot 1 and the member note for the own slot', () => {
    const dispatch = vi.fn();
    group_feed_owner_callbacks(dispatch).onTapNote(4);
    group_feed_member_callbacks(dispatch).onTapNote(4);
    expect(dispatch.mock.calls.map((c) => c[0])).toEqual([
      { type: 'TapNote', value: { slot_index: 1 } },
      { type: 'TapNote', value: { slot_index: 4 } },
    ]);
  });

  it('sends the slot actions with their values', () => {
    const dispatch = vi.fn();
    const cb = group_feed_owner_callbacks(dispatch);
    cb.onOpenSelfProfile(1);
    cb.onTapSelfAvatar(1);
    cb.onTapParticipant(3);
    cb.onLongTapParticipant(3);
    cb.onTogglePriority(2);
    cb.onTapEmptySlot(5);
    cb.onOpenSettings();
    cb.onTapPriorityAll();
    cb.onTapPriorityCount();
    expect(dispatch.mock.calls.map((c) => c[0])).toEqual([
      { type: 'LongTapSelfSlot', value: { slot_index: 1, zone: 'Name' } },
      { type: 'LongTapSelfSlot', value: { slot_index: 1, zone: 'Avatar' } },
      { type: 'TapParticipant', value: { slot_index: 3 } },
      { type: 'LongTapParticipant', value: { slot_index: 3 } },
      { type: 'TogglePriorityRecipient', value: { slot_index: 2 } },
      { type: 'GenerateGroupInvite' },
      { type: 'OpenGroupSettings' },
      { type: 'TapPriorityAll' },
      { type: 'TapPriorityCount' },
    ]);
  });

  it('sends the settings actions without values', () => {
    const dispatch = vi.fn();
    const cb = settings_callbacks(dispatch);
    cb.onBack();
    cb.onAboutClick();
    cb.onToggleDeleteKey();
    cb.onToggleScreenProtection();
    expect(dispatch.mock.calls.map((c) => c[0])).toEqual([
      { type: 'NavigateBack' },
      { type: 'OpenAbout' },
      { type: 'ToggleDeleteKeyEnabled' },
      { type: 'ToggleScreenProtectionDisabled' },
    ]);
  });
});
