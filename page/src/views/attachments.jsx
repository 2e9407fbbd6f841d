import { useCallback, useEffect, useRef, useState } from 'react';
import { useI18n } from '../i18n.jsx';
import { format_file_size } from '../units.js';

export const MAX_PENDING_FILES = 10;
export const REFUSAL_SHOW_MS = 5000;

const DANGER = '#DC2626';
const TEXT_SECONDARY = '#3C3C3C';
const BORDER = '#3C3C3C';

// Ids built from a pending file's position: the first has no suffix.
export const pending_suffix = (i) => (i === 0 ? '' : `_${i}`);

// Head and tail of a file name, in code points: the tail keeps the extension
// with the four characters before it, or the last eight characters.
export function split_file_name(name) {
  const chars = Array.from(name ?? '');
  const dot = chars.lastIndexOf('.');
  const ext = dot > 0 ? chars.length - dot : 0;
  const tailLength = ext >= 1 && ext <= 12 ? ext + 4 : 8;
  const cut = Math.max(0, chars.length - tailLength);
  return { head: chars.slice(0, cut).join(''), tail: chars.slice(cut).join('') };
}

// parts_done of parts_total as a whole percentage, halves upwards.
export function progress_percent(done, total) {
  const d = Number(done) || 0;
  const t = Number(total) || 0;
  if (t <= 0) return 0;
  return Math.floor((200 * d + t) / (2 * t));
}

// The id's hex text as bytes, two digits a byte; a trailing single digit is
// not part of any byte.
export function attachment_id_bytes(hex) {
  const text = String(hex ?? '');
  const bytes = [];
  for (let i = 0; i + 1 < text.length; i += 2) bytes.push(Number.parseInt(text.slice(i, i + 2), 16));
  return bytes;
}

const IN_PROGRESS = new Set(['Preparing', 'Uploading', 'Downloading']);
const FINISHED = new Set(['Ready', 'Committed', 'DescriptorAcceptedByRelay', 'Sent']);

export function transfer_phase(transfer) {
  if (IN_PROGRESS.has(transfer)) return 'progress';
  if (FINISHED.has(transfer)) return 'finished';
  if (transfer === 'Failed') return 'failed';
  if (transfer === 'Unavailable') return 'unavailable';
  return 'none';
}

// The send list: each path under its edited name, or under the file's own
// name when the edit trims to nothing.
export function outgoing_files(pending) {
  return pending.map((f) => ({ path: f.path, displayName: f.displayName.trim() || f.name }));
}

// What the file dialog gave as a list; null when it failed or gave nothing
// back, which leaves the pending files as they are.
export async function picked_files(pick) {
  let answer;
  try {
    answer = await pick?.();
  } catch {
    return null;
  }
  if (answer === null || answer === undefined) return null;
  return Array.isArray(answer) ? answer : [answer];
}

// Pending files, the one being renamed, and the refusal line with its
// timer, as the chat composer and the priority panel both keep them.
export function use_pending_files() {
  const [pending, setPendingState] = useState([]);
  const [editing, setEditing] = useState(null);
  const [refusal, setRefusal] = useState(null);
  const pendingRef = useRef(pending);

  const setPending = useCallback((next) => {
    pendingRef.current = typeof next === 'function' ? next(pendingRef.current) : next;
    setPendingState(pendingRef.current);
  }, []);

  // The time restarts only when the key changes.
  useEffect(() => {
    if (!refusal) return undefined;
    const timer = setTimeout(() => setRefusal(null), REFUSAL_SHOW_MS);
    return () => clearTimeout(timer);
  }, [refusal]);

  // All or nothing: a list that would pass the limit adds no file.
  const add = useCallback(
    (files) => {
      if (!files || files.length === 0) return;
      if (pendingRef.current.length + files.length > MAX_PENDING_FILES) {
        setRefusal('chat.attachment_limit');
        return;
      }
      setPending((list) => [
        ...list,
        ...files.map((f) => ({ path: f.path, name: f.name, size: f.size, displayName: f.name })),
      ]);
      setEditing(null);
      setRefusal(null);
    },
    [setPending],
  );

  const rename = useCallback(
    (i, displayName) => setPending((list) => list.map((f, k) => (k === i ? { ...f, displayName } : f))),
    [setPending],
  );
  const remove = useCallback(
    (i) => {
      setPending((list) => list.filter((_, k) => k !== i));
      setEditing(null);
    },
    [setPending],
  );
  const clear = useCallback(() => {
    setPending([]);
    setEditing(null);
  }, [setPending]);
  const reset = useCallback(() => {
    clear();
    setRefusal(null);
  }, [clear]);

  return { pending, editing, refusal, setEditing, setRefusal, add, rename, remove, clear, reset };
}

// One pending file. The chat's chip shows the name in two pieces with its
// size; the priority panel's shows the whole name inline.
export function PendingFileChip({ prefix, variant, file, index, editing, onStartEdit, onEndEdit, onRename, onRemove }) {
  const { t } = useI18n();
  const s = pending_suffix(index);
  const inputRef = useRef(null);
  const chat = variant === 'chat';
  useEffect(() => {
    if (editing) inputRef.current?.focus();
  }, [editing]);
  const { head, tail } = split_file_name(file.displayName);
  const plain = { background: 'none', border: 'none', cursor: 'pointer', padding: 0, fontSize: 12, flexShrink: 0 };
  const chipStyle = chat
    ? {
        display: 'flex',
        alignItems: 'center',
        gap: 4,
        fontSize: 12,
        border: `1px solid ${BORDER}`,
        borderRadius: 4,
        padding: '2px 6px',
        alignSelf: 'flex-start',
        maxWidth: '100%',
        minWidth: 0,
        color: TEXT_SECONDARY,
      }
    : {
        display: 'inline-flex',
        alignItems: 'center',
        gap: 4,
        fontSize: 12,
        color: 'var(--text-secondary)',
        margin: '2px 6px 2px 0',
      };
  return (
    <span data-testid={`${prefix}_pending_attachment${s}`} style={chipStyle}>
      <span aria-hidden="true">📄</span>
      {editing ? (
        <input
          ref={inputRef}
          data-testid={`${prefix}_pending_attachment_name_input${s}`}
          value={file.displayName}
          onChange={(e) => onRename(e.target.value)}
          onBlur={onEndEdit}
          onKeyDown={(e) => {
            if (e.key === 'Enter') {
              e.preventDefault();
              onEndEdit();
            } else if (e.key === 'Escape') {
              e.preventDefault();
              onRename(file.name);
              onEndEdit();
            }
          }}
          style={chat ? { fontSize: 12, minWidth: 120, width: 200, maxWidth: 260 } : { fontSize: 12 }}
        />
      ) : chat ? (
        <span
          data-testid={`${prefix}_pending_attachment_name${s}`}
          title={file.displayName}
          style={{ display: 'flex', minWidth: 0, overflow: 'hidden' }}
        >
          <span style={{ whiteSpace: 'nowrap', overflow: 'hidden', textOverflow: 'ellipsis', minWidth: 0 }}>
            {head}
          </span>
          <span style={{ whiteSpace: 'nowrap', flexShrink: 0 }}>{tail}</span>
        </span>
      ) : (
        <span data-testid={`${prefix}_pending_attachment_name${s}`} style={{ overflowWrap: 'anywhere' }}>
          {file.displayName}
        </span>
      )}
      {chat && <span style={{ whiteSpace: 'nowrap', flexShrink: 0 }}>{format_file_size(file.size, t)}</span>}
      <button
        type="button"
        data-testid={`${prefix}_pending_attachment_name_edit${s}`}
        aria-label={t(editing ? 'chat.attachment_name_edit_done' : 'chat.attachment_name_edit')}
        onMouseDown={(e) => e.preventDefault()}
        onClick={editing ? onEndEdit : onStartEdit}
        style={plain}
      >
        {editing ? '✓' : '✎'}
      </button>
      <button
        type="button"
        data-testid={`${prefix}_pending_attachment_remove${s}`}
        aria-label={t('chat.attachment_remove_choice')}
        onClick={onRemove}
        style={{ ...plain, color: chat ? DANGER : 'var(--danger)' }}
      >
        ✕
      </button>
    </span>
  );
}

// The chips of one pending list, wired to its state.
export function PendingFiles({ prefix, variant, files }) {
  return files.pending.map((file, i) => (
    <PendingFileChip
      key={`${file.path}:${i}`}
      prefix={prefix}
      variant={variant}
      file={file}
      index={i}
      editing={files.editing === i}
      onStartEdit={() => files.setEditing(i)}
      onEndEdit={() => files.setEditing((e) => (e === i ? null : e))}
      onRename={(name) => files.rename(i, name)}
      onRemove={() => files.remove(i)}
    />
  ));
}

const stop = (fn) => (e) => {
  e.stopPropagation();
  fn();
};

export function AttachmentRow({ attachment, fromSelf, saved, openFailed, onSave, onOpen, onCancel, onRequestAgain }) {
  const { t } = useI18n();
  const a = attachment ?? {};
  const id = String(a.attachment_id ?? '');
  const filename = a.filename ?? '';
  const phase = transfer_phase(a.transfer);
  const small = { fontSize: 11 };
  const link = {
    background: 'none',
    border: 'none',
    padding: 0,
    cursor: 'pointer',
    fontSize: 12,
    color: TEXT_SECONDARY,
  };
  return (
    <div
      data-testid={`attachment_${id}`}
      data-transfer={a.transfer ?? ''}
      style={{
        border: `1px solid ${BORDER}`,
        borderRadius: 6,
        marginTop: 6,
        padding: '4px 6px',
        display: 'flex',
        flexDirection: 'column',
        gap: 4,
      }}
    >
      <div style={{ display: 'flex', gap: 8, alignItems: 'baseline' }}>
        <span
          data-testid={`attachment_${id}_name`}
          style={{ flex: 1, minWidth: 0, overflowWrap: 'anywhere', wordBreak: 'break-all' }}
        >
          {filename}
        </span>
        <span style={{ ...small, color: TEXT_SECONDARY, whiteSpace: 'nowrap' }}>{format_file_size(a.size, t)}</span>
      </div>
      {phase === 'progress' && (
        <div style={{ display: 'flex', gap: 12, alignItems: 'center' }}>
          <span data-testid={`attachment_${id}_progress`} style={{ ...small, color: TEXT_SECONDARY }}>
            {`${progress_percent(a.parts_done, a.parts_total)}%`}
          </span>
          {fromSelf && (
            <button
              type="button"
              data-testid={`attachment_${id}_cancel`}
              aria-label={t('chat.attachment_cancel')}
              onClick={stop(() => onCancel(id))}
              style={link}
            >
              ✕
            </button>
          )}
        </div>
      )}
      {phase === 'finished' && (
        <div style={{ display: 'flex', gap: 12 }}>
          <button
            type="button"
            data-testid={`attachment_${id}_save`}
            onClick={stop(() => onSave(id, filename))}
            style={link}
          >
            {t('chat.attachment_save')}
          </button>
          <button
            type="button"
            data-testid={`attachment_${id}_open`}
            onClick={stop(() => onOpen(id, filename, saved === true))}
            style={link}
          >
            {t('chat.attachment_open')}
          </button>
        </div>
      )}
      {openFailed && (
        <div data-testid={`attachment_${id}_open_failed`} style={{ ...small, color: DANGER }}>
          {t('chat.attachment_open_failed')}
        </div>
      )}
      {a.waiting_for_room === true && (
        <div data-testid={`attachment_${id}_waiting_room`} style={{ ...small, color: TEXT_SECONDARY }}>
          {t('chat.attachment_waiting_room')}
        </div>
      )}
      {phase === 'failed' && (
        <div data-testid={`attachment_${id}_failed`} style={{ ...small, color: DANGER }}>
          {t('chat.attachment_failed')}
        </div>
      )}
      {phase === 'unavailable' && (
        <>
          <div data-testid={`attachment_${id}_unavailable`} style={small}>
            {t('chat.attachment_unavailable')}
          </div>
          <button
            type="button"
            data-testid={`attachment_${id}_request_again`}
            onClick={stop(() => onRequestAgain(id))}
            style={{ ...link, alignSelf: 'flex-start' }}
          >
            {t('chat.attachment_request_again')}
          </button>
        </>
      )}
    </div>
  );
}
