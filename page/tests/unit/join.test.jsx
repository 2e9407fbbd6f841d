import { beforeEach, describe, expect, it, vi } from 'vitest';
import { act } from 'react';
import {
  $,
  click,
  count,
  host,
  mount,
  program,
  rerender as rerender_element,
  settle,
  type,
  unmount,
  use_dom,
} from './dom.jsx';

vi.mock('../../src/ipc.js', () => import('./ipc_mock.js'));

const { JoinScreen, join_error_key } = await import('../../src/views/join.jsx');

use_dom();

const screen = (props) => <JoinScreen mode="group" joining={false} lastError={null} {...props} />;
async function render(props) {
  await mount(screen(props));
  await settle();
}
async function rerender(props) {
  await rerender_element(screen(props));
  await settle();
}
// Files dropped by the shell inside the drop zone.
async function drop(paths) {
  $('join_drop_zone').getBoundingClientRect = () => ({ left: 0, top: 100, width: 400, height: 300 });
  await act(async () => {
    // Not awaited: a decode may be held back by the test.
    program.handlers['talvir://drag-drop']({ payload: { paths, position: { x: 50, y: 150 } } });
  });
}

beforeEach(() => {
  URL.createObjectURL = vi.fn(() => 'blob:preview');
  URL.revokeObjectURL = vi.fn();
});

describe('JoinScreen', () => {
  it('maps error codes, unknown ones to the internal text', () => {
    expect(join_error_key('InviteNotFound')).toBe('join.error.not_found');
    expect(join_error_key('InvalidNickname')).toBe('profile.nickname_invalid');
    expect(join_error_key('StorageUnavailable')).toBe('join.error.internal');
  });

  it('scans: ignores a lower-case or long code, takes a valid one and stops the camera', async () => {
    const onSubmitCode = vi.fn();
    program.answers.nickname_valid = ({ candidate }) => candidate.trim() === 'Ann';
    await render({ onSubmitCode });
    await click('qr_scanner_window');
    expect(count('camera_start')).toBe(1);
    expect($('qr_scanner_active')).not.toBeNull();
    // A second press while active does nothing.
    await click('qr_scanner_window');
    expect(count('camera_start')).toBe(1);
    const [frames, events] = program.channels;
    await act(async () => frames.onmessage([255, 216, 255]));
    expect($('qr_scanner_video').getAttribute('src')).toBe('blob:preview');
    await act(async () => events.onmessage({ text: 'k7m3qx9p', state: null }));
    await act(async () => events.onmessage({ text: 'K7M3QX9PA', state: null }));
    expect(count('camera_stop')).toBe(0);
    await act(async () => events.onmessage({ text: 'K7M3QX9P', state: null }));
    expect(count('camera_stop')).toBe(1);
    expect($('qr_scanner_hint').textContent).toBe('join.tap_to_scan');
    // Complete code, empty nickname: marked and not submittable.
    expect($('join_nickname_input').dataset.invalid).toBe('true');
    expect($('join_submit_button').disabled).toBe(true);
    await type('join_nickname_input', '   ');
    expect(count('nickname_valid')).toBe(0);
    await type('join_nickname_input', ' Ann ');
    expect($('join_nickname_input').dataset.invalid).toBe('false');
    await click('join_submit_button');
    expect(onSubmitCode).toHaveBeenCalledWith('K7M3QX9P', ' Ann ');
  });

  it('shows camera failures, restarts after busy, and stops when joining starts or the screen goes', async () => {
    program.answers.camera_start = () => Promise.reject('no');
    await render({});
    await click('qr_scanner_window');
    expect($('qr_scanner_hint').textContent).toBe('join.scan_unsupported');
    program.answers.camera_start = null;
    await click('qr_scanner_window');
    const events = program.channels[3];
    await act(async () => events.onmessage({ text: null, state: 'busy' }));
    expect($('qr_scanner_hint').textContent).toBe('join.camera_busy');
    await click('qr_scanner_window');
    expect(count('camera_start')).toBe(3);
    await rerender({ joining: true });
    expect($('qr_scanner_hint').textContent).toBe('join.tap_to_scan');
    expect($('join_waiting')).not.toBeNull();
    const stops = count('camera_stop');
    await unmount();
    expect(count('camera_stop')).toBe(stops + 1);
  });

  it('only the last nickname answer counts; errors show when not joining', async () => {
    const pending = [];
    program.answers.nickname_valid = () => new Promise((resolve) => pending.push(resolve));
    await render({ lastError: 'StorageUnavailable', mode: 'channel' });
    expect($('join_error').textContent).toBe('join.error.internal');
    expect($('join_screen_title').textContent).toBe('join.title_channel');
    await type('join_nickname_input', 'A');
    await type('join_nickname_input', 'Ab');
    await act(async () => pending[1](false));
    await act(async () => pending[0](true));
    expect(count('nickname_valid')).toBe(2);
    // With seven symbols the field is not marked.
    expect($('join_nickname_input').dataset.invalid).toBe('false');
  });

  it('after an answer that ends a code offers one way on, and sends that code again only from it', async () => {
    const onSubmitCode = vi.fn();
    program.answers.nickname_valid = () => true;
    program.answers.decode_invite_image = () => 'K7M3QX9P';
    // An error from before this screen: nothing was sent from here to try again.
    await render({ onSubmitCode, lastError: 'InviteNotConfirmed' });
    expect($('join_error').textContent).toBe('join.error.not_confirmed');
    expect($('join_retry_button')).toBeNull();
    await drop(['/a.png']);
    await type('join_nickname_input', 'Bea');
    await click('join_submit_button');
    expect(onSubmitCode).toHaveBeenLastCalledWith('K7M3QX9P', 'Bea');
    await rerender({ onSubmitCode, joining: true, lastError: null });
    expect($('join_retry_button')).toBeNull();
    const cases = [
      // [answer, text shown, offer to try again, join button live]
      ['InviteNotConfirmed', 'join.error.not_confirmed_yet', true, false],
      ['InviteNotFound', 'join.error.not_found', false, false],
      ['InvalidInviteCode', 'join.error.invalid_code', false, false],
      ['NetworkUnavailable', 'join.error.network', false, true],
      ['Internal', 'join.error.internal', false, true],
    ];
    for (const [answer, text, retry, live] of cases) {
      await rerender({ onSubmitCode, joining: false, lastError: answer });
      expect($('join_error').textContent, answer).toBe(text);
      expect(Boolean($('join_retry_button')), answer).toBe(retry);
      expect($('join_submit_button').disabled, answer).toBe(!live);
      const sent = onSubmitCode.mock.calls.length;
      await click('join_submit_button');
      expect(onSubmitCode.mock.calls.length, answer).toBe(sent + (live ? 1 : 0));
    }
    await rerender({ onSubmitCode, joining: false, lastError: 'InviteNotConfirmed' });
    await click('join_retry_button');
    expect(onSubmitCode).toHaveBeenLastCalledWith('K7M3QX9P', 'Bea');
    // Another code in the boxes is the way of a new code: the join button
    // sends it, and the offer for the old code goes.
    program.answers.decode_invite_image = () => 'ZX3W9HJB';
    await drop(['/b.png']);
    expect($('join_retry_button')).toBeNull();
    expect($('join_error').textContent).toBe('join.error.not_confirmed');
    await click('join_submit_button');
    expect(onSubmitCode).toHaveBeenLastCalledWith('ZX3W9HJB', 'Bea');
  });

  it('drops: two files show the notice without decoding; a later drop wins; the camera stops first', async () => {
    await render({});
    await drop(['/a.png', '/b.png']);
    expect($('join_drop_notice').textContent).toBe('join.drop_no_invite');
    expect(count('decode_invite_image')).toBe(0);
    await click('qr_scanner_window');
    const decodes = [];
    program.answers.decode_invite_image = () => new Promise((resolve) => decodes.push(resolve));
    const stopsBefore = count('camera_stop');
    await drop(['/first.png']);
    expect(count('camera_stop')).toBe(stopsBefore + 1);
    expect($('qr_scanner_active')).toBeNull();
    expect($('join_drop_notice')).toBeNull();
    await drop(['/second.png']);
    await act(async () => decodes[1]('K7M3QX9P'));
    await act(async () => decodes[0]('ZZZZZZZZ'));
    expect(program.calls.filter((c) => c.cmd === 'decode_invite_image').map((c) => c.args.path)).toEqual([
      '/first.png',
      '/second.png',
    ]);
    expect([...host.querySelectorAll('[data-testid^="invite_code_box_"]')].map((b) => b.textContent).join('')).toBe(
      'K7M3QX9P',
    );
    expect($('join_drop_notice')).toBeNull();
    // A picture without a code, then a drop while joining, which does nothing.
    program.answers.decode_invite_image = 'not a code';
    await drop(['/third.png']);
    expect($('join_drop_notice')).not.toBeNull();
    await rerender({ joining: true });
    await drop(['/fourth.png']);
    expect(count('decode_invite_image')).toBe(3);
  });
});
