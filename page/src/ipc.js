// The page's one channel to the program. Everything else on the page goes
// through invoke / listen / Channel; see IPC.md for the wire contract that the
// desktop shell implements.
//
// Page -> program: window.webkit.messageHandlers.talvir.postMessage(message),
// registered with reply, so it returns a promise of the program's answer.
// Program -> page: the shell evaluates window.__talvir_ipc.emit(...) and
// window.__talvir_ipc.channel_message(...) on the main thread.

const BOOT_GLOBAL = '__TALVIR_IPC__';
const RECEIVER_GLOBAL = '__talvir_ipc';

// The per-load token is put into the page by the shell before any page script
// runs, with the replies to the calls its start-up script made (by command);
// we take both once and remove them from the global so that later scripts of
// this load cannot pick them up by name.
function take_boot() {
  const boot = typeof window !== 'undefined' ? window[BOOT_GLOBAL] : undefined;
  const token = boot && typeof boot.token === 'string' ? boot.token : '';
  const early = new Map();
  if (boot && typeof boot === 'object') {
    if (boot.early && typeof boot.early === 'object') {
      for (const [cmd, reply] of Object.entries(boot.early)) {
        if (reply && typeof reply.then === 'function') early.set(cmd, reply);
      }
    }
    try {
      delete boot.token;
      delete boot.early;
    } catch {
      // A frozen boot object keeps its token; nothing else to do.
    }
  }
  return { token, early };
}

const { token, early } = take_boot();

function native_handler() {
  const handler = typeof window !== 'undefined' ? window.webkit?.messageHandlers?.talvir : undefined;
  return handler && typeof handler.postMessage === 'function' ? handler : null;
}

// Channels passed as arguments are written as {"$channel": id}.
let next_channel_id = 1;
const channels = new Map();

export class Channel {
  constructor(onmessage) {
    this.id = next_channel_id++;
    this.onmessage = typeof onmessage === 'function' ? onmessage : () => {};
    this._next_seq = 0;
    this._early = new Map();
    this._ended = false;
    channels.set(this.id, this);
  }

  // Messages are handled in the order the program sent them: one that arrives
  // ahead of its predecessors waits for them.
  _deliver(seq, payload) {
    if (this._ended) return;
    if (!Number.isInteger(seq) || seq < this._next_seq) return;
    this._early.set(seq, payload);
    while (this._early.has(this._next_seq)) {
      const next = this._early.get(this._next_seq);
      this._early.delete(this._next_seq);
      this._next_seq += 1;
      try {
        this.onmessage(next);
      } catch (e) {
        console.error('[ipc] channel handler failed', e);
      }
    }
  }

  _end() {
    this._ended = true;
    this._early.clear();
    channels.delete(this.id);
  }

  toJSON() {
    return { $channel: this.id };
  }
}

async function fetch_bytes(url) {
  if (typeof url !== 'string' || url === '') return new Uint8Array(0);
  const response = await fetch(url, { cache: 'no-store' });
  if (!response.ok) throw `bytes fetch failed: ${response.status}`;
  return new Uint8Array(await response.arrayBuffer());
}

// Turns the program's reply into the command's answer or a rejection that
// keeps the failure's JSON value.
async function open_envelope(reply) {
  let envelope = reply;
  if (typeof envelope === 'string') {
    try {
      envelope = JSON.parse(envelope);
    } catch {
      throw 'malformed reply';
    }
  }
  if (!envelope || typeof envelope !== 'object') throw 'malformed reply';
  if (envelope.ok === true) {
    if (Object.prototype.hasOwnProperty.call(envelope, 'bytes')) {
      return fetch_bytes(envelope.bytes);
    }
    return envelope.value === undefined ? null : envelope.value;
  }
  throw envelope.error === undefined ? null : envelope.error;
}

async function answer_of(posted) {
  let reply;
  try {
    reply = await posted;
  } catch (e) {
    throw typeof e === 'string' ? e : String(e?.message ?? e);
  }
  return open_envelope(reply);
}

export async function invoke(cmd, args = {}) {
  const handler = native_handler();
  if (!handler) throw 'ipc unavailable';
  // JSON round trip: channels become references, undefined members disappear,
  // and the program sees exactly what a JSON reader would.
  const message = JSON.parse(JSON.stringify({ token, cmd, args: args ?? {} }));
  return answer_of(handler.postMessage(message));
}

// The answer to the argument-less call `cmd` that the shell's start-up script
// made for this load, as invoke would give it; once, then null (and null for
// a command it did not ask).
export function take_early_answer(cmd) {
  const reply = early.get(cmd);
  if (reply === undefined) return null;
  early.delete(cmd);
  return answer_of(reply);
}

const listeners = new Map(); // event name -> Set of handlers

export async function listen(event, handler) {
  let set = listeners.get(event);
  if (!set) {
    set = new Set();
    listeners.set(event, set);
  }
  // A wrapper per subscription, so that the same function can listen twice
  // and each unsubscribe removes only its own registration.
  const entry = (e) => handler(e);
  set.add(entry);
  let done = false;
  return () => {
    if (done) return;
    done = true;
    set.delete(entry);
  };
}

function emit(event, payload) {
  const set = listeners.get(event);
  if (!set) return;
  for (const entry of [...set]) {
    try {
      entry({ event, payload: payload === undefined ? null : payload });
    } catch (e) {
      console.error('[ipc] event handler failed', event, e);
    }
  }
}

function channel_message(id, seq, payload) {
  const channel = channels.get(id);
  if (channel) channel._deliver(seq, payload);
}

function channel_end(id) {
  const channel = channels.get(id);
  if (channel) channel._end();
}

if (typeof window !== 'undefined' && !Object.getOwnPropertyDescriptor(window, RECEIVER_GLOBAL)) {
  Object.defineProperty(window, RECEIVER_GLOBAL, {
    value: Object.freeze({ emit, channel_message, channel_end }),
    writable: false,
    configurable: false,
    enumerable: false,
  });
}
