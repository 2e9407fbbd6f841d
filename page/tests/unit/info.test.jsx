import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { act } from 'react';
import { createRoot } from 'react-dom/client';

globalThis.IS_REACT_ACT_ENVIRONMENT = true;

const program = { calls: [], answers: {}, handlers: {} };
vi.mock('../../src/ipc.js', () => ({
  invoke: vi.fn(async (cmd, args) => {
    program.calls.push({ cmd, args });
    const answer = program.answers[cmd];
    if (typeof answer === 'function') return answer(args);
    if (cmd === 'i18n_all_keys') return answer ?? [];
    return answer ?? null;
  }),
  listen: vi.fn(async (event, handler) => {
    program.handlers[event] = handler;
    return () => {};
  }),
  Channel: class {},
}));

const { I18nProvider } = await import('../../src/i18n.jsx');
const { OverlayHost } = await import('../../src/views/overlays.jsx');
const { UpdateCardView, use_update_card, note_lines } = await import('../../src/views/info.jsx');

let root;
let host;
const $ = (id) => host.querySelector(`[data-testid="${id}"]`);
async function render(element) {
  host = document.createElement('div');
  document.body.appendChild(host);
  root = createRoot(host);
  await act(async () => root.render(<I18nProvider>{element}</I18nProvider>));
  await act(async () => {});
}
async function click(id) {
  await act(async () => {
    $(id).dispatchEvent(new MouseEvent('click', { bubbles: true }));
  });
}
const site_calls = () => program.calls.filter((c) => c.cmd === 'open_official_site').map((c) => c.args);

beforeEach(() => {
  program.calls = [];
  program.answers = {};
  program.handlers = {};
});
afterEach(async () => {
  if (root) await act(async () => root.unmount());
  host?.remove();
  root = undefined;
});

function Harness() {
  const u = use_update_card('Main');
  if (!u.record || u.dismissed) return <span data-testid="no_card" />;
  return <UpdateCardView record={u.record} applying={u.applying} onApply={u.apply} onDismiss={u.dismiss} />;
}

describe('information overlays', () => {
  it('open the official site by section, with no version', async () => {
    await render(<OverlayHost type="Legal" onClose={() => {}} />);
    for (const id of ['legal_privacy_policy', 'legal_transparency', 'legal_contacts', 'legal_official_website']) await click(id);
    await act(async () => {
      $('legal_contacts').dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true }));
    });
    expect(site_calls()).toEqual([
      { section: 'privacy' },
      { section: 'transparency' },
      { section: 'contact' },
      { section: 'home' },
      { section: 'contact' },
    ]);
    await act(async () => root.render(<I18nProvider><OverlayHost type="About" onClose={() => {}} /></I18nProvider>));
    expect($('about_overlay').textContent).toContain('v0.1.0');
    await act(async () => root.render(<I18nProvider><OverlayHost type="ConsentInfo" onClose={() => {}} /></I18nProvider>));
    await click('consent_info_link');
    expect(site_calls().at(-1)).toEqual({ section: 'privacy' });
  });
});

describe('update card', () => {
  it('drops blank note lines', () => {
    expect(note_lines(' a \n\n  \nb')).toEqual(['a', 'b']);
    expect(note_lines('\n \n')).toEqual([]);
  });

  it('shows the record, expands notes, applies once, dismisses and comes back on reshow', async () => {
    program.answers['i18n_all_keys'] = ['update.ready_title'];
    program.answers['i18n_t'] = ({ key }) => (key === 'update.ready_title' ? 'Update {version} ({version})' : key);
    program.answers.update_state = { version: '1.2.3', notes: 'Faster start\n\nFixes' };
    let resolveApply;
    program.answers.update_apply = () => new Promise((r) => (resolveApply = r));
    await render(<Harness />);
    await act(async () => {});
    expect($('update_card_title').textContent).toBe('Update 1.2.3 ({version})');
    expect($('update_card_title').textContent).toContain('1.2.3');
    expect($('update_card_all_changes')).toBeNull();
    await click('update_card_notes_toggle');
    expect($('update_card_notes').querySelectorAll('li')).toHaveLength(2);
    await click('update_card_all_changes');
    expect(site_calls()).toEqual([{ section: 'releases', version: '1.2.3' }]);
    await click('update_card_apply');
    await click('update_card_apply');
    expect(program.calls.filter((c) => c.cmd === 'update_apply')).toHaveLength(1);
    expect($('update_card_apply').disabled).toBe(true);
    await act(async () => resolveApply(false));
    expect($('update_card_apply').disabled).toBe(false);
    await click('update_card_dismiss');
    expect($('no_card')).not.toBeNull();
    await act(async () => program.handlers.update_reshow({ event: 'update_reshow', payload: null }));
    expect($('update_card_notes')).toBeNull();
    expect($('update_card_title')).not.toBeNull();
  });

  it('has no card when the record is null or refused', async () => {
    program.answers.update_state = () => Promise.reject('reentry_locked');
    await render(<Harness />);
    expect($('no_card')).not.toBeNull();
  });
});
