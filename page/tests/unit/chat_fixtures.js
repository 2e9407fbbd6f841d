// The open dialog the chat tests start from: its address, a received
// message and the view state of the chat screen with Mira.
import baseState from '../fixtures/app_state.json';

export const ADDRESS = { group_id: 'g', peer_lo: 'a', peer_hi: 'b' };
export const msg = (changes) => ({
  from_self: false,
  text: 'hello',
  delivery: 'Received',
  is_priority: false,
  acknowledged: false,
  attachments: [],
  sent_at_unix: 1,
  is_read: true,
  ...changes,
});
export const chatState = (changes = {}) => ({
  ...structuredClone(baseState),
  screen: 'Chat',
  dialog_peer_slot: 3,
  dialog_peer_name: 'Mira',
  ...changes,
});
