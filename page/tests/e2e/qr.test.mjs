// The invitation QR as a camera sees it: the overlay's picture alone, read
// by a real QR reader, must give the code shown beside it.
import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { FakeCore, base_state, participant } from './fake_core.mjs';
import { resultsDir, until, use_page_env } from './harness.mjs';

const env = use_page_env();

// The symbol the program draws: level H, 8-bit mode, no margin of its own.
function qr_matrix(text) {
  const rows = execFileSync('qrencode', ['-t', 'ASCII', '-m', '0', '-l', 'H', '-8', '-o', '-', text], {
    encoding: 'utf8',
  })
    .split('\n')
    .filter((line) => line.length > 0);
  const size = rows.length;
  const dark = [];
  for (const row of rows) {
    assert.equal(row.length, size * 2, 'qrencode writes two characters a module');
    for (let c = 0; c < size; c += 1) dark.push(row[c * 2] === '#');
  }
  return { size, dark };
}

function read_qr(png) {
  try {
    return execFileSync('zbarimg', ['--raw', '-q', png], { encoding: 'utf8' }).trim();
  } catch {
    return null;
  }
}

describe('invitation QR', () => {
  it('decodes from the overlay picture alone to the code shown', async () => {
    const code = 'K7M3QX9P';
    const core = new FakeCore({
      state: { ...base_state(), screen: 'GroupFeedOwner', active_list: 'Groups', active_index: 0 },
    });
    core.participants = [
      participant(1, { display_name: 'Anna', is_self: true }),
      participant(5, { is_occupied: false }),
    ];
    core.qr = qr_matrix(code);
    const { page, errors } = await env.open(core);
    await page.getByTestId('group_feed_owner_screen').waitFor();
    await page.getByTestId('slot_empty_5').click();
    await page.getByTestId('invite_overlay').waitFor();
    await until(async () => (await page.locator('[data-testid="invite_qr_image"] rect').count()) > 0);
    assert.equal(await page.getByTestId('invite_text_code').textContent(), code);

    // Four light modules on every side between the symbol and the border.
    const gaps = await page.getByTestId('invite_qr_image').evaluate((svg, n) => {
      const box = svg.getBoundingClientRect();
      const rects = [...svg.querySelectorAll('rect')].map((r) => r.getBoundingClientRect());
      const module = (box.width - 2) / (n + 8);
      const left = Math.min(...rects.map((r) => r.left)) - box.left - 1;
      const top = Math.min(...rects.map((r) => r.top)) - box.top - 1;
      const right = box.right - 1 - Math.max(...rects.map((r) => r.right));
      const bottom = box.bottom - 1 - Math.max(...rects.map((r) => r.bottom));
      return [left, top, right, bottom].map((g) => Math.round((g / module) * 10) / 10);
    }, core.qr.size);
    assert.deepEqual(gaps, [4, 4, 4, 4]);

    mkdirSync(resultsDir, { recursive: true });
    const shot = join(resultsDir, 'invite_qr_only.png');
    await page.getByTestId('invite_qr_image').screenshot({ path: shot });
    assert.equal(read_qr(shot), code);
    assert.deepEqual(errors, []);
    await page.close();
  });
});
