import { useEffect, useRef, useState } from 'react';
import { useI18n } from '../i18n.jsx';
import { format_countdown } from './invite.jsx';

export const MAX_PENDING_FILES = 10;
export const REFUSAL_SHOW_MS = 5000;

const suffix = (i) => (i === 0 ? '' : `_${i}`);

// The list to send: each path with its edited name, or the file's own name
// when the edit trims to nothing.
export function outgoing_files(pending) {
  return pending.map((f) => ({ path: f.path, displayName: f.displayName.trim() || f.name }));
}

function PendingChip({ file, index, editing, onStartEdit, onEndEdit, onRename, onRemove }) {
  const { t } = useI18n();
  const s = suffix(index);
  const inputRef = useRef(null);
  useEffect(() => {
    if (editing) inputRef.current?.focus();
  }, [editing]);
  return (
    <span
      data-testid={`priority_pending_attachment${s}`}
      style={{ display: 'inline-flex', alignItems: 'center', gap: 4, fontSize: 12, color: 'var(--text-secondary)', margin: '2px 6px 2px 0' }}
    >
      <span aria-hidden="true">📄</span>
      {editing ? (
        <input
          ref={inputRef}
          data-testid={`priority_pending_attachment_name_input${s}`}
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
          style={{ fontSize: 12 }}
        />
      ) : (
        <span data-testid={`priority_pending_attachment_name${s}`} style={{ overflowWrap: 'anywhere' }}>
          {file.displayName}
        </span>
      )}
      <button
        type="button"
        data-testid={`priority_pending_attachment_name_edit${s}`}
        aria-label={t(editing ? 'chat.attachment_name_edit_done' : 'chat.attachment_name_edit')}
        onMouseDown={(e) => e.preventDefault()}
        onClick={editing ? onEndEdit : onStartEdit}
        style={{ background: 'none', border: 'none', cursor: 'pointer', padding: 0 }}
      >
        {editing ? '✓' : '✎'}
      </button>
      <button
        type="button"
        data-testid={`priority_pending_attachment_remove${s}`}
        aria-label={t('chat.attachment_remove_choice')}
        onClick={onRemove}
        style={{ background: 'none', border: 'none', color: 'var(--danger)', cursor: 'pointer', padding: 0 }}
      >
        ✕
      </button>
    </span>
  );
}

export function PrioritySendOverlay({ draft, blockRemainingSecs, onSetDraft, onSend, onAttachFile, onSendFiles, onCancel }) {
  const { t } = useI18n();
  const [text, setText] = useState(draft ?? '');
  const [pending, setPending] = useState([]);
  const [editing, setEditing] = useState(null);
  const [refusal, setRefusal] = useState(null);
  const blocked = blockRemainingSecs !== null && blockRemainingSecs !== undefined;

  useEffect(() => {
    if (!refusal) return undefined;
    const timer = setTimeout(() => setRefusal(null), REFUSAL_SHOW_MS);
    return () => clearTimeout(timer);
  }, [refusal]);

  const attach = async () => {
    let answer;
    try {
      answer = await onAttachFile();
    } catch {
      return;
    }
    if (answer === null || answer === undefined) return;
    const picked = Array.isArray(answer) ? answer : [answer];
    if (pending.length + picked.length > MAX_PENDING_FILES) {
      setRefusal('chat.attachment_limit');
      return;
    }
    setPending((list) => [...list, ...picked.map((f) => ({ path: f.path, name: f.name, size: f.size, displayName: f.name }))]);
    setEditing(null);
    setRefusal(null);
  };

  const send = () => {
    if (blocked) return;
    if (pending.length > 0) {
      onSendFiles(outgoing_files(pending));
      setPending([]);
      setEditing(null);
      return;
    }
    onSend();
  };

  return (
    <div
      data-testid="priority_send_overlay"
      style={{
        position: 'fixed',
        left: 0,
        right: 0,
        bottom: 0,
        zIndex: 50,
        background: 'var(--background)',
        borderTop: '1px solid var(--border)',
        boxShadow: '0 -4px 16px rgba(0,0,0,.12)',
        padding: '12px 12px 14px',
        display: 'flex',
        flexDirection: 'column',
        gap: 8,
      }}
    >
      <button type="button" data-testid="priority_send_close" className="overlay-close" onClick={onCancel}>
        ✕
      </button>
      <div
        data-testid="priority_send_title"
        style={{ color: 'var(--danger)', fontSize: 11, fontWeight: 400, letterSpacing: '0.04em', paddingRight: 32 }}
      >
        {t('chat.priority_compose_title')}
      </div>
      {blocked ? (
        <div
          data-testid="priority_send_blocked_field"
          style={{
            minHeight: 64,
            border: '1px solid var(--border)',
            borderRadius: 6,
            fontSize: 14,
            color: 'var(--text-secondary)',
            display: 'flex',
            alignItems: 'center',
            padding: '0 10px',
          }}
        >
          {`${t('chat.send_paused')} • ${format_countdown(blockRemainingSecs)}`}
        </div>
      ) : (
        <div data-testid="priority_compose_field" style={{ border: '1px solid var(--border)', borderRadius: 6, padding: 6 }}>
          <textarea
            data-testid="priority_send_input"
            value={text}
            placeholder={t('chat.input_placeholder')}
            onChange={(e) => {
              setText(e.target.value);
              onSetDraft(e.target.value);
            }}
            style={{ width: '100%', minHeight: 64, resize: 'none', border: 'none', outline: 'none', fontFamily: 'inherit', fontSize: 14, background: 'transparent' }}
          />
          {pending.map((file, i) => (
            <PendingChip
              key={`${file.path}:${i}`}
              file={file}
              index={i}
              editing={editing === i}
              onStartEdit={() => setEditing(i)}
              onEndEdit={() => setEditing((e) => (e === i ? null : e))}
              onRename={(name) => setPending((list) => list.map((f, k) => (k === i ? { ...f, displayName: name } : f)))}
              onRemove={() => {
                setPending((list) => list.filter((_, k) => k !== i));
                setEditing(null);
              }}
            />
          ))}
        </div>
      )}
      {refusal && (
        <div data-testid="priority_drop_refusal" style={{ fontSize: 12, color: 'var(--danger)' }}>
          {t(refusal)}
        </div>
      )}
      <div style={{ display: 'flex', alignItems: 'center', gap: 8 }}>
        <span
          data-testid="priority_attach"
          role="button"
          tabIndex={0}
          aria-label={t('chat.attach')}
          title={t('chat.attach_file')}
          onClick={() => {
            attach();
          }}
          style={{ fontSize: 20, cursor: 'pointer' }}
        >
          📎
        </span>
        <button
          type="button"
          data-testid="priority_send_button"
          className={`btn${blocked ? ' disabled' : ''}`}
          disabled={blocked}
          onClick={send}
          style={{ flex: '0 0 50%' }}
        >
          ➤
        </button>
        <button
          type="button"
          data-testid="priority_cancel_button"
          className="btn"
          onClick={onCancel}
          style={{ flex: 1, background: '#FFFFFF', color: 'var(--text-secondary)', borderColor: 'var(--border)' }}
        >
          {t('common.cancel')}
        </button>
      </div>
    </div>
  );
}
