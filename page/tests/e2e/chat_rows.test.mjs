// A long dialog in a real engine: only the rows near the viewport are drawn,
// and the list still behaves as one with every bubble in it.
import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { FakeCore, base_state } from './fake_core.mjs';
import { emit, until, use_page_env } from './harness.mjs';

const env = use_page_env();

const ADDRESS = { group_id: 'g1', peer_lo: '1', peer_hi: '3' };
const COUNT = 2000;
// Bubbles of one to eleven lines, so that the rows' heights differ.
const message = (i) => ({
  from_self: i % 3 === 0,
  text: Array.from({ length: 1 + (i % 11) }, (_, k) => `message ${i} line ${k + 1}`).join('\n'),
  delivery: 'Sent',
  is_priority: false,
  acknowledged: false,
  attachments: [],
  sent_at_unix: 0,
  is_read: true,
});

async function open_long_chat() {
  const core = new FakeCore({
    state: { ...base_state(), consent_given: true, screen: 'Chat', dialog_peer_slot: 3, dialog_peer_name: 'Mira' },
  });
  core.dialog = { address: ADDRESS, revision: 1, messages: Array.from({ length: COUNT }, (_, i) => message(i)) };
  const opened = await env.open(core);
  await opened.page.getByTestId(`chat_bubble_${COUNT - 1}`).waitFor();
  // The move to the end is repeated at the next frame.
  await frames(opened.page);
  return { core, ...opened };
}

// The drawn bubbles with their places, and where the list stands.
function layout(page) {
  return page.evaluate(() => {
    const list = document.querySelector('[data-testid=chat_messages]');
    const box = list.getBoundingClientRect();
    const bubbles = [...list.querySelectorAll('[data-testid^=chat_bubble_]')].map((b) => {
      const r = b.getBoundingClientRect();
      return {
        index: Number(b.dataset.testid.slice('chat_bubble_'.length)),
        top: r.top,
        bottom: r.bottom,
        selected: b.dataset.selected,
      };
    });
    const visible = bubbles.filter((b) => b.bottom > box.top && b.top < box.bottom);
    return {
      bubbles,
      visible,
      listTop: box.top,
      listBottom: box.bottom,
      scrollTop: list.scrollTop,
      fromEnd: list.scrollHeight - list.scrollTop - list.clientHeight,
    };
  });
}

// Two frames: whatever a scroll or a change set going has been laid out.
const frames = (page) => page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));

function assert_in_order(l) {
  const indexes = l.bubbles.map((b) => b.index);
  assert.ok(indexes.length > 0);
  assert.deepEqual(
    indexes,
    indexes.map((_, k) => indexes[0] + k),
    'consecutive indexes in list order',
  );
  for (let k = 1; k < l.bubbles.length; k += 1)
    assert.ok(l.bubbles[k].top >= l.bubbles[k - 1].bottom, `bubble ${l.bubbles[k].index} below the one before`);
}

async function scroll_to(page, y) {
  await page.evaluate((top) => {
    document.querySelector('[data-testid=chat_messages]').scrollTop = top;
  }, y);
  await frames(page);
}

describe('the windowed chat list', () => {
  it('opens at the end with one read, drawing only the rows near the viewport, in order', async () => {
    const { core, page, errors } = await open_long_chat();
    await frames(page);
    const l = await layout(page);
    assert.ok(l.bubbles.length < 200, `${l.bubbles.length} of ${COUNT} bubbles drawn`);
    assert_in_order(l);
    assert.ok(Math.abs(l.fromEnd) <= 1, `the list stands at its end (${l.fromEnd} px from it)`);
    const last = l.bubbles.at(-1);
    assert.equal(last.index, COUNT - 1);
    assert.ok(last.bottom <= l.listBottom && last.bottom > l.listTop, 'the last bubble is in view');
    assert.ok(l.visible[0].top <= l.listTop, 'the viewport is filled from its top');
    assert.equal(core.calls.filter((c) => c.cmd === 'open_dialog_snapshot').length, 1);

    // Scrolled to the top, the first bubbles are drawn there.
    await scroll_to(page, 0);
    const top = await layout(page);
    assert_in_order(top);
    assert.equal(top.bubbles[0].index, 0);
    assert.ok(top.bubbles.length < 200);
    assert.deepEqual(errors, []);
    await page.close();
  });

  it('keeps what the reader sees in place while rows are measured, and follows new messages only near the end', async () => {
    const { core, page, errors } = await open_long_chat();
    // Step up through the dialog a screen at a time: the bubble at the
    // viewport's top stays where the step put it once its neighbours are drawn.
    let l = await layout(page);
    for (let step = 0; step < 12; step += 1) {
      const target = l.scrollTop - 500;
      await page.evaluate((top) => {
        document.querySelector('[data-testid=chat_messages]').scrollTop = top;
      }, target);
      const before = await page.evaluate(() => {
        const list = document.querySelector('[data-testid=chat_messages]');
        const box = list.getBoundingClientRect();
        const first = [...list.querySelectorAll('[data-testid^=chat_bubble_]')].find(
          (b) => b.getBoundingClientRect().bottom > box.top,
        );
        return first ? { id: first.dataset.testid, top: first.getBoundingClientRect().top } : null;
      });
      await frames(page);
      l = await layout(page);
      assert_in_order(l);
      assert.ok(l.visible.length > 0, 'bubbles in view after the step');
      if (before) {
        const again = l.bubbles.find((b) => `chat_bubble_${b.index}` === before.id);
        assert.ok(again, `${before.id} still drawn`);
        assert.ok(Math.abs(again.top - before.top) <= 1, `${before.id} stayed at ${before.top} (now ${again.top})`);
      }
    }

    // 150 px above the end a new message leaves the position alone.
    await scroll_to(page, 1e9);
    l = await layout(page);
    await scroll_to(page, l.scrollTop + l.fromEnd - 150);
    const above = await layout(page);
    assert.ok(Math.abs(above.fromEnd - 150) <= 1, `150 px above the end (${above.fromEnd})`);
    await emit(page, 'dialog_changed', core.bump_dialog([...core.dialog.messages, message(COUNT)]));
    await page.getByTestId(`chat_bubble_${COUNT}`).waitFor({ state: 'attached' });
    await frames(page);
    l = await layout(page);
    // The same bubble at the same place (the spacers may have grown above it).
    assert.equal(l.visible[0].index, above.visible[0].index);
    assert.ok(Math.abs(l.visible[0].top - above.visible[0].top) <= 1, `${above.visible[0].top} -> ${l.visible[0].top}`);
    assert.ok(Math.abs(l.fromEnd - 150) > 1, 'the new message came below');

    // 50 px above it the list moves to its end and shows the new one.
    await scroll_to(page, l.scrollTop + l.fromEnd - 50);
    await emit(page, 'dialog_changed', core.bump_dialog([...core.dialog.messages, message(COUNT + 1)]));
    await page.getByTestId(`chat_bubble_${COUNT + 1}`).waitFor();
    assert.ok(
      await until(async () => {
        await frames(page);
        return Math.abs((await layout(page)).fromEnd) <= 1;
      }),
      'the list follows to its end',
    );
    l = await layout(page);
    assert.equal(l.bubbles.at(-1).index, COUNT + 1);
    assert.ok(l.bubbles.at(-1).bottom <= l.listBottom);
    assert.deepEqual(errors, []);
    await page.close();
  });

  it('keeps a selection by index while its bubble is scrolled out of the drawn rows and back', async () => {
    const { core, page, errors } = await open_long_chat();
    const index = COUNT - 2;
    await page.getByTestId(`chat_bubble_${index}`).click();
    await until(() => core.actions.some((a) => a.type === 'ToggleChatMessageSelected'));
    assert.deepEqual(core.actions.find((a) => a.type === 'ToggleChatMessageSelected').value, { index });
    await page.getByTestId('chat_selection_bar').waitFor();
    await until(async () => (await page.getByTestId(`chat_bubble_${index}`).getAttribute('data-selected')) === 'true');

    await scroll_to(page, 0);
    assert.equal(await page.getByTestId(`chat_bubble_${index}`).count(), 0, 'scrolled out of the drawn rows');
    assert.match(await page.getByTestId('chat_delete_selected').textContent(), / 1$/);
    await scroll_to(page, 1e9);
    assert.equal(await page.getByTestId(`chat_bubble_${index}`).getAttribute('data-selected'), 'true');
    assert.equal(await page.getByTestId(`chat_bubble_${index + 1}`).getAttribute('data-selected'), 'false');
    const selected = (await layout(page)).bubbles.filter((b) => b.selected === 'true').map((b) => b.index);
    assert.deepEqual(selected, [index]);
    assert.deepEqual(errors, []);
    await page.close();
  });
});
