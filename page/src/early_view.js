import { invoke as ipcInvoke } from './ipc.js';

// The first view state is asked for as the page's script starts, before
// React is even loaded, so that its round trip overlaps the load and first
// render; the state loop's initial read takes that answer instead of asking
// again. This module stays free of React so that the page's first script can
// send the read before the large rest of the page is parsed.
let early_view = null;

export function begin_early_view_read(invoke = ipcInvoke) {
  early_view = invoke('app_state');
  // A refusal is the initial read's to log once it takes the answer.
  early_view.catch(() => {});
}

export function take_early_view_read() {
  const view = early_view;
  early_view = null;
  return view;
}
