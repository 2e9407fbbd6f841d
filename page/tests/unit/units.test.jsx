import { describe, expect, it, vi } from 'vitest';
import baseState from '../fixtures/app_state.json';
import { CYRILLIC, TABLES, serve_language, t_of } from './tables.js';
import { $, all, host, render, use_dom } from './dom.jsx';

vi.mock('../../src/ipc.js', () => import('./ipc_mock.js'));

const { format_file_size, format_duration } = await import('../../src/units.js');
const { BLOCK_DURATIONS } = await import('../../src/views/confirmations.jsx');
const { OverlayHost } = await import('../../src/views/overlays.jsx');
const { MainScreen } = await import('../../src/views/main_screen.jsx');
const { MenuDrawer } = await import('../../src/views/menu_settings.jsx');
const wiring = await import('../../src/wiring.js');

use_dom();

const LANGUAGES = Object.keys(TABLES);
const view = (changes = {}) => ({ ...structuredClone(baseState), ...changes });
const overlayProps = (changes = {}) => {
  const v = view(changes);
  return { ...wiring.overlay_inputs(v, []), ...wiring.overlay_callbacks(v, vi.fn(), vi.fn()) };
};

describe('sizes and durations in the interface language', () => {
  it('writes file sizes in decimal steps with the units and decimal mark of each language', () => {
    // Cut, not rounded, as the program's captions are: 30 MiB reads 31.4 MB.
    const sizes = [0, 999, 1000, 1050, 50000, 999999, 1500000, 31457280, 2250000000];
    const expected = {
      en: ['0 B', '999 B', '1.0 KB', '1.0 KB', '50.0 KB', '999.9 KB', '1.5 MB', '31.4 MB', '2.2 GB'],
      ru: ['0 Б', '999 Б', '1,0 КБ', '1,0 КБ', '50,0 КБ', '999,9 КБ', '1,5 МБ', '31,4 МБ', '2,2 ГБ'],
      pl: ['0 B', '999 B', '1,0 KB', '1,0 KB', '50,0 KB', '999,9 KB', '1,5 MB', '31,4 MB', '2,2 GB'],
      ja: ['0 B', '999 B', '1.0 KB', '1.0 KB', '50.0 KB', '999.9 KB', '1.5 MB', '31.4 MB', '2.2 GB'],
      be: ['0 Б', '999 Б', '1,0 КБ', '1,0 КБ', '50,0 КБ', '999,9 КБ', '1,5 МБ', '31,4 МБ', '2,2 ГБ'],
      es: ['0 B', '999 B', '1,0 KB', '1,0 KB', '50,0 KB', '999,9 KB', '1,5 MB', '31,4 MB', '2,2 GB'],
    };
    for (const tag of LANGUAGES) {
      expect(
        sizes.map((n) => format_file_size(n, t_of(tag))),
        tag,
      ).toEqual(expected[tag]);
    }
  });

  it('labels the nine block durations in each language', () => {
    const expected = {
      en: ['10 min', '30 min', '60 min', '2 h', '5 h', '10 h', '1 d', '3 d', '5 d'],
      ru: ['10 мин', '30 мин', '60 мин', '2 ч', '5 ч', '10 ч', '1 сут', '3 сут', '5 сут'],
      pl: ['10 min', '30 min', '60 min', '2 godz.', '5 godz.', '10 godz.', '1 d', '3 d', '5 d'],
      ja: ['10分', '30分', '60分', '2時間', '5時間', '10時間', '1日', '3日', '5日'],
      be: ['10 хв', '30 хв', '60 хв', '2 гадз', '5 гадз', '10 гадз', '1 сут', '3 сут', '5 сут'],
      es: ['10 min', '30 min', '60 min', '2 h', '5 h', '10 h', '1 d', '3 d', '5 d'],
    };
    expect(BLOCK_DURATIONS.map((d) => d.secs)).toEqual([600, 1800, 3600, 7200, 18000, 36000, 86400, 259200, 432000]);
    for (const tag of LANGUAGES) {
      expect(
        BLOCK_DURATIONS.map((d) => format_duration(d, t_of(tag))),
        tag,
      ).toEqual(expected[tag]);
    }
  });

  it.each(['en', 'pl', 'ja', 'es'])('draws the restriction and mute chips without Cyrillic in %s', async (tag) => {
    serve_language(tag);
    for (const [type, prefix] of [
      ['OwnerRestriction', 'restrict_duration_'],
      ['PersonalMute', 'mute_duration_'],
    ]) {
      await render(<OverlayHost type={type} {...overlayProps({ owner_restriction_slot: 2 })} />);
      const chips = all(prefix).map((id) => $(id).textContent);
      expect(chips, type).toHaveLength(9);
      expect(chips[0], type).toBe(format_duration(BLOCK_DURATIONS[0], t_of(tag)));
      expect(host.textContent, type).not.toMatch(CYRILLIC);
    }
  });
});

describe('words that say what a control does', () => {
  it('confirms removing a participant with a removal, and a group deletion with a deletion', async () => {
    serve_language('en');
    await render(<OverlayHost type="RemoveParticipantConfirm" {...overlayProps()} />);
    expect(host.querySelector('h3').textContent).toBe('Remove the participant from the group?');
    expect($('entity_removal_confirm_button').textContent).toBe('Remove');
    await render(<OverlayHost type="RemoveGroupConfirm" {...overlayProps()} />);
    expect($('entity_removal_confirm_button').textContent).toBe('Delete');
  });

  it('gives the participant removal a button of its own in every language', () => {
    for (const tag of LANGUAGES) {
      const t = t_of(tag);
      expect(t('menu.confirm.remove_member'), tag).not.toBe('menu.confirm.remove_member');
      expect(t('menu.confirm.remove_member'), tag).not.toBe(t('menu.confirm.remove'));
    }
  });

  it('heads the menu section by what it holds', async () => {
    serve_language('en');
    await render(<MenuDrawer view={view({ groups_count: 1 })} dispatch={vi.fn()} />);
    expect(host.querySelector('.menu-section').textContent).toBe('Yours');
    for (const tag of LANGUAGES)
      expect(TABLES[tag]['menu.section_conditional'], tag).not.toMatch(/^(Conditional|Условные)$/);
  });
});

describe('the start buttons without consent', () => {
  const props = (consent) => ({
    consentGiven: consent,
    isCreateEnabled: consent,
    isJoinEnabled: consent,
    isChannelEnabled: consent,
    onMenuOpen: vi.fn(),
    onToggleConsent: vi.fn(),
    onConsentInfo: vi.fn(),
    onCreateGroup: vi.fn(),
    onJoinGroup: vi.fn(),
    onChannelPlusOne: vi.fn(),
  });
  const BUTTONS = ['create_group_button', 'join_group_button', 'channel_plus_one_button'];

  it('say beside them that the box unlocks them, until it is ticked', async () => {
    serve_language('en');
    await render(<MainScreen {...props(false)} />);
    const hint = $('consent_required_hint');
    expect(hint.textContent).toBe('To create or join a group, tick the box above first.');
    for (const id of BUTTONS) {
      expect($(id).disabled, id).toBe(true);
      expect($(id).getAttribute('aria-describedby'), id).toBe(hint.id);
    }
    // Drawn between the consent row and the buttons.
    const order = [...host.querySelectorAll('[data-testid]')].map((e) => e.dataset.testid);
    expect(order.indexOf('consent_checkbox')).toBeLessThan(order.indexOf('consent_required_hint'));
    expect(order.indexOf('consent_required_hint')).toBeLessThan(order.indexOf('create_group_button'));

    await render(<MainScreen {...props(true)} />);
    expect($('consent_required_hint')).toBeNull();
    for (const id of BUTTONS) expect($(id).hasAttribute('aria-describedby'), id).toBe(false);
  });
});
