// Stands in for src/ipc.js in the component tests, as
// `vi.mock('../../src/ipc.js', () => import('./ipc_mock.js'))`: the program
// behind the page answers by command and records every call, listeners and
// channels. Imports nothing from src, so that the mock can load while a
// module of the page is waiting for it.
import { vi } from 'vitest';

export const program = {
  calls: [],
  // By command: a value, or a function of the arguments (may throw or reject).
  answers: {},
  handlers: {},
  channels: [],
  // What an unanswered command gives; a test file may set its own.
  fallback: unanswered,
};

function unanswered(cmd) {
  return cmd === 'i18n_dictionary' ? {} : null;
}

export function reset_program() {
  program.calls = [];
  program.answers = {};
  program.handlers = {};
  program.channels = [];
  program.fallback = unanswered;
}

export const invoke = vi.fn(async (cmd, args) => {
  program.calls.push({ cmd, args });
  const answer = program.answers[cmd];
  if (typeof answer === 'function') return answer(args);
  return answer ?? program.fallback(cmd, args);
});

// No start-up script of the shell asked anything here: the page asks it all.
export const take_early_answer = () => null;

export const listen = vi.fn(async (event, handler) => {
  program.handlers[event] = handler;
  return () => {
    if (program.handlers[event] === handler) delete program.handlers[event];
  };
});

export class Channel {
  constructor(onmessage) {
    this.onmessage = onmessage;
    program.channels.push(this);
  }
}
