// A scripted stand-in for the program behind the page's one transport. It
// answers the commands the page calls from fixtures, applies a few actions to
// its view state the way the core would, and records everything it was sent.
import { existsSync, readFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
const fixtures = join(here, '..', 'fixtures');
const repoLocales = join(here, '..', '..', '..', 'i18n', 'locales');

function read_json(path) {
  return JSON.parse(readFileSync(path, 'utf8'));
}

// The program's own tables when they are there, else the test texts. Keys
// missing from the program's table fall back to the test texts so that every
// key the page uses has a text either way.
export function load_texts(tag) {
  const own = read_json(join(fixtures, `texts.${tag}.json`));
  const path = join(repoLocales, `${tag}.json`);
  if (existsSync(path)) {
    try {
      return { ...own, ...read_json(path) };
    } catch {
      return own;
    }
  }
  return own;
}

export const LOCALES = [
  { tag: 'en', name: 'English' },
  { tag: 'pl', name: 'Polski' },
  { tag: 'ru', name: 'Русский' },
  { tag: 'ja', name: '日本語' },
  { tag: 'be', name: 'Беларуская' },
  { tag: 'es', name: 'Español' },
];

export function base_state() {
  return read_json(join(fixtures, 'app_state.json'));
}

export class FakeCore {
  constructor({ state = base_state(), locale = 'en', gateLocked = false } = {}) {
    this.state = state;
    this.locale = locale;
    this.texts = { en: load_texts('en'), ja: load_texts('ja') };
    this.gateLocked = gateLocked;
    this.calls = [];
    this.actions = [];
    this.tokens = new Set();
    this.bytes = new Map();
    this.nextBytesId = 1;
    this.participants = [];
    this.avatarRevisions = [];
    this.avatarBytes = {};
    // The desktop answer raises a blocking alert; tests that want it set it.
    this.screenProtection = { active: true, platform_hint: 'test' };
  }

  dictionary() {
    return this.texts[this.locale] ?? this.texts.en;
  }

  // What the page has dispatched, by type.
  dispatched() {
    return this.actions.map((a) => a.type);
  }

  count(cmd) {
    return this.calls.filter((c) => c.cmd === cmd).length;
  }

  take_bytes(id) {
    const bytes = this.bytes.get(id);
    this.bytes.delete(id);
    return bytes;
  }

  bytes_answer(bytes) {
    if (!bytes || bytes.length === 0) return { ok: true, bytes: '' };
    const id = String(this.nextBytesId++);
    this.bytes.set(id, Buffer.from(bytes));
    return { ok: true, bytes: `ipc-bytes/${id}` };
  }

  // The reply the shell would give to one posted message.
  handle(message) {
    const { token, cmd, args } = message ?? {};
    this.calls.push({ cmd, args });
    this.tokens.add(token);
    try {
      return this.command(cmd, args ?? {});
    } catch (error) {
      return { ok: false, error: typeof error === 'string' ? error : String(error) };
    }
  }

  command(cmd, args) {
    const ok = (value = null) => ({ ok: true, value });
    const lockFree = new Set(['reentry_gate_state', 'reentry_click', 'call_state', 'call_texts', 'call_action']);
    if (this.gateLocked && !lockFree.has(cmd)) return { ok: false, error: 'reentry_locked' };
    switch (cmd) {
      case 'reentry_gate_state':
        return ok({ locked: this.gateLocked });
      case 'app_state':
        return ok(structuredClone({ ...this.state, locale: this.locale }));
      case 'participants_of_active_entity':
        return ok(structuredClone(this.participants));
      case 'avatar_revisions_of_active_entity':
        return ok(structuredClone(this.avatarRevisions));
      case 'avatar_bytes_of_active_slot':
        return this.bytes_answer(this.avatarBytes[`${args.slotIndex}@${args.revision}`]);
      case 'dispatch':
        this.actions.push(args.action);
        this.apply(args.action);
        return ok(null);
      case 'i18n_current_locale':
        return ok(this.locale);
      case 'i18n_supported_locales':
        return ok(LOCALES);
      case 'i18n_all_keys':
        return ok(Object.keys(this.dictionary()));
      case 'i18n_t': {
        const dict = this.dictionary();
        return ok(Object.prototype.hasOwnProperty.call(dict, args.key) ? dict[args.key] : args.key);
      }
      case 'i18n_set_locale':
        if (LOCALES.some((l) => l.tag === args.tag)) this.locale = args.tag;
        return ok(null);
      case 'screen_protection_state':
        return ok(this.screenProtection);
      case 'connection_resume':
      case 'connection_suspend':
      case 'connection_tick':
      case 'ustanovit_uvelichenie':
        return ok(null);
      case 'delete_key_status':
      case 'update_state':
        return ok(null);
      default:
        return { ok: false, error: `command ${cmd} not found` };
    }
  }

  // Just enough of the core's transition for the screens under test.
  apply(action) {
    const s = this.state;
    const v = action.value ?? {};
    switch (action.type) {
      case 'ToggleConsent':
        s.consent_given = true;
        break;
      case 'ToggleMenu':
        s.menu_open = !s.menu_open;
        break;
      case 'OpenConsentInfo':
        s.overlay = 'ConsentInfo';
        break;
      case 'TapCreateGroup':
        if (!s.consent_given) break;
        s.screen = 'CreateGroup';
        s.create_group_name = '';
        s.create_group_size = 2;
        s.create_group_lifetime = 'Unlimited';
        break;
      case 'SetGroupName':
        s.create_group_name = v.name;
        break;
      case 'SetGroupSize':
        if (v.size >= 2 && v.size <= 10) s.create_group_size = v.size;
        break;
      case 'SetGroupLifetime':
        s.create_group_lifetime = v.lifetime;
        break;
      case 'NavigateBack':
        s.screen = 'Main';
        break;
      case 'CloseOverlay':
        s.overlay = 'None';
        s.previous_overlay = null;
        break;
      case 'OpenGroupsList':
        s.overlay = 'GroupsList';
        break;
      case 'RequestEntityRemoval':
        s.previous_overlay = s.overlay;
        s.overlay = 'RemoveGroupConfirm';
        break;
      case 'SelectEntityByIndex':
        s.overlay = 'None';
        s.active_list = v.list;
        s.active_index = v.index;
        s.screen = 'GroupFeedOwner';
        s.active_group_name = s.groups_list[v.index] ?? null;
        break;
      default:
        break;
    }
  }
}
