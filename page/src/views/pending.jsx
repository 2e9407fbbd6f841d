// Views that belong to later parts of the page (update card, call overlay).
// The frame already draws them in their places; each is filled in by its own
// module.

export function UpdateCard() {
  return null;
}

export function CallOverlay() {
  return null;
}
