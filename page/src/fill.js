// Puts a value into a text's first `slot` ("{name}") as it stands: the value
// often comes from a peer or the user, and String.replace would read `$&`,
// `$'`, `` $` `` and `$$` in it as patterns.
export function fill_slot(text, slot, value) {
  return String(text ?? '').replace(slot, () => String(value ?? ''));
}
