import { useRef } from 'react';

// No zero and no letter O: the two are too easy to confuse when read aloud.
export const INVITE_CODE_ALPHABET = '123456789ABCDEFGHIJKLMNPQRSTUVWXYZ';
export const INVITE_CODE_LENGTH = 8;

export function normalize_invite_code(text) {
  const out = [];
  for (const ch of String(text ?? '').toUpperCase()) {
    if (INVITE_CODE_ALPHABET.includes(ch)) out.push(ch);
    if (out.length === INVITE_CODE_LENGTH) break;
  }
  return out.join('');
}

export function check_invite_code(text) {
  if (typeof text !== 'string' || text.length !== INVITE_CODE_LENGTH) return null;
  for (const ch of text) {
    if (!INVITE_CODE_ALPHABET.includes(ch)) return null;
  }
  return text;
}

function CodeBox({ index, ch }) {
  return (
    <span
      data-testid={`invite_code_box_${index}`}
      style={{
        width: 40,
        height: 56,
        border: '1px solid var(--border)',
        borderRadius: 6,
        display: 'flex',
        alignItems: 'center',
        justifyContent: 'center',
        fontFamily: 'monospace',
        fontSize: 32,
        fontWeight: 600,
      }}
    >
      {ch}
    </span>
  );
}

export function InviteCodeBoxes({ value, onChange }) {
  const inputRef = useRef(null);
  const code = value ?? '';
  const boxes = [];
  for (let i = 0; i < INVITE_CODE_LENGTH; i += 1) {
    boxes.push(<CodeBox key={i} index={i} ch={code[i] ?? ''} />);
    if (i === 3) {
      boxes.push(
        <span
          key="sep"
          data-testid="invite_code_separator"
          style={{ fontFamily: 'monospace', fontSize: 24, color: 'var(--text-secondary)' }}
        >
          —
        </span>,
      );
    }
  }
  return (
    <div
      data-testid="invite_code_boxes"
      onClick={() => inputRef.current?.focus()}
      style={{ position: 'relative', display: 'flex', justifyContent: 'center', alignItems: 'center', gap: 8 }}
    >
      {boxes}
      <input
        ref={inputRef}
        data-testid="invite_code_hidden_input"
        inputMode="text"
        autoComplete="one-time-code"
        autoCapitalize="characters"
        spellCheck={false}
        maxLength={INVITE_CODE_LENGTH}
        value={code}
        onChange={(e) => onChange?.(normalize_invite_code(e.target.value))}
        style={{
          position: 'absolute',
          inset: 0,
          width: '100%',
          height: '100%',
          opacity: 0,
          border: 'none',
          background: 'transparent',
        }}
      />
    </div>
  );
}
