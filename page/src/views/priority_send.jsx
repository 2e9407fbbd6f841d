import { useState } from 'react';
import { useI18n } from '../i18n.jsx';
import { format_countdown } from './invite.jsx';
import { DRAFT_MAX_BYTES, utf8_length } from './chat.jsx';
import { PendingFiles, outgoing_files, picked_files, use_pending_files } from './attachments.jsx';

export function PrioritySendOverlay({
  draft,
  blockRemainingSecs,
  diskFull,
  notSaved,
  onSetDraft,
  onSend,
  onAttachFile,
  onSendFiles,
  onCancel,
}) {
  const { t } = useI18n();
  const [text, setText] = useState(draft ?? '');
  const files = use_pending_files();
  const blocked = blockRemainingSecs !== null && blockRemainingSecs !== undefined;

  const attach = async () => {
    const picked = await picked_files(onAttachFile);
    if (!picked) return;
    if (picked.length === 0) {
      // A cancelled dialog still ends any renaming and clears the line.
      files.setEditing(null);
      files.setRefusal(null);
      return;
    }
    files.add(picked);
  };

  // Bounded like the chat's draft: a change past the limit is refused whole.
  const onInput = (next) => {
    if (utf8_length(next) > DRAFT_MAX_BYTES) return;
    setText(next);
    onSetDraft(next);
  };

  const send = () => {
    if (blocked) return;
    if (files.pending.length > 0) {
      onSendFiles(outgoing_files(files.pending));
      files.clear();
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
        <div
          data-testid="priority_compose_field"
          style={{ border: '1px solid var(--border)', borderRadius: 6, padding: 6 }}
        >
          <textarea
            data-testid="priority_send_input"
            value={text}
            placeholder={t('chat.input_placeholder')}
            onChange={(e) => onInput(e.target.value)}
            style={{
              width: '100%',
              minHeight: 64,
              resize: 'none',
              border: 'none',
              outline: 'none',
              fontFamily: 'inherit',
              fontSize: 14,
              background: 'transparent',
            }}
          />
          <PendingFiles prefix="priority" variant="panel" files={files} />
        </div>
      )}
      {diskFull && (
        <div data-testid="priority_disk_full" role="alert" style={{ fontSize: 12, color: 'var(--danger)' }}>
          {t('chat.disk_full')}
        </div>
      )}
      {notSaved && (
        <div data-testid="priority_not_saved" role="alert" style={{ fontSize: 12, color: 'var(--danger)' }}>
          {t('chat.not_saved')}
        </div>
      )}
      {files.refusal && (
        <div data-testid="priority_drop_refusal" style={{ fontSize: 12, color: 'var(--danger)' }}>
          {t(files.refusal)}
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
