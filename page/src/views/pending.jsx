// The call overlay's place in the frame; its view comes with its own module.

export function CallOverlay() {
  return null;
}
