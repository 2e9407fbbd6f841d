import { beforeEach, describe, expect, it, vi } from 'vitest';
import { act } from 'react';
import { host, mount as mount_element, use_dom } from './dom.jsx';

const tables = {
  en: { 'common.back': 'Back', 'menu.groups': 'Groups' },
  ja: { 'common.back': '戻る', 'menu.groups': 'グループ' },
};
const program = { locale: 'en', failKey: null, held: null, early: {}, asked: [] };

vi.mock('../../src/ipc.js', () => ({
  take_early_answer: (cmd) => {
    if (!Object.prototype.hasOwnProperty.call(program.early, cmd)) return null;
    const answer = program.early[cmd];
    delete program.early[cmd];
    return Promise.resolve(answer);
  },
  invoke: vi.fn(async (cmd, args) => {
    program.asked.push(cmd);
    if (program.held) await program.held;
    switch (cmd) {
      case 'i18n_current_locale':
        return program.locale;
      case 'i18n_supported_locales':
        return [
          { tag: 'en', name: 'English' },
          { tag: 'ja', name: '日本語' },
        ];
      case 'i18n_dictionary':
        if (Object.prototype.hasOwnProperty.call(tables[program.locale], program.failKey)) throw 'refused';
        return { ...tables[program.locale] };
      case 'i18n_set_locale':
        if (tables[args.tag]) program.locale = args.tag;
        return null;
      default:
        return null;
    }
  }),
  listen: vi.fn(async () => () => {}),
}));

const { useI18n } = await import('../../src/i18n.jsx');

use_dom();

let ctx;
function Probe() {
  ctx = useI18n();
  return <span data-testid="probe">{ctx.t('common.back')}</span>;
}
const mount = () => mount_element(<Probe />);
const shown = () => host.querySelector('[data-testid="probe"]').textContent;

beforeEach(() => {
  program.locale = 'en';
  program.failKey = null;
  program.held = null;
  program.early = {};
  program.asked = [];
});

describe('I18nProvider', () => {
  it('shows keys before the first load and texts after it', async () => {
    let release;
    program.held = new Promise((r) => {
      release = r;
    });
    await mount();
    expect(shown()).toBe('common.back');
    await act(async () => {
      release();
      program.held = null;
    });
    await act(async () => {});
    expect(shown()).toBe('Back');
    expect(ctx.locales.map((l) => l.tag)).toEqual(['en', 'ja']);
  });

  it('first draws with what the shell asked for at the start, and asks again only to switch', async () => {
    program.early = {
      i18n_current_locale: 'ja',
      i18n_supported_locales: [{ tag: 'ja', name: '日本語' }],
      i18n_dictionary: { ...tables.ja },
    };
    await mount();
    await act(async () => {});
    expect(shown()).toBe('戻る');
    expect(ctx.locale).toBe('ja');
    expect(ctx.locales.map((l) => l.tag)).toEqual(['ja']);
    expect(program.asked).toEqual([]);
    await act(async () => ctx.setLocale('en'));
    expect(shown()).toBe('Back');
    expect(program.asked).toEqual(['i18n_set_locale', 'i18n_current_locale', 'i18n_dictionary']);
  });

  it('switches the language and ignores an unknown tag', async () => {
    await mount();
    await act(async () => ctx.setLocale('ja'));
    expect(ctx.locale).toBe('ja');
    expect(shown()).toBe('戻る');
    await act(async () => ctx.setLocale('xx'));
    expect(ctx.locale).toBe('ja');
    expect(shown()).toBe('戻る');
  });

  it('keeps the old dictionary when the new one is refused, and rejects', async () => {
    await mount();
    expect(shown()).toBe('Back');
    program.failKey = 'menu.groups';
    await act(async () => {
      await expect(ctx.setLocale('ja')).rejects.toBe('refused');
    });
    expect(ctx.locale).toBe('ja');
    expect(shown()).toBe('Back');
  });
});
