import { createContext, useCallback, useContext, useEffect, useState } from 'react';
import { invoke, take_early_answer } from './ipc.js';

const I18nContext = createContext(null);

// The whole dictionary of the current language (its text by key) in one answer.
export async function load_dictionary(invokeFn = invoke) {
  const dict = await invokeFn('i18n_dictionary');
  return dict && typeof dict === 'object' && !Array.isArray(dict) ? dict : {};
}

export function I18nProvider({ children }) {
  const [locale, setLocaleState] = useState('en');
  const [dict, setDict] = useState({});
  const [locales, setLocales] = useState([]);

  // The first load takes what the shell asked for as the document started.
  const reload = useCallback(async () => {
    const [current, supported, texts] = await Promise.all([
      take_early_answer('i18n_current_locale') ?? invoke('i18n_current_locale'),
      take_early_answer('i18n_supported_locales') ?? invoke('i18n_supported_locales'),
      take_early_answer('i18n_dictionary') ?? load_dictionary(),
    ]);
    setLocaleState(current);
    setLocales(supported);
    setDict(texts);
  }, []);

  const setLocale = useCallback(async (tag) => {
    await invoke('i18n_set_locale', { tag });
    setLocaleState(await invoke('i18n_current_locale'));
    setDict(await load_dictionary());
  }, []);

  useEffect(() => {
    // Refused while the program is locked; the frame reloads once it opens.
    reload().catch(() => {});
  }, [reload]);

  const t = (key) => (Object.prototype.hasOwnProperty.call(dict, key) ? dict[key] : key);
  const value = { locale, dict, locales, setLocale, reload, t };
  return <I18nContext.Provider value={value}>{children}</I18nContext.Provider>;
}

export function useI18n() {
  const value = useContext(I18nContext);
  if (!value) throw new Error('useI18n: компонент должен быть внутри <I18nProvider>');
  return value;
}
