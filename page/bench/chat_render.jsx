// The chat screen drawn with many messages, timed in the web engine the
// client runs (bench/window_bench.sh --render loads it in the bare window):
// each round mounts the list, lets the engine lay it out and paint, and
// unmounts it. Posts "render ms=<round> of=<count>" per round, then "done".
import { flushSync } from 'react-dom';
import { createRoot } from 'react-dom/client';
import '../src/style.css';
import { messages, post } from './bench_page.js';
import { I18nProvider } from '../src/i18n.jsx';
import { ChatView } from '../src/views/chat.jsx';

const params = new URLSearchParams(location.search);
const COUNT = Number(params.get('count') ?? 1000);
const ROUNDS = Number(params.get('rounds') ?? 5);

const messages_of = (count) =>
  messages(count, (i) => ({
    delivery: i % 3 === 0 ? 'Delivered' : 'Received',
    is_read: true,
  }));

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
    const list = messages_of(COUNT);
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
