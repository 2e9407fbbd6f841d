// Views that belong to later parts of the page (lock screen, update card,
// call overlay, menu drawer). The frame already draws them in their places;
// each is filled in by its own module.

export function LockScreen() {
  return <div data-testid="lock_screen" style={{ minHeight: '100vh' }} />;
}

export function UpdateCard() {
  return null;
}

export function CallOverlay() {
  return null;
}

export function MenuDrawer() {
  return null;
}
