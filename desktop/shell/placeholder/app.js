// Stand-in page of the shell: shows the first view state and lends the
// page's transport to the window tests.
import { Channel, invoke, listen } from './ipc.js';

window.__talvir_page = Object.freeze({ Channel, invoke, listen });

const root = document.getElementById('root');
const logo = document.createElement('div');
logo.className = 'logo';
logo.textContent = 'TALVIR';
root.appendChild(logo);
const line = document.createElement('div');
line.id = 'app_state';
root.appendChild(line);

invoke('app_state').then(
  (view) => {
    line.textContent = JSON.stringify(view);
    document.body.dataset.appState = JSON.stringify(view);
  },
  (e) => {
    line.textContent = `app_state failed: ${e}`;
    document.body.dataset.appStateError = String(e);
  },
);
