import { useEffect, useRef, useState } from 'react';
import { invoke as ipcInvoke } from '../ipc.js';
import { useI18n } from '../i18n.jsx';
import { use_drop_zone } from '../drop_zones.js';

export const AVATAR_PREVIEW_PX = 200;
export const AVATAR_OUTPUT_PX = 256;
export const AVATAR_MAX_BYTES = 32 * 1024;
export const AVATAR_JPEG_QUALITIES = [0.82, 0.7, 0.55, 0.4];
export const ZOOM_MIN = 1;
export const ZOOM_MAX = 4;
export const WHEEL_STEP = 1 / 500;
export const REFUSAL_SHOW_MS = 5000;

export function ProfileEditor({ currentName, lastError, onSave }) {
  const { t } = useI18n();
  const [text, setText] = useState(currentName ?? '');
  return (
    <div data-testid="self_profile_edit_overlay">
      <h3 style={{ margin: '0 0 8px' }}>{t('profile.edit_title')}</h3>
      <div
        data-testid="self_profile_nickname_label"
        className="small-text"
        style={{ textTransform: 'uppercase', letterSpacing: '0.1em' }}
      >
        {t('profile.self_profile')}
      </div>
      <input
        data-testid="self_profile_nickname_input"
        className="field"
        style={{ marginTop: 6 }}
        placeholder={t('join.nickname_placeholder')}
        value={text}
        onChange={(e) => setText(e.target.value)}
      />
      {lastError === 'InvalidNickname' && (
        <div
          data-testid="self_profile_nickname_error"
          className="small-text"
          style={{ color: 'var(--danger)', marginTop: 8 }}
        >
          {t('profile.nickname_invalid')}
        </div>
      )}
      <button
        type="button"
        data-testid="self_profile_nickname_save"
        className="btn"
        style={{ marginTop: 12, width: '100%' }}
        onClick={() => onSave(text.trim() === '' ? null : text)}
      >
        {t('profile.nickname_save')}
      </button>
    </div>
  );
}

export function cover_scale(picture) {
  if (!picture) return 1;
  return Math.max(AVATAR_PREVIEW_PX / picture.width, AVATAR_PREVIEW_PX / picture.height);
}

export function next_zoom(zoom, deltaY) {
  return Math.min(ZOOM_MAX, Math.max(ZOOM_MIN, zoom - deltaY * WHEEL_STEP));
}

export function draw_avatar_square(ctx, side, picture, zoom, offset) {
  if (!picture) return;
  const k = (cover_scale(picture) * zoom * side) / AVATAR_PREVIEW_PX;
  const w = picture.width * k;
  const h = picture.height * k;
  ctx.fillStyle = '#fff';
  ctx.fillRect(0, 0, side, side);
  const unit = side / AVATAR_PREVIEW_PX;
  ctx.drawImage(picture.image, side / 2 - w / 2 + offset.x * unit, side / 2 - h / 2 + offset.y * unit, w, h);
}

function canvas_jpeg(canvas, quality) {
  return new Promise((resolve) => {
    if (typeof canvas.toBlob !== 'function') {
      resolve(null);
      return;
    }
    canvas.toBlob((blob) => resolve(blob), 'image/jpeg', quality);
  });
}

// The first quality whose JPEG fits, or null.
export async function encode_avatar(canvas, encode = canvas_jpeg) {
  for (const q of AVATAR_JPEG_QUALITIES) {
    const blob = await encode(canvas, q);
    if (!blob) continue;
    if (blob.size <= AVATAR_MAX_BYTES) return new Uint8Array(await blob.arrayBuffer());
  }
  return null;
}

export function AvatarEditor({ onSave, invoke = ipcInvoke }) {
  const { t } = useI18n();
  const [picture, setPicture] = useState(null);
  const [zoom, setZoom] = useState(1);
  const [offset, setOffset] = useState({ x: 0, y: 0 });
  const anchor = useRef(null);
  const urlRef = useRef(null);
  const canvasRef = useRef(null);
  const previewRef = useRef(null);
  const [refusal, setRefusal] = useState(null);
  const refusalTimer = useRef(null);
  const open = useRef(true);

  useEffect(() => {
    open.current = true;
    return () => {
      open.current = false;
      clearTimeout(refusalTimer.current);
      if (urlRef.current) URL.revokeObjectURL(urlRef.current);
      urlRef.current = null;
    };
  }, []);

  useEffect(() => {
    const canvas = canvasRef.current;
    const ctx = canvas && typeof canvas.getContext === 'function' ? canvas.getContext('2d') : null;
    if (!ctx) return;
    ctx.clearRect(0, 0, AVATAR_PREVIEW_PX, AVATAR_PREVIEW_PX);
    draw_avatar_square(ctx, AVATAR_PREVIEW_PX, picture, zoom, offset);
  }, [picture, zoom, offset]);

  const load = (bytes) => {
    if (!bytes || bytes.length === 0) return;
    const url = URL.createObjectURL(new Blob([bytes]));
    const image = new Image();
    image.onload = () => {
      if (urlRef.current) URL.revokeObjectURL(urlRef.current);
      urlRef.current = url;
      setPicture({ image, width: image.naturalWidth, height: image.naturalHeight });
      setZoom(1);
      setOffset({ x: 0, y: 0 });
    };
    image.onerror = () => URL.revokeObjectURL(url);
    image.src = url;
  };

  const refuse = (key) => {
    setRefusal(key);
    clearTimeout(refusalTimer.current);
    refusalTimer.current = setTimeout(() => {
      refusalTimer.current = null;
      if (open.current) setRefusal(null);
    }, REFUSAL_SHOW_MS);
  };

  const onDrop = async (paths) => {
    if (paths.length !== 1) {
      refuse('avatar.drop_single_only');
      return;
    }
    let bytes;
    try {
      bytes = await invoke('read_avatar_file', { path: paths[0] });
    } catch {
      return;
    }
    if (!open.current) return;
    if (!bytes || bytes.length === 0) {
      refuse('avatar.drop_not_an_image');
      return;
    }
    clearTimeout(refusalTimer.current);
    refusalTimer.current = null;
    setRefusal(null);
    load(bytes);
  };

  // Modal: while the editor is open no other zone of the page takes drops.
  const dropHover = use_drop_zone({ id: 'avatar_drop_zone', modal: true, ref: previewRef, onDrop });

  const pick = () => {
    invoke('pick_image_file').then(load, () => {});
  };

  const save = async () => {
    if (!picture) return;
    const canvas = document.createElement('canvas');
    canvas.width = AVATAR_OUTPUT_PX;
    canvas.height = AVATAR_OUTPUT_PX;
    const ctx = typeof canvas.getContext === 'function' ? canvas.getContext('2d') : null;
    if (!ctx) return;
    draw_avatar_square(ctx, AVATAR_OUTPUT_PX, picture, zoom, offset);
    const bytes = await encode_avatar(canvas);
    if (bytes) await onSave(Array.from(bytes));
  };

  const point = (e) => {
    const r = e.currentTarget.getBoundingClientRect();
    return { x: e.clientX - r.left, y: e.clientY - r.top };
  };

  return (
    <div data-testid="self_avatar_edit_overlay">
      <h3 style={{ margin: '0 0 12px' }}>{t('avatar.edit_title')}</h3>
      <div
        ref={previewRef}
        data-testid="avatar_preview"
        onMouseDown={(e) => {
          const p = point(e);
          anchor.current = { x: p.x - offset.x, y: p.y - offset.y };
        }}
        onMouseMove={(e) => {
          if (!anchor.current) return;
          const p = point(e);
          setOffset({ x: p.x - anchor.current.x, y: p.y - anchor.current.y });
        }}
        onMouseUp={() => {
          anchor.current = null;
        }}
        onMouseLeave={() => {
          anchor.current = null;
        }}
        onWheel={(e) => setZoom((z) => next_zoom(z, e.deltaY))}
        style={{
          width: AVATAR_PREVIEW_PX,
          height: AVATAR_PREVIEW_PX,
          borderRadius: '50%',
          overflow: 'hidden',
          margin: '0 auto',
          background: 'var(--disabled)',
          border: dropHover
            ? '3px solid var(--accent, var(--success))'
            : 'var(--border-width, 1px) solid var(--border)',
          cursor: picture ? 'move' : 'default',
        }}
      >
        <canvas ref={canvasRef} width={AVATAR_PREVIEW_PX} height={AVATAR_PREVIEW_PX} style={{ display: 'block' }} />
      </div>
      {refusal && (
        <div
          data-testid="avatar_drop_refusal"
          className="small-text"
          style={{ textAlign: 'center', color: 'var(--danger)', marginTop: 8 }}
        >
          {t(refusal)}
        </div>
      )}
      {picture && !refusal && (
        <div className="small-text" style={{ textAlign: 'center', marginTop: 8 }}>
          {t('avatar.hint')}
        </div>
      )}
      <button
        type="button"
        data-testid="avatar_pick_button"
        className="btn"
        style={{ marginTop: 12, width: '100%' }}
        onClick={pick}
      >
        {t('avatar.pick')}
      </button>
      <button
        type="button"
        data-testid="avatar_save_button"
        className={`btn${picture ? '' : ' disabled'}`}
        style={{ marginTop: 8, width: '100%' }}
        onClick={() => {
          save().catch(() => {});
        }}
      >
        {t('avatar.save')}
      </button>
    </div>
  );
}
