// The program's six translation tables, for tests that read what a user of
// each language reads; serve_language makes the stand-in program answer in one.
import en from '../../../i18n/locales/en.json';
import ru from '../../../i18n/locales/ru.json';
import pl from '../../../i18n/locales/pl.json';
import ja from '../../../i18n/locales/ja.json';
import be from '../../../i18n/locales/be.json';
import es from '../../../i18n/locales/es.json';
import { program } from './ipc_mock.js';

export const TABLES = { en, ru, pl, ja, be, es };

export const t_of = (tag) => (key) => (Object.prototype.hasOwnProperty.call(TABLES[tag], key) ? TABLES[tag][key] : key);

export function serve_language(tag) {
  const table = TABLES[tag];
  program.answers.i18n_current_locale = tag;
  program.answers.i18n_supported_locales = Object.keys(TABLES).map((l) => ({ tag: l, name: l }));
  program.answers.i18n_dictionary = { ...table };
}

// Cyrillic letters, which only the Russian and Belarusian interfaces write.
export const CYRILLIC = /[\u0400-\u04FF]/;
