import { describe, expect, it, vi } from 'vitest';
import { $, program, render, use_dom } from './dom.jsx';

vi.mock('../../src/ipc.js', () => import('./ipc_mock.js'));

const { fill_slot } = await import('../../src/fill.js');
const { CallOverlay } = await import('../../src/views/call.jsx');

use_dom();

// Each of these means something to String.replace when it is in the
// replacement: the match, the text after it, the text before it, one "$".
const NAMES = ['A$&B', "A$'B", 'A$`B', 'A$$B', "$&$'$`$$", '$1 $<n>'];

describe('text slots take the value literally', () => {
  it.each(NAMES)('%s', (name) => {
    expect(fill_slot('Call from {name}!', '{name}', name)).toBe(`Call from ${name}!`);
  });

  it('fills the first slot only and reads a missing text or value as empty', () => {
    expect(fill_slot('{v} and {v}', '{v}', '$&')).toBe('$& and {v}');
    expect(fill_slot(undefined, '{v}', 'x')).toBe('');
    expect(fill_slot('[{v}]', '{v}', null)).toBe('[]');
  });

  it.each(NAMES)('in the call title: %s', async (name) => {
    program.answers = { call_texts: { 'call.incoming_from': 'Call from {name}' } };
    await render(
      <CallOverlay
        state={{ phase: 'INCOMING', peer_name: name, call_id: 'c1', muted: false, message: '' }}
        locked={false}
        onAction={() => {}}
      />,
    );
    expect($('call_title').textContent).toBe(`Call from ${name}`);
  });
});
