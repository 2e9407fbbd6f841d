import { describe, expect, it } from 'vitest';
import source from '../../../desktop/shell/bootstrap_js.cc?raw';

// The shell's start-up script as the program builds it: its two halves
// (desktop/shell/bootstrap_js.cc) around the load's token.
function bootstrap_script(token) {
  const halves = [...source.matchAll(/R"JS\(([\s\S]*?)\)JS"/g)].map((m) => m[1]);
  expect(halves).toHaveLength(2);
  return halves[0] + token + halves[1];
}

const FIRST = ['app_state', 'i18n_current_locale', 'i18n_supported_locales', 'i18n_dictionary'];

describe("the shell's start-up script and the page's transport", () => {
  it('asks for the first screen before the page runs, and the page takes those answers once', async () => {
    const posted = [];
    window.webkit = {
      messageHandlers: {
        talvir: {
          postMessage: async (message) => {
            posted.push(message);
            return JSON.stringify({ ok: true, value: `answer to ${message.cmd}` });
          },
        },
      },
    };
    // As at the app origin, where the program injects it.
    new Function('location', bootstrap_script('load-token-7'))({ protocol: 'talvir:', host: 'localhost' });
    expect(posted.map((m) => m.cmd)).toEqual([...FIRST, 'plugin:notification|is_permission_granted']);
    expect(posted.every((m) => m.token === 'load-token-7')).toBe(true);

    const ipc = await import('../../src/ipc.js');
    posted.length = 0;
    for (const cmd of FIRST) {
      await expect(ipc.take_early_answer(cmd)).resolves.toBe(`answer to ${cmd}`);
      expect(ipc.take_early_answer(cmd)).toBeNull();
    }
    expect(posted).toEqual([]);
    await expect(ipc.invoke('app_state')).resolves.toBe('answer to app_state');
    expect(posted).toEqual([{ token: 'load-token-7', cmd: 'app_state', args: {} }]);
    expect(Object.keys(window.__TALVIR_IPC__)).toEqual([]);
  });
});
