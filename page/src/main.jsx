import './style.css';
import { Channel, invoke, listen } from './ipc.js';
import { begin_early_view_read } from './early_view.js';

// The page's first script is this small one: it sends the first view read,
// then loads React and the screens, whose parse takes most of the start-up.
begin_early_view_read();

// Window tests drive the real program's commands through the page's own
// transport; only a page under automation gets the handle.
if (navigator.webdriver === true) {
  window.__talvir_page = Object.freeze({ Channel, invoke, listen });
}

import('./root.jsx')
  .then(({ mount }) => mount(document.getElementById('root')))
  .catch((e) => console.error('[page] loading the page failed', e));
