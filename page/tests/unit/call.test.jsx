import { beforeEach, describe, expect, it, vi } from 'vitest';
import { act } from 'react';
import { $, click, host, program, render, rerender, use_dom } from './dom.jsx';

vi.mock('../../src/ipc.js', () => import('./ipc_mock.js'));

const { CallOverlay, call_end_text_key, use_call_state } = await import('../../src/views/call.jsx');

use_dom();

const call = (changes) => ({
  phase: 'INCOMING',
  peer_name: 'Mira',
  call_id: 'c1',
  muted: false,
  message: '',
  ...changes,
});

beforeEach(() => {
  program.answers = { call_texts: { 'call.incoming_from': 'Call from {name} ({name})', 'call.answer': 'Answer' } };
});

describe('call overlay', () => {
  it('maps end reasons', () => {
    const cases = [
      ['busy', 'call.busy'],
      ['expired', 'call.no_answer'],
      ['superseded', 'call.ended'],
      ['media_failed', 'call.failed'],
    ];
    for (const [m, key] of cases) expect(call_end_text_key(m)).toBe(key);
  });

  it('draws by phase and sends the actions with the call id', async () => {
    const onAction = vi.fn();
    await render(<CallOverlay state={call()} locked={false} onAction={onAction} />);
    expect($('call_title').textContent).toBe('Call from Mira ({name})');
    expect($('call_btn_answer').textContent).toBe('Answer');
    await click('call_btn_answer');
    await rerender(
      <CallOverlay state={call({ phase: 'OUTGOING', message: 'peer_ringing' })} locked={false} onAction={onAction} />,
    );
    expect($('call_text').textContent).toBe('call.peer_ringing');
    expect($('call_btn_hangup').textContent).toBe('common.cancel');
    await click('call_btn_hangup');
    await rerender(<CallOverlay state={call({ phase: 'ACTIVE', muted: true })} locked={false} onAction={onAction} />);
    expect($('call_btn_mute').textContent).toBe('call.unmute');
    await click('call_btn_hangup');
    await rerender(
      <CallOverlay state={call({ phase: 'FAILED', message: 'expired' })} locked={false} onAction={onAction} />,
    );
    expect($('call_text').textContent).toBe('call.no_answer');
    await click('call_btn_close');
    expect(onAction.mock.calls).toEqual([
      ['ANSWER_INCOMING', 'c1'],
      ['CANCEL_OUTGOING', 'c1'],
      ['END_CURRENT', 'c1'],
      ['DISMISS_TERMINAL', 'c1'],
    ]);
    await rerender(<CallOverlay state={call({ phase: 'FAILED' })} locked onAction={onAction} />);
    expect($('call_overlay')).toBeNull();
    await rerender(<CallOverlay state={call({ call_id: null })} locked={false} />);
    expect($('call_overlay')).toBeNull();
    await rerender(<CallOverlay state={call({ phase: 'NEW_PHASE' })} locked={false} />);
    expect($('call_title').textContent).toBe('Mira');
    expect(host.querySelectorAll('button')).toHaveLength(0);
  });

  it('an event before the first answer wins', async () => {
    let resolve;
    program.answers.call_state = () => new Promise((r) => (resolve = r));
    function Probe() {
      const s = use_call_state();
      return <span data-testid="phase">{s.phase}</span>;
    }
    await render(<Probe />);
    await act(async () => program.handlers.call_state({ event: 'call_state', payload: call() }));
    await act(async () => resolve(call({ phase: 'ACTIVE' })));
    expect($('phase').textContent).toBe('INCOMING');
  });
});
