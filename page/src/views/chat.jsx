import { memo, useEffect, useLayoutEffect, useRef, useState } from 'react';
import { useI18n } from '../i18n.jsx';
import { fill_slot } from '../fill.js';
import { group_digits } from '../units.js';
import { AppHeader, SignalDots } from '../header.jsx';
import { invoke as ipcInvoke } from '../ipc.js';
import { use_drop_zone } from '../drop_zones.js';
import { press_handlers } from '../tap.js';
import { create_chat_loader } from './chat_loader.js';
import { WindowedRows } from './windowed_rows.jsx';
import {
  AttachmentRow,
  PendingFiles,
  attachment_id_bytes,
  outgoing_files,
  picked_files,
  use_pending_files,
} from './attachments.jsx';

export const DRAFT_MAX_BYTES = 24000;
export const DRAFT_APPROX_CHARS = 12000;
export const COLLAPSED_LINES = 5;
export const LINE_HEIGHT = 1.35;
export const NOTICE_SHOW_MS = 5000;
export const SCROLL_PIN_PX = 100;
export const OVERFLOW_TOLERANCE_PX = 2;
export const FONT_STEP_MIN = -5;
export const FONT_STEP_MAX = 5;

export const CHAT_COLORS = {
  background: '#FFFFFF',
  textPrimary: '#1A1A1A',
  textSecondary: '#3C3C3C',
  border: '#3C3C3C',
  disabled: '#B4B4B4',
  success: '#228B22',
  danger: '#DC2626',
  selected: '#E8E8E8',
};

const ACKED_BORDER = '#16A34A';
const UNACKED_BORDER = '#C0392B';
const PLAIN_BORDER = '#3C3C3C';
const FADED_TEXT = '#8A8A8A';

const encoder = new TextEncoder();
export function utf8_length(text) {
  return encoder.encode(text ?? '').length;
}

// With the digit groups of the interface language.
export function fill_size_limits(text, locale) {
  return fill_slot(
    fill_slot(text, '{bytes}', group_digits(DRAFT_MAX_BYTES, locale)),
    '{chars}',
    group_digits(DRAFT_APPROX_CHARS, locale),
  );
}

export function format_block_remaining(secs) {
  const s = Math.max(0, Math.floor(secs));
  const two = (n) => String(n).padStart(2, '0');
  const days = Math.floor(s / 86400);
  const hours = Math.floor((s % 86400) / 3600);
  const minutes = Math.floor((s % 3600) / 60);
  const seconds = s % 60;
  if (days > 0) return [days, hours, minutes].map(two).join(':');
  if (hours > 0) return [hours, minutes, seconds].map(two).join(':');
  return [minutes, seconds].map(two).join(':');
}

export function is_attachment_caption(msg) {
  const text = msg?.text ?? '';
  return (msg?.attachments ?? []).some((a) => a.filename && text.includes(a.filename));
}

export function chat_font_size(step) {
  return Math.max(7, Math.min(17, 12 + step));
}

export function MessageBubble({
  tid,
  channel,
  index,
  msg,
  fontSize,
  expanded,
  selected,
  onToggleSelect,
  onAcknowledgePriority,
  onToggleExpand,
  savedAttachments,
  openFailedAttachments,
  onSaveAttachment,
  onOpenAttachment,
  onCancelAttachment,
  onRequestAttachmentAgain,
}) {
  const { t } = useI18n();
  const textRef = useRef(null);
  const [overflows, setOverflows] = useState(false);
  const pending = msg.delivery === 'Pending';
  const sending = msg.delivery === 'Sending';
  const priority = msg.is_priority === true;
  const awaitingAck = priority && !msg.from_self && !msg.acknowledged;
  const caption = is_attachment_caption(msg);
  const attachments = msg.attachments ?? [];

  useLayoutEffect(() => {
    const el = textRef.current;
    if (!el) return;
    setOverflows(el.scrollHeight - el.clientHeight > OVERFLOW_TOLERANCE_PX);
  }, [msg.text, fontSize, expanded, caption]);

  let borderColor = PLAIN_BORDER;
  if (priority) borderColor = msg.acknowledged ? ACKED_BORDER : UNACKED_BORDER;
  const borderWidth = (pending || sending) && !priority ? 2 : 1;

  const onClick = () => {
    if (priority) {
      if (awaitingAck) onAcknowledgePriority(index);
      return;
    }
    onToggleSelect(index);
  };

  const flag = (b) => (b ? 'true' : 'false');
  return (
    <div style={{ display: 'flex', justifyContent: msg.from_self ? 'flex-end' : 'flex-start', marginBottom: 6 }}>
      <div
        data-testid={`${tid}_bubble_${index}`}
        data-selected={flag(selected)}
        data-delivery={msg.delivery ?? ''}
        data-priority={flag(priority)}
        data-acknowledged={flag(msg.acknowledged === true)}
        data-pending={flag(pending)}
        data-sending={flag(sending)}
        onClick={onClick}
        style={{
          maxWidth: '78%',
          borderRadius: 8,
          fontSize,
          cursor: 'pointer',
          padding: '6px 10px',
          border: `${borderWidth}px ${sending ? 'dashed' : 'solid'} ${borderColor}`,
          background: selected ? CHAT_COLORS.selected : CHAT_COLORS.background,
          color: pending || sending ? FADED_TEXT : CHAT_COLORS.textPrimary,
          boxSizing: 'border-box',
        }}
      >
        {awaitingAck && (
          <div
            data-testid={`${channel ? 'channel_' : ''}priority_incoming_marker_${index}`}
            style={{
              minWidth: 16,
              minHeight: 16,
              display: 'inline-flex',
              alignItems: 'center',
              justifyContent: 'center',
              border: `2px solid ${UNACKED_BORDER}`,
              borderRadius: 2,
              fontWeight: 700,
              fontSize: 11,
              color: UNACKED_BORDER,
              marginBottom: 4,
            }}
          >
            !
          </div>
        )}
        {!caption && (
          <div
            ref={textRef}
            style={{
              lineHeight: LINE_HEIGHT,
              whiteSpace: 'pre-wrap',
              overflowWrap: 'anywhere',
              wordBreak: 'break-word',
              maxHeight: expanded ? undefined : COLLAPSED_LINES * LINE_HEIGHT * fontSize,
              overflow: 'hidden',
            }}
          >
            {msg.text}
          </div>
        )}
        {attachments.map((a, k) => (
          <AttachmentRow
            key={`${a.attachment_id ?? ''}:${k}`}
            attachment={a}
            fromSelf={msg.from_self === true}
            saved={savedAttachments?.has(a.attachment_id) === true}
            openFailed={openFailedAttachments?.has(a.attachment_id) === true}
            onSave={onSaveAttachment}
            onOpen={onOpenAttachment}
            onCancel={onCancelAttachment}
            onRequestAgain={onRequestAttachmentAgain}
          />
        ))}
        {pending && (
          <div
            data-testid={`${tid}_pending_${index}`}
            className="small-text"
            aria-live="polite"
            style={{ color: CHAT_COLORS.textSecondary, fontSize: 11 }}
          >
            {t(priority ? 'offline.priority_queued' : 'offline.message_queued')}
          </div>
        )}
        {sending && (
          <div
            data-testid={`${tid}_sending_${index}`}
            className="small-text"
            aria-live="polite"
            style={{ color: CHAT_COLORS.textSecondary, fontSize: 11 }}
          >
            {t('chat.sending')}
          </div>
        )}
        {(overflows || expanded) && (
          <div
            data-testid={channel ? `${tid}_expand_toggle` : `${tid}_expand_toggle_${index}`}
            role="button"
            onClick={(e) => {
              e.stopPropagation();
              onToggleExpand(index);
            }}
            style={{ textAlign: 'center', color: CHAT_COLORS.textSecondary, cursor: 'pointer' }}
          >
            {expanded ? '⌃' : '⌄'}
          </div>
        )}
      </div>
    </div>
  );
}

// A row drawn again with what it had (the list scrolled) is left alone.
const WindowedBubble = memo(MessageBubble);

function plain_text_button(color) {
  return { background: 'none', border: 'none', color, fontSize: 14, cursor: 'pointer', padding: '4px 8px' };
}

const fontButton = {
  width: 22,
  height: 22,
  borderRadius: '50%',
  border: 'none',
  background: '#B4B4B4',
  color: '#FFFFFF',
  fontSize: 11,
  padding: 0,
  cursor: 'pointer',
  lineHeight: 1,
};

export function ChatView({
  mode,
  otherName,
  messages,
  showChannelPlusOneBadge,
  chatExpanded,
  chatSelection,
  selectionConfirming,
  blockRemainingSecs,
  priorityBlockRemainingSecs,
  historyUnreadable,
  dialogDraft,
  dialogKey,
  regularUnread,
  priorityUnread,
  onBack,
  onLongTapPeer,
  onCreateChannelPlusOne,
  onVoiceCall,
  onToggleSelect,
  onAcknowledgePriority,
  onToggleExpand,
  onCancelSelection,
  onRequestDelete,
  onConfirmDelete,
  onDraftChange,
  onSendMessage,
  onSendChannelPriority,
  diskFull,
  notSaved,
  textTooLong,
  savedAttachments,
  openFailedAttachments,
  onAttachFile,
  onDescribeDroppedFile,
  onSendFiles,
  onSendChannelPriorityFiles,
  onCancelAttachment,
  onRequestAttachmentAgain,
  onSaveAttachment,
  onOpenAttachment,
}) {
  const { t, locale } = useI18n();
  const channel = mode === 'channel';
  const tid = channel ? 'channel_chat' : 'chat';
  const [draft, setDraft] = useState(dialogDraft ?? '');
  const [fontStep, setFontStep] = useState(0);
  const [sizeWarning, setSizeWarning] = useState(false);
  const warningTimer = useRef(null);
  const listRef = useRef(null);
  const pinRef = useRef({ height: null, key: undefined });
  const frameRef = useRef(null);
  const rowsApi = useRef(null);
  const composerRef = useRef(null);
  const files = use_pending_files();
  // Raised with every new dialog, so that files described for the previous
  // one are not added to this one.
  const dropGeneration = useRef(0);
  const savedSet = new Set(savedAttachments ?? []);
  const openFailedSet = new Set(openFailedAttachments ?? []);
  const fontSize = chat_font_size(fontStep);
  const selection = chatSelection ?? [];
  const expandedSet = new Set(chatExpanded ?? []);
  const selectedSet = new Set(selection);
  const list = messages ?? [];

  useEffect(() => {
    setDraft(dialogDraft ?? '');
    dropGeneration.current += 1;
    files.reset();
    // Only a new dialog takes the stored draft again.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [dialogKey]);

  // Any path that is not a regular file refuses the whole drop.
  const onDrop = async (paths) => {
    const generation = dropGeneration.current;
    const described = await Promise.all(
      paths.map((path) =>
        Promise.resolve()
          .then(() => onDescribeDroppedFile?.(path))
          .catch(() => null),
      ),
    );
    if (generation !== dropGeneration.current) return;
    if (described.some((d) => !d || typeof d.path !== 'string')) {
      files.setRefusal('chat.attachment_drop_not_a_file');
      return;
    }
    files.add(described);
  };
  const hoverList = use_drop_zone({ id: 'chat_messages', modal: false, ref: listRef, onDrop });
  const hoverComposer = use_drop_zone({ id: 'chat_composer', modal: false, ref: composerRef, onDrop });

  useEffect(
    () => () => {
      clearTimeout(warningTimer.current);
      if (frameRef.current) cancelAnimationFrame(frameRef.current);
    },
    [],
  );

  // Stay at the end while the reader is near it; the first layout of a
  // dialog does not scroll.
  useLayoutEffect(() => {
    const el = listRef.current;
    if (!el) return;
    const pin = pinRef.current;
    const previous = pin.key === dialogKey ? pin.height : null;
    pin.key = dialogKey;
    pin.height = el.scrollHeight;
    if (previous === null) return;
    if (previous - el.scrollTop - el.clientHeight < SCROLL_PIN_PX) {
      const toBottom = () => {
        el.scrollTop = el.scrollHeight - el.clientHeight;
        rowsApi.current?.pinEnd();
        pin.height = el.scrollHeight;
      };
      toBottom();
      if (frameRef.current) cancelAnimationFrame(frameRef.current);
      frameRef.current = requestAnimationFrame(() => {
        frameRef.current = null;
        toBottom();
      });
    }
  }, [list.length, dialogKey]);

  const showWarning = () => {
    setSizeWarning(true);
    if (warningTimer.current) return;
    warningTimer.current = setTimeout(() => {
      warningTimer.current = null;
      setSizeWarning(false);
    }, NOTICE_SHOW_MS);
  };
  const hideWarning = () => {
    clearTimeout(warningTimer.current);
    warningTimer.current = null;
    setSizeWarning(false);
  };

  const onInput = (e) => {
    const text = e.target.value;
    if (utf8_length(text) > DRAFT_MAX_BYTES) {
      showWarning();
      return;
    }
    hideWarning();
    setDraft(text);
    onDraftChange(text);
  };

  const hasFiles = files.pending.length > 0;
  const hasContent = draft.trim() !== '' || hasFiles;
  const sendEnabled = hasContent && (blockRemainingSecs === null || blockRemainingSecs === undefined);
  const priorityBlocked = priorityBlockRemainingSecs !== null && priorityBlockRemainingSecs !== undefined;
  const priorityEnabled = hasContent && !priorityBlocked;
  const blocked = blockRemainingSecs !== null && blockRemainingSecs !== undefined;
  const dragHover = hoverList || hoverComposer;

  const attach = async () => {
    const picked = await picked_files(onAttachFile);
    if (picked) files.add(picked);
  };

  // Files go without the typed text: the core writes their caption.
  const sendFiles = (callback) => {
    callback?.(outgoing_files(files.pending));
    files.clear();
    setDraft('');
    onDraftChange('');
  };

  // A send the core refused for a full disk gives its text back to the
  // composer, unless something new was typed meanwhile.
  const keepIfRefused = (text, sent) => {
    Promise.resolve(sent)
      .then((refused) => {
        if (refused !== true) return;
        setDraft((now) => {
          if (now !== '') return now;
          onDraftChange(text);
          return text;
        });
      })
      .catch(() => {});
  };

  const send = () => {
    if (!sendEnabled) return;
    if (hasFiles) {
      sendFiles(onSendFiles);
      return;
    }
    const text = draft.trim();
    if (!text) return;
    const sent = onSendMessage(text);
    setDraft('');
    keepIfRefused(text, sent);
  };
  const sendPriority = () => {
    if (!priorityEnabled) return;
    if (hasFiles) {
      sendFiles(onSendChannelPriorityFiles);
      return;
    }
    const text = draft.trim();
    if (!text) return;
    const sent = onSendChannelPriority(text);
    setDraft('');
    onDraftChange('');
    keepIfRefused(text, sent);
  };

  return (
    <div
      data-testid={`${tid}_screen`}
      style={{
        display: 'flex',
        flexDirection: 'column',
        height: '100%',
        maxHeight: '100vh',
        overflow: 'hidden',
        background: CHAT_COLORS.background,
      }}
    >
      {selection.length > 0 ? (
        <div
          data-testid={`${tid}_selection_bar`}
          style={{
            display: 'flex',
            justifyContent: 'space-between',
            alignItems: 'center',
            borderBottom: `1px solid ${CHAT_COLORS.border}`,
            height: 48,
            flexShrink: 0,
          }}
        >
          <button
            type="button"
            data-testid={`${tid}_cancel_selection`}
            onClick={onCancelSelection}
            style={plain_text_button(CHAT_COLORS.textSecondary)}
          >
            {t('chat.cancel_selection')}
          </button>
          <SignalDots regular={regularUnread} priority={priorityUnread} testIdPrefix="header_notification" />
          <button
            type="button"
            data-testid={`${tid}_delete_selected`}
            onClick={onRequestDelete}
            style={plain_text_button(CHAT_COLORS.danger)}
          >
            {`${t('chat.delete')} ${selection.length}`}
          </button>
        </div>
      ) : (
        <AppHeader
          backTestId={`${tid}_back`}
          onBack={onBack}
          title={otherName}
          titleTestId={`${tid}_peer_name`}
          onTitleDoubleClick={onLongTapPeer}
          regularUnread={regularUnread}
          priorityUnread={priorityUnread}
          voiceCall={{ testId: `${tid}_voice_call`, onPress: onVoiceCall }}
          action={
            channel
              ? { kind: 'settings', testId: 'channel_chat_settings', onPress: onLongTapPeer }
              : showChannelPlusOneBadge
                ? { kind: 'channelPlusOne', onPress: onCreateChannelPlusOne }
                : null
          }
        />
      )}
      <div
        ref={listRef}
        data-testid={`${tid}_messages`}
        onScroll={() => rowsApi.current?.sync()}
        style={{
          flex: 1,
          minHeight: 0,
          overflowY: 'auto',
          overflowAnchor: 'none',
          padding: '8px 10px',
          // Below the offline notice while it shows.
          marginTop: 'var(--offline-notice-space, 0px)',
        }}
      >
        {historyUnreadable && (
          <div
            data-testid={`${tid}_history_unreadable`}
            role="status"
            style={{ fontSize: 12, color: CHAT_COLORS.danger, textAlign: 'center', padding: '4px 0 8px' }}
          >
            {t('chat.history_unreadable')}
          </div>
        )}
        <WindowedRows
          count={list.length}
          listRef={listRef}
          measureKey={fontSize}
          handleRef={rowsApi}
          onSettled={(height) => {
            if (pinRef.current.key === dialogKey) pinRef.current.height = height;
          }}
          renderRow={(i) => (
            <WindowedBubble
              tid={tid}
              channel={channel}
              index={i}
              msg={list[i]}
              fontSize={fontSize}
              expanded={expandedSet.has(i)}
              selected={selectedSet.has(i)}
              onToggleSelect={onToggleSelect}
              onAcknowledgePriority={onAcknowledgePriority}
              onToggleExpand={onToggleExpand}
              savedAttachments={savedSet}
              openFailedAttachments={openFailedSet}
              onSaveAttachment={onSaveAttachment}
              onOpenAttachment={onOpenAttachment}
              onCancelAttachment={onCancelAttachment}
              onRequestAttachmentAgain={onRequestAttachmentAgain}
            />
          )}
        />
      </div>
      <div
        ref={composerRef}
        data-testid={`${tid}_composer`}
        style={{
          display: 'flex',
          alignItems: 'flex-end',
          gap: 8,
          borderTop: `1px solid ${CHAT_COLORS.border}`,
          maxHeight: '50vh',
          padding: 8,
          flexShrink: 0,
        }}
      >
        {blocked ? (
          <div
            data-testid={`${tid}_blocked_field`}
            style={{
              flex: 1,
              minHeight: 44,
              border: `1px solid ${CHAT_COLORS.border}`,
              borderRadius: 6,
              fontSize: 14,
              color: CHAT_COLORS.disabled,
              display: 'flex',
              alignItems: 'center',
              padding: '0 10px',
            }}
          >
            {`${t('chat.send_paused')} • ${format_block_remaining(blockRemainingSecs)}`}
          </div>
        ) : (
          <>
            <span
              data-testid="chat_attach"
              role="button"
              aria-label={t('chat.attach')}
              title={t('chat.attach_file')}
              {...press_handlers(() => {
                attach();
              })}
              style={{ fontSize: 18, cursor: 'pointer', alignSelf: 'center', flexShrink: 0 }}
            >
              📎
            </span>
            <div
              style={{
                flex: 1,
                minWidth: 0,
                position: 'relative',
                display: 'flex',
                flexDirection: 'column',
                border: dragHover ? `2px solid ${CHAT_COLORS.success}` : `1px solid ${CHAT_COLORS.border}`,
                borderRadius: 6,
                minHeight: sizeWarning ? 140 : undefined,
                maxHeight: 'calc(50vh - 17px)',
              }}
            >
              {diskFull && (
                <div
                  data-testid={`${tid}_disk_full`}
                  role="alert"
                  style={{ fontSize: 12, color: CHAT_COLORS.danger, padding: '4px 6px 0' }}
                >
                  {t('chat.disk_full')}
                </div>
              )}
              {notSaved && (
                <div
                  data-testid={`${tid}_not_saved`}
                  role="alert"
                  style={{ fontSize: 12, color: CHAT_COLORS.danger, padding: '4px 6px 0' }}
                >
                  {t('chat.not_saved')}
                </div>
              )}
              {textTooLong && (
                <div
                  data-testid={`${tid}_text_too_long`}
                  role="alert"
                  style={{ fontSize: 12, color: CHAT_COLORS.danger, padding: '4px 6px 0' }}
                >
                  {fill_size_limits(t('chat.size_exceeded'), locale)}
                </div>
              )}
              {files.refusal && (
                <div
                  data-testid={`${tid}_drop_refusal`}
                  style={{ fontSize: 12, color: CHAT_COLORS.danger, padding: '4px 6px 0' }}
                >
                  {t(files.refusal)}
                </div>
              )}
              {hasFiles && (
                <div
                  style={{
                    display: 'flex',
                    flexDirection: 'column',
                    alignItems: 'flex-start',
                    gap: 4,
                    padding: '4px 6px 0',
                    overflowY: 'auto',
                    minHeight: 0,
                    flexShrink: 1,
                  }}
                >
                  <PendingFiles prefix={tid} variant="chat" files={files} />
                </div>
              )}
              <textarea
                data-testid={`${tid}_input`}
                className="chat-input"
                rows={4}
                value={draft}
                onChange={onInput}
                placeholder={`${t('chat.input_placeholder')}\n${fill_size_limits(t('chat.size_hint'), locale)}`}
                style={{
                  minHeight: 96,
                  maxHeight: 160,
                  resize: 'none',
                  border: 'none',
                  outline: 'none',
                  fontSize,
                  padding: 6,
                  background: 'transparent',
                  fontFamily: 'inherit',
                }}
              />
              {sizeWarning && (
                <div
                  data-testid={`${tid}_size_warning`}
                  style={{
                    position: 'absolute',
                    inset: 1,
                    borderRadius: 6,
                    pointerEvents: 'none',
                    background: CHAT_COLORS.background,
                    color: CHAT_COLORS.danger,
                    fontSize: 11,
                    lineHeight: 1.25,
                    whiteSpace: 'pre-line',
                    overflow: 'hidden',
                    padding: 6,
                  }}
                >
                  {`${fill_size_limits(t('chat.size_exceeded'), locale)}\n${t('chat.size_expansion_note')}`}
                </div>
              )}
            </div>
          </>
        )}
        {channel && (
          <button
            type="button"
            data-testid="channel_chat_priority_toggle"
            disabled={!priorityEnabled}
            onClick={sendPriority}
            style={{
              width: 28,
              height: 28,
              fontWeight: 700,
              borderRadius: 4,
              background: 'transparent',
              border: `1px solid ${priorityBlocked ? CHAT_COLORS.disabled : CHAT_COLORS.danger}`,
              color: priorityBlocked ? CHAT_COLORS.disabled : CHAT_COLORS.danger,
              padding: 0,
              cursor: priorityEnabled ? 'pointer' : 'default',
            }}
          >
            !
          </button>
        )}
        <button
          type="button"
          data-testid={`${tid}_send_button`}
          disabled={!sendEnabled}
          onClick={send}
          style={{
            width: 44,
            height: 44,
            border: 'none',
            borderRadius: 6,
            color: '#FFFFFF',
            fontSize: 18,
            background: sendEnabled ? CHAT_COLORS.success : CHAT_COLORS.disabled,
            cursor: sendEnabled ? 'pointer' : 'default',
            flexShrink: 0,
          }}
        >
          {sendEnabled ? '▲' : ''}
        </button>
        <div style={{ display: 'flex', flexDirection: 'column', gap: 4, flexShrink: 0 }}>
          <button
            type="button"
            data-testid={`${tid}_font_inc`}
            onClick={() => setFontStep((s) => Math.min(FONT_STEP_MAX, s + 1))}
            style={fontButton}
          >
            +
          </button>
          <button
            type="button"
            data-testid={`${tid}_font_dec`}
            onClick={() => setFontStep((s) => Math.max(FONT_STEP_MIN, s - 1))}
            style={fontButton}
          >
            −
          </button>
        </div>
      </div>
      {selectionConfirming && (
        <div
          data-testid={`${tid}_delete_confirm`}
          style={{
            position: 'fixed',
            inset: 0,
            background: 'rgba(0,0,0,0.4)',
            display: 'flex',
            alignItems: 'center',
            justifyContent: 'center',
            zIndex: 250,
          }}
        >
          <div style={{ background: CHAT_COLORS.background, minWidth: 240, padding: 16, borderRadius: 8 }}>
            <div style={{ marginBottom: 12, color: CHAT_COLORS.textPrimary }}>
              {`${t('chat.delete_selected_confirm')} (${selection.length})?`}
            </div>
            <div style={{ display: 'flex', justifyContent: 'flex-end', gap: 12 }}>
              <button
                type="button"
                data-testid={`${tid}_delete_confirm_cancel`}
                onClick={onCancelSelection}
                style={plain_text_button(CHAT_COLORS.textSecondary)}
              >
                {t('common.cancel')}
              </button>
              <button
                type="button"
                data-testid={`${tid}_delete_confirm_ok`}
                onClick={onConfirmDelete}
                style={plain_text_button(CHAT_COLORS.danger)}
              >
                {t('chat.delete')}
              </button>
            </div>
          </div>
        </div>
      )}
    </div>
  );
}

// Actions for the chat's callbacks; those that name the peer do nothing
// while no peer is known.
export function chat_callbacks(view, dispatch, invoke = ipcInvoke) {
  const peer = view.dialog_peer_slot;
  const hasPeer = peer !== null && peer !== undefined;
  const unit = (type) => () => dispatch({ type });
  const act = (type, value) => dispatch({ type, value });
  return {
    onBack: unit('NavigateBack'),
    onLongTapPeer: () => {
      if (hasPeer) act('LongTapParticipant', { slot_index: peer });
    },
    onCreateChannelPlusOne: unit('SubmitCreateChannel'),
    onVoiceCall: unit('TapVoiceCall'),
    onToggleSelect: (index) => act('ToggleChatMessageSelected', { index }),
    onAcknowledgePriority: (index) => act('AcknowledgePriority', { message_index: index }),
    onToggleExpand: (index) => act('ToggleChatMessageExpanded', { index }),
    onCancelSelection: unit('CancelChatSelection'),
    onRequestDelete: unit('RequestDeleteChatSelection'),
    onConfirmDelete: unit('ConfirmDeleteChatSelection'),
    onDraftChange: (text) => act('SetDialogDraft', { text }),
    // Both answer whether the core could not store the text (a full disk or
    // another failed write).
    onSendMessage: async (text) => {
      if (!hasPeer) return false;
      await act('SendMessage', { peer_slot_index: peer, text });
      return refused_unsaved(invoke);
    },
    onSendChannelPriority: async (text) => {
      await act('SendChannelPriority', { text });
      return refused_unsaved(invoke);
    },
    onAttachFile: async () => (hasPeer ? invoke('pick_any_files') : null),
    onDescribeDroppedFile: (path) => invoke('describe_dropped_file', { path }),
    onSendFiles: (files) => {
      if (hasPeer) act('SendFiles', { peer_slot_index: peer, files: outgoing_dtos(files), priority: false });
    },
    onSendChannelPriorityFiles: (files) => {
      if (hasPeer) act('SendFiles', { peer_slot_index: peer, files: outgoing_dtos(files), priority: true });
    },
    onCancelAttachment: (id) => {
      if (hasPeer) act('CancelAttachment', { peer_slot_index: peer, attachment_id: attachment_id_bytes(id) });
    },
    onRequestAttachmentAgain: (id) => {
      if (hasPeer) act('RequestAttachmentAgain', { peer_slot_index: peer, attachment_id: attachment_id_bytes(id) });
    },
  };
}

const outgoing_dtos = (files) => files.map((f) => ({ path: f.path, display_name: f.displayName }));

const UNSAVED_ERRORS = ['DiskFull', 'StorageUnavailable', 'TextTooLong'];

async function refused_unsaved(invoke) {
  try {
    return UNSAVED_ERRORS.includes((await invoke('app_state'))?.last_error);
  } catch {
    return false;
  }
}

// Saving and opening files for one visit of a dialog. `saved` maps an
// attachment id to the path it was saved at; `failures` holds the ids whose
// last opening failed. `changed` is told after every change of either.
export function create_attachment_flows({ peer, dispatch, invoke, saved, failures, changed = () => {} }) {
  const hasPeer = peer !== null && peer !== undefined;

  // SaveAttachment to a path; true when the core reported no error.
  async function save_to(id, path) {
    await dispatch({
      type: 'SaveAttachment',
      value: { peer_slot_index: peer, attachment_id: attachment_id_bytes(id), target_path: path },
    });
    const view = await invoke('app_state');
    return view?.last_error === null || view?.last_error === undefined;
  }

  async function save(id, filename) {
    if (!hasPeer) return;
    let path;
    try {
      path = await invoke('pick_save_path', { suggested: filename });
    } catch {
      return;
    }
    if (typeof path !== 'string' || path === '') return;
    try {
      if (!(await save_to(id, path))) return;
    } catch {
      return;
    }
    saved.set(id, path);
    changed();
  }

  function fail(id) {
    failures.add(id);
    changed();
  }

  async function open(id, filename, isSaved) {
    if (!hasPeer) return;
    if (failures.delete(id)) changed();
    if (isSaved && saved.has(id)) {
      try {
        if (await invoke('open_path_with_os', { path: saved.get(id) })) return;
        // The desktop refused it: the next open saves afresh.
        saved.delete(id);
        fail(id);
      } catch {
        fail(id);
      }
      return;
    }
    try {
      const path = await invoke('prepare_open_path', { suggested: filename });
      if (typeof path !== 'string' || path === '') {
        fail(id);
        return;
      }
      if (!(await save_to(id, path))) {
        fail(id);
        return;
      }
      saved.set(id, path);
      changed();
      if (!(await invoke('open_path_with_os', { path }))) fail(id);
    } catch {
      fail(id);
    }
  }

  return { save, open };
}

export function ChatContainer({ state, dispatch, invoke = ipcInvoke, listen }) {
  const [messages, setMessages] = useState([]);
  const dispatchRef = useRef(dispatch);
  dispatchRef.current = dispatch;
  const peer = state.dialog_peer_slot;
  // Both maps live as long as this visit of the dialog.
  const savedPaths = useRef(new Map());
  const openFailures = useRef(new Set());
  const [, setFileMarks] = useState(0);
  const flows = create_attachment_flows({
    peer,
    dispatch: (action) => dispatchRef.current(action),
    invoke,
    saved: savedPaths.current,
    failures: openFailures.current,
    changed: () => setFileMarks((n) => n + 1),
  });

  useEffect(() => {
    const entered =
      peer !== null && peer !== undefined
        ? dispatchRef.current({ type: 'MarkDialogRead', value: { peer_slot_index: peer } })
        : undefined;
    const loader = create_chat_loader({
      invoke,
      ...(listen ? { listen } : {}),
      onMessages: setMessages,
    });
    loader.start(entered).catch(() => {});
    const onVisibility = () => {
      if (document.visibilityState === 'visible') loader.on_visible();
    };
    document.addEventListener('visibilitychange', onVisibility);
    return () => {
      loader.stop();
      document.removeEventListener('visibilitychange', onVisibility);
    };
    // One container per dialog: the frame keys it by screen and peer.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  return (
    <ChatView
      mode={state.screen === 'ChannelChat' ? 'channel' : 'group'}
      otherName={state.dialog_peer_name ?? ''}
      messages={messages}
      showChannelPlusOneBadge={state.can_create_channel_here === true}
      chatExpanded={state.chat_expanded ?? []}
      chatSelection={state.chat_selection ?? []}
      selectionConfirming={state.chat_selection_confirming === true}
      blockRemainingSecs={state.chat_block_remaining_secs ?? null}
      priorityBlockRemainingSecs={state.priority_block_remaining_secs ?? null}
      historyUnreadable={state.chat_history_unreadable === true}
      dialogDraft={state.dialog_draft ?? null}
      dialogKey={peer ?? null}
      diskFull={state.last_error === 'DiskFull'}
      notSaved={state.last_error === 'StorageUnavailable'}
      textTooLong={state.last_error === 'TextTooLong'}
      regularUnread={state.notify_global_regular === true}
      priorityUnread={state.notify_global_priority === true}
      savedAttachments={[...savedPaths.current.keys()]}
      openFailedAttachments={[...openFailures.current]}
      {...chat_callbacks(state, dispatch, invoke)}
      onSaveAttachment={flows.save}
      onOpenAttachment={flows.open}
    />
  );
}
