import { describe, expect, it, vi } from 'vitest';
import { act } from 'react';
import baseState from '../fixtures/app_state.json';
import { $, click, program, render, type, use_dom } from './dom.jsx';

vi.mock('../../src/ipc.js', () => import('./ipc_mock.js'));

const { OverlayHost } = await import('../../src/views/overlays.jsx');
const { draw_avatar_square, encode_avatar, next_zoom, AVATAR_MAX_BYTES } = await import('../../src/views/profile.jsx');
const wiring = await import('../../src/wiring.js');

use_dom();

// The shell's drag events at a point of the window.
async function drag(kind, paths, position) {
  await act(async () => {
    await program.handlers[`talvir://drag-${kind}`]({ payload: { paths, position } });
  });
}

function hostProps(dispatch, changes, participants = []) {
  const view = { ...structuredClone(baseState), ...changes };
  return {
    ...wiring.overlay_inputs(view, participants),
    ...wiring.overlay_callbacks(view, dispatch, async () => null),
  };
}
const self = [{ slotIndex: 1, displayName: 'Ann', isSelf: true }];

describe('ProfileEditor', () => {
  it('starts from the own name and sends the text as typed, blank as null', async () => {
    const dispatch = vi.fn();
    await render(
      <OverlayHost type="SelfProfileEdit" {...hostProps(dispatch, { active_list: 'Groups', active_index: 0 }, self)} />,
    );
    expect($('self_profile_nickname_input').value).toBe('Ann');
    await type('self_profile_nickname_input', ' Bo ');
    await click('self_profile_nickname_save');
    await type('self_profile_nickname_input', '   ');
    await click('self_profile_nickname_save');
    expect(dispatch.mock.calls.map((c) => c[0])).toEqual([
      { type: 'SetOwnNickname', value: { list: 'Groups', index: 0, nickname: ' Bo ' } },
      { type: 'SetOwnNickname', value: { list: 'Groups', index: 0, nickname: null } },
    ]);
  });

  it('shows the refusal and sends nothing without an active entity', async () => {
    const dispatch = vi.fn();
    await render(<OverlayHost type="SelfProfileEdit" {...hostProps(dispatch, { last_error: 'InvalidNickname' })} />);
    expect($('self_profile_nickname_error').textContent).toBe('profile.nickname_invalid');
    await click('self_profile_nickname_save');
    expect(dispatch).not.toHaveBeenCalled();
  });
});

describe('AvatarEditor', () => {
  it('keeps the zoom within 1 to 4', () => {
    expect(next_zoom(1, 100)).toBe(1);
    expect(next_zoom(1, -500)).toBe(2);
    expect(next_zoom(3.9, -1000)).toBe(4);
  });

  it('draws the picture covering the square, offset in preview pixels, on white', () => {
    const ops = [];
    const ctx = {
      fillRect: (...a) => ops.push(['fill', ...a]),
      drawImage: (_i, ...a) => ops.push(['draw', ...a]),
      set fillStyle(v) {
        ops.push(['style', v]);
      },
    };
    draw_avatar_square(ctx, 256, { image: {}, width: 400, height: 200 }, 1, { x: 10, y: 0 });
    // Cover scale 1 at 200 px, so 1.28 at 256: 512 x 256, centred, 12.8 px to the right.
    expect(ops).toEqual([
      ['style', '#fff'],
      ['fill', 0, 0, 256, 256],
      ['draw', -128 + 12.8, 0, 512, 256],
    ]);
  });

  it('encodes at the first quality that fits, or gives nothing', async () => {
    const blob = (size) => ({ size, arrayBuffer: async () => new ArrayBuffer(size) });
    const tried = [];
    const bytes = await encode_avatar({}, async (_c, q) => {
      tried.push(q);
      return q === 0.82 ? null : blob(q > 0.6 ? AVATAR_MAX_BYTES + 1 : 100);
    });
    expect(tried).toEqual([0.82, 0.7, 0.55]);
    expect(bytes.length).toBe(100);
    expect(await encode_avatar({}, async () => blob(AVATAR_MAX_BYTES + 1))).toBeNull();
  });

  it('a cancelled file dialog leaves the editor without a picture; save sends nothing', async () => {
    const dispatch = vi.fn();
    await render(<OverlayHost type="SelfAvatarEdit" {...hostProps(dispatch, {})} />);
    await click('avatar_pick_button');
    expect(program.calls.some((c) => c.cmd === 'pick_image_file')).toBe(true);
    expect($('avatar_save_button').className).toContain('disabled');
    await click('avatar_save_button');
    expect(dispatch).not.toHaveBeenCalled();
  });

  it('takes one dropped picture on the preview; other drops show a refusal for 5 s', async () => {
    vi.useFakeTimers();
    try {
      URL.createObjectURL = vi.fn(() => 'blob:avatar');
      URL.revokeObjectURL = vi.fn();
      const answers = { '/home/u/notes.txt': new Uint8Array(0), '/home/u/me.jpg': new Uint8Array([255, 216, 255]) };
      program.answers.read_avatar_file = ({ path }) => answers[path];
      await render(<OverlayHost type="SelfAvatarEdit" {...hostProps(vi.fn(), {})} />);
      $('avatar_preview').getBoundingClientRect = () => ({ left: 100, top: 100, width: 200, height: 200 });
      const inside = { x: 150, y: 150 };
      await drag('enter', [], inside);
      expect($('avatar_preview').style.border).toContain('3px');
      await drag('over', [], { x: 50, y: 50 });
      expect($('avatar_preview').style.border).not.toContain('3px');
      // Outside the preview nothing is read.
      await drag('drop', ['/home/u/me.jpg'], { x: 50, y: 50 });
      expect(program.calls.some((c) => c.cmd === 'read_avatar_file')).toBe(false);
      await drag('drop', ['/home/u/a.jpg', '/home/u/me.jpg'], inside);
      expect($('avatar_drop_refusal').textContent).toBe('avatar.drop_single_only');
      await act(async () => vi.advanceTimersByTimeAsync(5000));
      expect($('avatar_drop_refusal')).toBeNull();
      await drag('drop', ['/home/u/notes.txt'], inside);
      expect($('avatar_drop_refusal').textContent).toBe('avatar.drop_not_an_image');
      await drag('drop', ['/home/u/me.jpg'], inside);
      expect($('avatar_drop_refusal')).toBeNull();
      expect(URL.createObjectURL).toHaveBeenCalledTimes(1);
      const blob = URL.createObjectURL.mock.calls[0][0];
      expect(blob.size).toBe(3);
    } finally {
      vi.useRealTimers();
    }
  });
});
