// The chat screen drawn with many messages, timed in the web engine the
// client runs (bench/window_bench.sh --render loads it in the bare window):
// each round mounts the list, lets the engine lay it out and paint, and
// unmounts it. Posts "render ms=<round> of=<count>" per round, then "done".
import { flushSync } from 'react-dom';
import { createRoot } from 'react-dom/client';
import '../src/style.css';
import { I18nProvider } from '../src/i18n.jsx';
import { ChatView } from '../src/views/chat.jsx';

const params = new URLSearchParams(location.search);
const COUNT = Number(params.get('count') ?? 1000);
const ROUNDS = Number(params.get('rounds') ?? 5);

function post(text) {
  const handler = window.webkit?.messageHandlers?.bench;
  if (handler) handler.postMessage(text);
  else console.log(text);
}

const WORDS = 'the quick brown fox jumps over a lazy dog while seven tired owls keep watch'.split(' ');
function messages(count) {
  const out = [];
  for (let i = 0; i < count; i += 1) {
    const words = [];
    for (let w = 0; w < 4 + (i % 23); w += 1) words.push(WORDS[(i * 7 + w) % WORDS.length]);
    out.push({
      from_self: i % 3 === 0,
      text: words.join(' '),
      delivery: i % 3 === 0 ? 'Delivered' : 'Received',
      is_priority: i % 50 === 0,
      acknowledged: i % 100 === 0,
      attachments: [],
      sent_at_unix: 1_700_000_000 + i * 60,
      is_read: true,
    });
  }
  return out;
}

const nothing = () => {};
function Chat({ list }) {
  return (
    <I18nProvider>
      <ChatView
        mode="dialog"
        otherName="Mira"
        messages={list}
        dialogKey="bench"
        dialogDraft=""
        savedAttachments={[]}
        openFailedAttachments={[]}
        onBack={nothing}
        onDraftChange={nothing}
        onSendMessage={nothing}
      />
    </I18nProvider>
  );
}

const frame = () => new Promise((resolve) => requestAnimationFrame(() => resolve()));

async function main() {
  const host = document.getElementById('root');
  for (let round = 0; round < ROUNDS; round += 1) {
    const list = messages(COUNT);
    const t0 = performance.now();
    const root = createRoot(host);
    flushSync(() => root.render(<Chat list={list} />));
    void host.offsetHeight;
    await frame();
    await frame();
    post(`render ms=${(performance.now() - t0).toFixed(1)} of=${COUNT}`);
    root.unmount();
    await frame();
  }
  post('done');
}

main();
