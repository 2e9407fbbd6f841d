import { describe, expect, it, vi } from 'vitest';
import { act } from 'react';
import { $, click, key, program, render, rerender, use_dom } from './dom.jsx';

vi.mock('../../src/ipc.js', () => import('./ipc_mock.js'));

const { OverlayHost } = await import('../../src/views/overlays.jsx');
const { UpdateCardView, note_lines } = await import('../../src/views/info.jsx');
const { use_update_card } = await import('../../src/views/update_state.js');

use_dom();

const site_calls = () => program.calls.filter((c) => c.cmd === 'open_official_site').map((c) => c.args);

function Harness() {
  const u = use_update_card('Main');
  if (!u.record || u.dismissed) return <span data-testid="no_card" />;
  return <UpdateCardView record={u.record} applying={u.applying} onApply={u.apply} onDismiss={u.dismiss} />;
}

describe('information overlays', () => {
  it('open the official site by section, with no version', async () => {
    await render(<OverlayHost type="Legal" onClose={() => {}} />);
    for (const id of ['legal_privacy_policy', 'legal_transparency', 'legal_contacts', 'legal_official_website'])
      await click(id);
    await key('legal_contacts', 'Enter');
    expect(site_calls()).toEqual([
      { section: 'privacy' },
      { section: 'transparency' },
      { section: 'contact' },
      { section: 'home' },
      { section: 'contact' },
    ]);
    await rerender(<OverlayHost type="About" onClose={() => {}} />);
    expect($('about_overlay').textContent).toContain('v0.1.0');
    await rerender(<OverlayHost type="ConsentInfo" onClose={() => {}} />);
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
    program.answers['i18n_dictionary'] = { 'update.ready_title': 'Update {version} ({version})' };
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
