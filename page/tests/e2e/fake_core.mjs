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

// A QR-looking symbol: the three finder squares and a fixed scatter of
// modules. The page only draws what it is given.
export function sample_qr_matrix(size = 25) {
  const dark = new Array(size * size).fill(false);
  const finder = (r0, c0) => {
    for (let r = 0; r < 7; r += 1) {
      for (let c = 0; c < 7; c += 1) {
        const ring = r === 0 || r === 6 || c === 0 || c === 6;
        const core = r >= 2 && r <= 4 && c >= 2 && c <= 4;
        dark[(r0 + r) * size + c0 + c] = ring || core;
      }
    }
  };
  let seed = 7;
  for (let i = 0; i < dark.length; i += 1) {
    seed = (seed * 1103515245 + 12345) % 2147483648;
    dark[i] = seed % 3 === 0;
  }
  for (const [r, c] of [
    [0, 0],
    [0, size - 7],
    [size - 7, 0],
  ]) {
    for (let r1 = -1; r1 <= 7; r1 += 1) {
      for (let c1 = -1; c1 <= 7; c1 += 1) {
        const rr = r + r1;
        const cc = c + c1;
        if (rr >= 0 && rr < size && cc >= 0 && cc < size) dark[rr * size + cc] = false;
      }
    }
    finder(r, c);
  }
  return { size, dark };
}

// The participant rows as the program sends them.
export function participant(slot, changes = {}) {
  return {
    slot_index: slot,
    display_name: null,
    is_occupied: true,
    is_self: false,
    note_available: true,
    unread_count: 0,
    priority_unacked: 0,
    priority_acked: 0,
    ...changes,
  };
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
    this.reentry = { enabled: false, configured: false, start_clicks: 0, numbers: [], end_clicks: 0 };
    // The clicks that open the gate (null for the empty area), in order.
    this.unlockClicks = null;
    this.unlockProgress = 0;
    this.inviteSeconds = 600;
    this.qr = sample_qr_matrix();
    this.deleteKeyStatus = null;
    // What "startup_problem" answers: null for a start whose store opened.
    this.startupProblem = null;
    // What "delete_local_key" rejects with; undefined keeps it pending.
    this.deleteKeyRefusal = undefined;
    // The open dialog: {address, revision, messages} or null.
    this.dialog = null;
    // The stand-in's files: what describe_dropped_file, decode_invite_image
    // and read_avatar_file answer for a path.
    this.droppedFiles = {};
    this.inviteImages = {};
    this.avatarFiles = {};
    // The file chooser's answer for saving, and the desktop's for opening.
    this.savePath = null;
    this.openAnswer = true;
    this.openSeq = 0;
    this.nextAttachment = 1;
    // Physical pixels of the webview; the tests' window has ratio 1.
    this.webviewSize = { width: 420, height: 760 };
  }

  // A change of the open dialog, the way the core stores one.
  bump_dialog(messages) {
    this.dialog = { ...this.dialog, messages, revision: this.dialog.revision + 1 };
    return { address: this.dialog.address, revision: this.dialog.revision, terminal: false };
  }

  args_of(cmd) {
    return this.calls.filter((c) => c.cmd === cmd).map((c) => c.args);
  }

  // The program's comparison: a click that does not fit starts over.
  reentry_click(slot) {
    if (!this.gateLocked) return { locked: false };
    const expected = this.unlockClicks ?? [];
    const fits = this.unlockProgress < expected.length && expected[this.unlockProgress] === slot;
    this.unlockProgress = fits ? this.unlockProgress + 1 : 0;
    if (this.unlockProgress === expected.length && expected.length > 0) this.gateLocked = false;
    return { locked: this.gateLocked };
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
      case 'call_state':
        return ok(structuredClone(this.callState ?? null));
      case 'call_texts': {
        const dict = this.dictionary();
        return ok(
          Object.fromEntries(
            Object.entries(dict).filter(
              ([k]) => k.startsWith('call.') || k === 'common.cancel' || k === 'common.understood',
            ),
          ),
        );
      }
      case 'call_action':
        return ok(true);
      case 'reentry_click':
        return ok(this.reentry_click(args.slot ?? null));
      case 'reentry_config_read':
        return ok(structuredClone(this.reentry));
      case 'reentry_save':
        this.reentry = {
          enabled: true,
          configured: true,
          start_clicks: args.startClicks,
          numbers: args.numbers,
          end_clicks: args.endClicks,
        };
        return ok(structuredClone(this.reentry));
      case 'reentry_set_enabled':
        if (!this.reentry.configured && args.enabled) return { ok: false, error: 'write_failed' };
        this.reentry.enabled = args.enabled;
        return ok(structuredClone(this.reentry));
      case 'invite_time_remaining_secs':
        return ok(this.state.invite_code ? this.inviteSeconds : null);
      case 'invite_qr_matrix':
        return ok(this.state.invite_code ? this.qr : null);
      case 'delete_key_status':
        return ok(this.deleteKeyStatus);
      case 'delete_local_key':
        if (this.deleteKeyRefusal === undefined) return new Promise(() => {});
        return { ok: false, error: this.deleteKeyRefusal };
      case 'acknowledge_delete_key_result':
        return ok(null);
      case 'startup_problem':
        return ok(structuredClone(this.startupProblem));
      case 'startup_retry':
        return this.startupProblem ? ok(null) : { ok: false, error: 'unavailable' };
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
      case 'i18n_dictionary':
        return ok(structuredClone(this.dictionary()));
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
      case 'update_state':
        return ok(this.update ?? null);
      case 'update_apply':
        return ok(false);
      case 'open_official_site':
        return ok(null);
      case 'pick_any_files':
        return ok(structuredClone(this.pickedFiles ?? []));
      case 'pick_image_file':
        return this.bytes_answer(this.pickedImage ?? null);
      case 'nickname_valid':
        return ok(
          typeof args.candidate === 'string' && args.candidate.trim().length > 0 && args.candidate.length <= 32,
        );
      case 'camera_start':
      case 'camera_stop':
        return ok(null);
      case 'open_dialog_snapshot':
        return ok(structuredClone(this.dialog));
      case 'describe_dropped_file':
        return ok(structuredClone(this.droppedFiles[args.path] ?? null));
      case 'decode_invite_image':
        return ok(this.inviteImages[args.path] ?? null);
      case 'read_avatar_file':
        return this.bytes_answer(this.avatarFiles[args.path] ?? null);
      case 'pick_save_path':
        return ok(this.savePath);
      case 'prepare_open_path':
        this.openSeq += 1;
        return ok(`/tmp/talvir-open-test/${this.openSeq}/${String(args.suggested).split('/').pop()}`);
      case 'open_path_with_os':
        return ok(this.openAnswer);
      case 'plugin:webview|webview_size':
        return ok(structuredClone(this.webviewSize));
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
      case 'OpenAbout':
        s.overlay = 'About';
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
      case 'MenuHome':
        s.menu_open = false;
        s.screen = 'Main';
        break;
      case 'MenuSettings':
        s.menu_open = false;
        s.screen = 'Settings';
        break;
      case 'ToggleDeleteKeyEnabled':
        s.settings_delete_key_enabled = !s.settings_delete_key_enabled;
        break;
      case 'ToggleScreenProtectionDisabled':
        s.settings_screen_protection_disabled = !s.settings_screen_protection_disabled;
        break;
      case 'GenerateGroupInvite':
        s.overlay = 'InviteCode';
        s.invite_code = 'K7M3QX9P';
        break;
      case 'SaveInvite':
        s.overlay = 'None';
        s.invite_code = null;
        break;
      case 'TapPriorityCount':
        s.overlay = 'PriorityList';
        break;
      case 'LongTapParticipant':
        if (s.screen === 'GroupFeedOwner') {
          s.owner_restriction_slot = v.slot_index;
          s.overlay = 'OwnerRestriction';
        } else {
          s.overlay = 'PersonalMute';
        }
        break;
      case 'SetParticipantBlock':
        s.restriction_block_plain = v.block_plain;
        s.restriction_block_priority = v.block_priority;
        s.restriction_block_for_me = v.block_for_me;
        s.restriction_block_for_all = v.block_for_all;
        break;
      case 'RequestRemoveParticipant':
        s.previous_overlay = s.overlay;
        s.overlay = 'RemoveParticipantConfirm';
        break;
      case 'SelectEntityByIndex':
        s.overlay = 'None';
        s.active_list = v.list;
        s.active_index = v.index;
        s.screen = 'GroupFeedOwner';
        s.active_group_name = s.groups_list[v.index] ?? null;
        break;
      case 'ToggleChatMessageSelected': {
        const set = new Set(s.chat_selection);
        if (set.has(v.index)) set.delete(v.index);
        else set.add(v.index);
        s.chat_selection = [...set].sort((a, b) => a - b);
        break;
      }
      case 'CancelChatSelection':
        s.chat_selection = [];
        s.chat_selection_confirming = false;
        break;
      case 'RequestDeleteChatSelection':
        s.chat_selection_confirming = s.chat_selection.length > 0;
        break;
      case 'SubmitJoinByCodeNamed':
        s.join_in_progress = true;
        break;
      case 'SetPriorityDraft':
        s.priority_draft = v.text;
        break;
      case 'CancelPriorityCompose':
        s.overlay = 'None';
        s.priority_draft = null;
        break;
      case 'SetDialogDraft':
        s.dialog_draft = v.text;
        break;
      case 'SendMessage':
        if (this.dialog) {
          const message = {
            from_self: true,
            text: v.text,
            delivery: 'Sent',
            is_priority: false,
            acknowledged: false,
            attachments: [],
            sent_at_unix: 0,
            is_read: true,
          };
          this.bump_dialog([...this.dialog.messages, message]);
        }
        s.dialog_draft = null;
        break;
      case 'SendFiles':
        if (this.dialog) {
          const attachments = v.files.map((f) => ({
            attachment_id: (this.nextAttachment++).toString(16).padStart(32, '0'),
            kind: 0,
            size: this.droppedFiles[f.path]?.size ?? 0,
            mime: 'application/octet-stream',
            filename: f.display_name,
            blurhash: null,
            transfer: 'Preparing',
            parts_total: 0,
            parts_done: 0,
          }));
          const text = attachments.map((a) => a.filename).join(', ');
          const message = {
            from_self: true,
            text,
            delivery: 'Sending',
            is_priority: v.priority,
            acknowledged: false,
            attachments,
            sent_at_unix: 0,
            is_read: true,
          };
          this.bump_dialog([...this.dialog.messages, message]);
        }
        break;
      default:
        break;
    }
  }
}
