// Serves the built page on 127.0.0.1 under the same kind of content policy as
// the app scheme, and drives Debian's Chromium against it with a scripted
// stand-in for the shell's message handler.
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { createServer } from 'node:http';
import { mkdtempSync, mkdirSync, readFileSync, rmSync, existsSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { extname, join, normalize, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';
import { after, before } from 'node:test';
import { chromium } from 'playwright-core';

const here = dirname(fileURLToPath(import.meta.url));
export const pageRoot = join(here, '..', '..');
export const distDir = join(pageRoot, 'dist');
export const resultsDir = join(pageRoot, 'test-results');

// The program allows the script and style written in the document by their
// hashes, as these are here.
function inline_hashes(tag) {
  const path = join(distDir, 'index.html');
  if (!existsSync(path)) return '';
  const doc = readFileSync(path, 'utf8');
  const found = new RegExp(`<${tag}(?![^>]* src=)[^>]*>([\\s\\S]*?)</${tag}>`).exec(doc);
  return found ? ` 'sha256-${createHash('sha256').update(found[1], 'utf8').digest('base64')}'` : '';
}

export const CSP = [
  "default-src 'none'",
  `script-src 'self'${inline_hashes('script')}`,
  `style-src 'self'${inline_hashes('style')}`,
  "img-src 'self' blob: data:",
  "connect-src 'self'",
  "font-src 'self'",
  "base-uri 'none'",
  "form-action 'none'",
  "frame-ancestors 'none'",
].join('; ');

const TYPES = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
};

export async function start_server() {
  const state = { core: null, requests: [] };
  const server = createServer((req, res) => {
    const url = new URL(req.url, 'http://127.0.0.1');
    state.requests.push(url.pathname);
    const headers = { 'Content-Security-Policy': CSP, 'Cache-Control': 'no-store' };
    const bytesMatch = /^\/ipc-bytes\/(\d+)$/.exec(url.pathname);
    if (bytesMatch) {
      const bytes = state.core?.take_bytes(bytesMatch[1]);
      if (!bytes) {
        res.writeHead(404, headers).end();
        return;
      }
      res.writeHead(200, { ...headers, 'Content-Type': 'application/octet-stream' }).end(bytes);
      return;
    }
    const rel = url.pathname === '/' ? 'index.html' : url.pathname.replace(/^\/+/, '');
    const path = normalize(join(distDir, rel));
    if (!path.startsWith(distDir) || !existsSync(path)) {
      res.writeHead(404, headers).end();
      return;
    }
    res
      .writeHead(200, { ...headers, 'Content-Type': TYPES[extname(path)] ?? 'application/octet-stream' })
      .end(readFileSync(path));
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const { port } = server.address();
  return {
    state,
    base: `http://127.0.0.1:${port}/`,
    close: () => new Promise((resolve) => server.close(resolve)),
  };
}

export async function start_browser() {
  const userDataDir = mkdtempSync(join(tmpdir(), 'talvir-page-chromium-'));
  const context = await chromium.launchPersistentContext(userDataDir, {
    executablePath: process.env.CHROMIUM_PATH || '/usr/bin/chromium',
    headless: true,
    args: [
      '--headless',
      '--no-sandbox',
      '--disable-gpu',
      '--disable-quic',
      '--no-first-run',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
    ],
    viewport: { width: 420, height: 760 },
    deviceScaleFactor: 1,
  });
  return {
    context,
    close: async () => {
      await context.close();
      rmSync(userDataDir, { recursive: true, force: true });
    },
  };
}

// Stands in for what the shell puts into the page before its scripts run:
// the per-load token and the message handler that answers with a reply.
function install_transport({ token }) {
  window.__TALVIR_IPC__ = { token };
  window.__csp_violations = [];
  document.addEventListener('securitypolicyviolation', (e) => {
    window.__csp_violations.push(`${e.violatedDirective} ${e.blockedURI}`);
  });
  window.webkit = {
    messageHandlers: {
      talvir: { postMessage: (message) => window.__talvir_fake_core(message) },
    },
  };
}

// `clock`: the page's timers run on the browser's fake clock from before the
// page's first script; it runs on its own until the test stops it
// (stop_clock) and moves it (page.clock.runFor).
export async function open_page(browser, server, core, { token = 'load-token-e2e', viewport, clock = false } = {}) {
  server.state.core = core;
  const page = await browser.context.newPage();
  if (clock) await page.clock.install();
  if (viewport) await page.setViewportSize(viewport);
  const dialogs = [];
  page.on('dialog', (dialog) => {
    dialogs.push(dialog.message());
    dialog.accept().catch(() => {});
  });
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  await page.exposeBinding('__talvir_fake_core', (_source, message) => core.handle(message));
  await page.addInitScript(install_transport, { token });
  await page.goto(`${server.base}index.html`);
  return { page, dialogs, errors };
}

// One server and one browser for a test file, started before its tests and
// closed after them; pages are opened against them.
export function use_page_env() {
  let server;
  let browser;
  before(async () => {
    assert.ok(existsSync(join(distDir, 'index.html')), 'build the page first (npm run build)');
    server = await start_server();
    browser = await start_browser();
  });
  after(async () => {
    await browser?.close();
    await server?.close();
  });
  return {
    get server() {
      return server;
    },
    open: (core, options) => open_page(browser, server, core, options),
  };
}

// Stops the page's fake clock a second ahead (timers due by then run first).
export async function stop_clock(page) {
  const now = await page.evaluate(() => Date.now());
  await page.clock.pauseAt(now + 1000);
}

// A message through the page's own transport, answered once the fake core
// has taken it: whatever the page posted before has reached the core then.
export function marker(page, token = 'load-token-e2e') {
  return page.evaluate(
    (t) => window.webkit.messageHandlers.talvir.postMessage({ token: t, cmd: 'test_marker', args: {} }),
    token,
  );
}

// Once every task the page had queued has run (a message through a channel
// of its own queues behind them): what an input before it changed in the
// document is there by then.
export function settled(page) {
  return page.evaluate(
    () =>
      new Promise((r) => {
        const c = new MessageChannel();
        c.port1.onmessage = () => r();
        c.port2.postMessage(0);
      }),
  );
}

// What the shell does to deliver an event.
export function emit(page, event, payload) {
  return page.evaluate(([e, p]) => window.__talvir_ipc.emit(e, p), [event, payload]);
}

export async function screenshot(page, name) {
  mkdirSync(resultsDir, { recursive: true });
  await page.screenshot({ path: join(resultsDir, name) });
}

export async function until(check, { timeout = 3000, interval = 20 } = {}) {
  const start = Date.now();
  for (;;) {
    const value = await check();
    if (value) return value;
    if (Date.now() - start > timeout) return value;
    await new Promise((r) => setTimeout(r, interval));
  }
}
