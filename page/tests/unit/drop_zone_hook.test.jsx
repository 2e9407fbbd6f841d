import { expect, it, vi } from 'vitest';
import { act, useRef } from 'react';
import { $, program, render, rerender, unmount, use_dom } from './dom.jsx';
import { listen } from './ipc_mock.js';

vi.mock('../../src/ipc.js', () => import('./ipc_mock.js'));

const { DRAG_EVENTS, use_drop_zone } = await import('../../src/drop_zones.js');

use_dom();

function Zone({ onDrop }) {
  const ref = useRef(null);
  const hover = use_drop_zone({ id: 'probe', modal: false, ref, onDrop });
  return <div ref={ref} data-testid="zone" data-hover={String(hover)} />;
}
async function drag(kind, paths = []) {
  await act(async () => {
    await program.handlers[DRAG_EVENTS[kind]]({ payload: { paths, position: { x: 10, y: 10 } } });
  });
}
const drop_subscriptions = () => listen.mock.calls.filter(([event]) => event === DRAG_EVENTS.drop).length;

it('registers once, shows the hover, hands a drop to the latest handler and goes with the component', async () => {
  const first = vi.fn();
  const second = vi.fn();
  await render(<Zone onDrop={first} />);
  $('zone').getBoundingClientRect = () => ({ left: 0, top: 0, width: 100, height: 100 });
  await drag('enter');
  expect($('zone').dataset.hover).toBe('true');
  await rerender(<Zone onDrop={second} />);
  await drag('drop', ['/home/u/a.png']);
  expect(first).not.toHaveBeenCalled();
  expect(second).toHaveBeenCalledWith(['/home/u/a.png']);
  expect($('zone').dataset.hover).toBe('false');
  expect(drop_subscriptions()).toBe(1);
  await unmount();
  expect(program.handlers[DRAG_EVENTS.drop]).toBeUndefined();
});
