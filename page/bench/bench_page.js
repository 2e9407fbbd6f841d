// What the chat bench pages share: the line they report to the harness and
// the made-up messages they draw.

export function post(text) {
  const handler = window.webkit?.messageHandlers?.bench;
  if (handler) handler.postMessage(text);
  else console.log(text);
}

const WORDS = 'the quick brown fox jumps over a lazy dog while seven tired owls keep watch'.split(' ');

// `count` messages of varied length; `fields(i)` adds or overrides per message.
export function messages(count, fields) {
  const out = [];
  for (let i = 0; i < count; i += 1) {
    const words = [];
    for (let w = 0; w < 4 + (i % 23); w += 1) words.push(WORDS[(i * 7 + w) % WORDS.length]);
    out.push({
      from_self: i % 3 === 0,
      text: words.join(' '),
      is_priority: i % 50 === 0,
      acknowledged: i % 100 === 0,
      attachments: [],
      sent_at_unix: 1_700_000_000 + i * 60,
      ...fields(i),
    });
  }
  return out;
}
