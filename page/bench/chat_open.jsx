// Opening and scrolling a chat of many messages, timed in the web engine the
// client runs (bench/chat_open_bench.py loads it in the bare window). The
// chat's own data holder runs against a stand-in for the program that
// answers "open_dialog_snapshot" from JSON text, as the shell's reply is
// made, and that marks the dialog read on entry as the core does, with the
// "dialog_changed" of that revision after the dispatch. Posts
//   open ms=<mount until every visible bubble is drawn and no read is left> reads=<snapshots read>
//   scroll_begin, scroll_end (around the scroll, each followed by 1 s idle)
//   scroll frames=<n> p95=<ms> worst=<ms>
// then "done". With plain=1 it scrolls the floor instead: as many plain rows,
// without the chat's view (open ms=0).
import { createRoot } from 'react-dom/client';
import '../src/style.css';
import { messages, post } from './bench_page.js';
import { I18nProvider } from '../src/i18n.jsx';
import { ChatContainer } from '../src/views/chat.jsx';

const params = new URLSearchParams(location.search);
const COUNT = Number(params.get('count') ?? 1000);
const SCROLL_FRAMES = Number(params.get('frames') ?? 240);
const STEP_PX = Number(params.get('step') ?? 60);

const messages_of = (count) =>
  messages(count, (i) => ({
    is_read: i < count - 5,
    delivery: i % 3 === 0 ? 'Sent' : 'Received',
  }));

const ADDRESS = { group_id: 'g', peer_lo: 'a', peer_hi: 'b' };
const frame = () => new Promise((resolve) => requestAnimationFrame(resolve));
const later = () => new Promise((resolve) => setTimeout(resolve, 0));
const idle = () => new Promise((resolve) => setTimeout(resolve, 1000));

function stand_in() {
  const dialog = { address: ADDRESS, messages: messages_of(COUNT), revision: 7 };
  const handlers = [];
  const s = { reads: 0, pending: 0, entered: false };
  s.invoke = async (cmd) => {
    if (cmd !== 'open_dialog_snapshot') return null;
    s.reads += 1;
    s.pending += 1;
    const text = JSON.stringify(dialog);
    await later();
    s.pending -= 1;
    return JSON.parse(text);
  };
  s.listen = async (event, handler) => {
    if (event === 'dialog_changed') handlers.push(handler);
    return () => {};
  };
  s.dispatch = async (action) => {
    await later();
    if (action.type === 'MarkDialogRead') {
      dialog.messages = dialog.messages.map((m) => ({ ...m, is_read: true }));
      dialog.revision += 1;
      for (const h of handlers) h({ payload: { address: ADDRESS, revision: dialog.revision, terminal: false } });
      s.entered = true;
    }
  };
  return s;
}

const STATE = {
  screen: 'Chat',
  dialog_peer_slot: 2,
  dialog_peer_name: 'Mira',
  chat_expanded: [],
  chat_selection: [],
  chat_selection_confirming: false,
  chat_block_remaining_secs: null,
  priority_block_remaining_secs: null,
  dialog_draft: null,
};

// Every bubble in the list's view is in the page, the last message among them.
function drawn() {
  const list = document.querySelector('[data-testid=chat_messages]');
  if (!list) return false;
  if (!document.querySelector(`[data-testid=chat_bubble_${COUNT - 1}]`)) return false;
  const box = list.getBoundingClientRect();
  const bubbles = [...list.querySelectorAll('[data-testid^=chat_bubble_]')];
  const seen = bubbles.filter((b) => {
    const r = b.getBoundingClientRect();
    return r.bottom > box.top && r.top < box.bottom;
  });
  return seen.length > 0 && seen[0].getBoundingClientRect().top <= box.top + 16;
}

function quantile(sorted, q) {
  return sorted[Math.min(sorted.length - 1, Math.floor(q * sorted.length))];
}

// The floor: as many plain rows of the same texts in a scrolled box of the
// list's size, without the chat's view.
function PlainRows() {
  return (
    <div data-testid="chat_messages" style={{ height: '100%', overflowY: 'auto', padding: '8px 10px' }}>
      {messages_of(COUNT).map((m, i) => (
        <div key={i} data-testid={`chat_bubble_${i}`} style={{ marginBottom: 6, padding: '6px 10px' }}>
          {m.text}
        </div>
      ))}
    </div>
  );
}

async function main() {
  const host = document.getElementById('root');
  await frame();
  if (params.get('plain') === '1') {
    createRoot(host).render(<PlainRows />);
    let el = null;
    while (!el) {
      await frame();
      el = document.querySelector('[data-testid=chat_messages]');
    }
    el.scrollTop = el.scrollHeight;
    await frame();
    return scroll(el, 0, 0);
  }
  const program = stand_in();
  const t0 = performance.now();
  createRoot(host).render(
    <I18nProvider>
      <ChatContainer state={STATE} dispatch={program.dispatch} invoke={program.invoke} listen={program.listen} />
    </I18nProvider>,
  );
  for (;;) {
    await frame();
    if (program.entered && program.pending === 0 && drawn()) break;
    if (performance.now() - t0 > 60_000) break;
  }
  await later();
  await frame();
  return scroll(document.querySelector('[data-testid=chat_messages]'), performance.now() - t0, program.reads);
}

async function scroll(list, open_ms, reads) {
  post(`open ms=${open_ms.toFixed(1)} reads=${reads} of=${COUNT}`);
  // The harness reads the engine's processor time while the page idles
  // around the scroll.
  post('scroll_begin');
  await idle();
  const times = [];
  let last = await frame();
  for (let i = 0; i < SCROLL_FRAMES && list.scrollTop > 0; i += 1) {
    list.scrollTop -= STEP_PX;
    const now = await frame();
    times.push(now - last);
    last = now;
  }
  post('scroll_end');
  await idle();
  times.sort((a, b) => a - b);
  post(`scroll frames=${times.length} p95=${quantile(times, 0.95).toFixed(1)} worst=${times.at(-1).toFixed(1)}`);
  post('done');
}

main();
