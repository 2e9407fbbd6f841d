import { fill_slot } from './fill.js';

// Sizes, durations and digit groups as the interface language writes them;
// `t` is the translation of a key (useI18n), `locale` its language tag.

const SIZE_STEPS = [
  [1e9, 'units.gigabytes'],
  [1e6, 'units.megabytes'],
  [1e3, 'units.kilobytes'],
];

// Decimal steps with one digit after the language's decimal mark, cut rather
// than rounded: the same rule as the caption the program writes for a file,
// so that a file's chip and its caption read alike.
export function format_file_size(bytes, t) {
  const n = Math.max(0, Math.floor(Number(bytes) || 0));
  for (const [unit, key] of SIZE_STEPS) {
    if (n >= unit) {
      const tenths = Math.floor(n / (unit / 10));
      return fill_slot(t(key), '{n}', `${Math.floor(tenths / 10)}${t('units.decimal_mark')}${tenths % 10}`);
    }
  }
  return fill_slot(t('units.bytes'), '{n}', n);
}

const DURATION_KEYS = { minutes: 'units.minutes', hours: 'units.hours', days: 'units.days' };

// A count of one unit ({ count: 60, unit: 'minutes' } reads "60 min").
export function format_duration({ count, unit }, t) {
  return fill_slot(t(DURATION_KEYS[unit]), '{n}', count);
}

// A whole number with the language's digit groups; the plain digits when the
// engine does not know the language.
export function group_digits(n, locale) {
  try {
    return new Intl.NumberFormat(locale || 'en', { useGrouping: true, maximumFractionDigits: 0 }).format(n);
  } catch {
    return String(n);
  }
}
