import { StrictMode } from 'react';
import { createRoot } from 'react-dom/client';
import './style.css';
import { I18nProvider } from './i18n.jsx';
import { App } from './App.jsx';
import { Channel, invoke, listen } from './ipc.js';
import { begin_early_view_read } from './bridge.js';

begin_early_view_read();

// Window tests drive the real program's commands through the page's own
// transport; only a page under automation gets the handle.
if (navigator.webdriver === true) {
  window.__talvir_page = Object.freeze({ Channel, invoke, listen });
}

createRoot(document.getElementById('root')).render(
  <StrictMode>
    <I18nProvider>
      <App />
    </I18nProvider>
  </StrictMode>,
);
