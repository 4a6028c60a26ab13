// Shared pieces of the browser tests: the real wizard program, a headless
// Chromium, and small helpers that read the page the way an operator sees it.
import { spawn } from 'node:child_process';
import net from 'node:net';
import { mkdtemp, mkdir, rm, access, readFile, writeFile, chmod } from 'node:fs/promises';
import { once } from 'node:events';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { createRequire } from 'node:module';
import { chromium } from 'playwright-core';
import { VALID_KEY } from './fake-platform.mjs';

export const REPO = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..', '..');
export const BIN = process.env.VELMO_SETUP_BIN || path.join(REPO, 'build', 'velmo-setup');
export const SHOT_DIR = path.join(REPO, 'build', 'page-screenshots');

const BANNER = /Open: (http:\/\/127\.0\.0\.1:(\d+)\/\?token=[0-9a-f]{64})\n/;

export async function launchBrowser() {
  return chromium.launch({
    executablePath: '/usr/bin/chromium',
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync'],
  });
}

// Starts the wizard program with a private temporary directory and waits for
// its banner. stop() kills it (if it still runs) and removes the directory.
// `env` adds to its environment; `pathFirst` is put in front of its PATH.
export async function startWizard({ env: extraEnv = {}, pathFirst = null } = {}) {
  try {
    await access(BIN);
  } catch {
    throw new Error(`wizard program not found at ${BIN} (build it, or set VELMO_SETUP_BIN)`);
  }
  const tmp = await mkdtemp(path.join(os.tmpdir(), 'velmo-page-test-'));
  const env = { ...process.env, VELMO_SETUP_NO_BROWSER: '1', TMPDIR: tmp, ...extraEnv };
  if (pathFirst) env.PATH = `${pathFirst}:${env.PATH}`;
  for (const k of ['http_proxy', 'https_proxy', 'HTTP_PROXY', 'HTTPS_PROXY', 'all_proxy', 'ALL_PROXY']) delete env[k];
  const child = spawn(BIN, [], { env, stdio: ['ignore', 'pipe', 'pipe'] });
  const exited = once(child, 'exit').then(([code, signal]) => ({ code, signal }));

  let stdout = '';
  let stderr = '';
  child.stderr.on('data', (d) => { stderr += d; });
  const url = await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`no banner within 10 s; stdout: ${stdout} stderr: ${stderr}`)), 10000);
    child.stdout.on('data', (d) => {
      stdout += d;
      const m = BANNER.exec(stdout);
      if (m) { clearTimeout(timer); resolve(m[1]); }
    });
    exited.then(({ code, signal }) => {
      clearTimeout(timer);
      reject(new Error(`wizard exited (${code ?? signal}) before its banner; stderr: ${stderr}`));
    });
  });
  exited.catch(() => {});

  return {
    url,
    origin: new URL(url).origin,
    child,
    exited,
    get stderr() { return stderr; },
    async stop() {
      if (child.exitCode === null && child.signalCode === null) {
        child.kill('SIGKILL');
        await exited;
      }
      await rm(tmp, { recursive: true, force: true });
    },
  };
}

// Opens the banner's address in a fresh browser context, so the page takes the
// token from its address as it does for an operator. Page errors are collected.
// The page follows the system's color scheme; tests see the dark one unless
// they ask for another.
export async function openWizard(browser, wizard, options = {}) {
  const context = await browser.newContext({ viewport: { width: 1000, height: 800 }, colorScheme: 'dark', ...options });
  const page = await context.newPage();
  page.setDefaultTimeout(15000);
  page.errors = [];
  page.on('pageerror', (e) => page.errors.push(e.message));
  await page.goto(wizard.url);
  if (page.url() !== wizard.origin + '/') {
    throw new Error(`expected to land on ${wizard.origin}/ after the token hand-over, got ${page.url()}`);
  }
  await waitReady(page);
  return page;
}

// Waits until the page has asked the service whether it is connected (after a
// load or reload), and so shows the screen it starts with.
export async function waitReady(page) {
  await page.waitForFunction(() => document.documentElement.dataset.ready === 'true');
}

export async function connect(page, platform, key = VALID_KEY) {
  // A page that came back connected goes to the connect screen first, from
  // the feature view it may have come back to through the picker.
  if (await page.locator('#screen-feature').isVisible()) await page.click('#backBtn');
  if (await page.locator('#screen-features').isVisible()) await page.click('#changeConnBtn');
  await page.fill('#apiBase', platform.base);
  await page.fill('#apiKey', key);
  await page.click('#connectBtn');
  // Either the picker opens or the connect screen shows why not.
  await page.waitForFunction(() => !document.getElementById('screen-features').classList.contains('hidden') ||
    document.querySelector('#connectMsg .err') !== null, null, { timeout: 20000 });
  if (await page.locator('#screen-connect').isVisible()) {
    throw new Error(`connect failed: ${await page.textContent('#connectMsg')}`);
  }
}

// Reloads the page and connects again through the connect screen.
export async function reconnect(page, platform) {
  await page.reload();
  await waitReady(page);
  await connect(page, platform);
}

export async function openCard(page, name) {
  await page.locator('.feat', { has: page.locator('h3', { hasText: name }) }).first().click();
  await page.locator('#screen-feature').waitFor({ state: 'visible' });
}

// Waits until the feature view of the feature with this name shows, as a
// reload does that lands on a feature's or a run's address.
export async function waitForFeatureView(page, name) {
  await page.waitForFunction((n) => !document.getElementById('screen-feature').classList.contains('hidden') &&
    document.getElementById('fName').textContent === n, name);
}

export async function screenshot(page, name) {
  await mkdir(SHOT_DIR, { recursive: true });
  await page.screenshot({ path: path.join(SHOT_DIR, `${name}.png`), fullPage: true });
}

export async function visibleScreens(page) {
  return page.$$eval('[id^="screen-"]', (els) =>
    els.filter((e) => !e.classList.contains('hidden') && getComputedStyle(e).display !== 'none').map((e) => e.id));
}

export function texts(page, selector) {
  return page.$$eval(selector, (els) => els.map((e) => e.textContent));
}

export function isVisible(page, selector) {
  return page.locator(selector).isVisible();
}

// Records the bodies of the page's run requests, in order.
export function recordRunRequests(page) {
  const bodies = [];
  page.on('request', (req) => {
    if (new URL(req.url()).pathname === '/local/run') bodies.push(req.postData());
  });
  return bodies;
}

export async function waitForRunEnd(page, timeout = 30000) {
  await page.locator('#runDone').waitFor({ state: 'visible', timeout });
}

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Closes what a suite opened, the page's context first; any may be missing.
export async function closeAll({ page, wizard, browser, platform }) {
  await page?.context().close();
  await wizard?.stop();
  await browser?.close();
  await platform?.close();
}

// Every test starts in the feature picker, even when the one before stopped half-way.
export async function backToPicker(page) {
  if (await page.locator('#screen-feature').isVisible()) await page.click('#backBtn');
  await page.locator('#screen-features').waitFor();
}

// A stand-in `pwsh` for PowerShell steps: it prints the device-code sign-in line
// the way Azure CLI does, waits until the file `go` appears in its folder (and
// removes it, so each run waits anew), then prints `after` line by line with a
// pause of `pauseMs` between lines and exits with status 0. The wrapper's
// banner goes to standard output before the prompt, or after it with
// `bannerLate` (the two streams may be read in either order). Returns the folder
// to put first on the wizard's PATH and release(), which lets the waiting run go on.
export const SIGNIN_CODE = 'K7QX-2M9P';
export const SIGNIN_LINE = 'To sign in, use a web browser to open the page https://microsoft.com/devicelogin ' +
  `and enter the code ${SIGNIN_CODE} to authenticate.`;

export async function fakePwsh({ after = ['Signed in.'], pauseMs = 0, bannerLate = false } = {}) {
  const dir = await mkdtemp(path.join(os.tmpdir(), 'velmo-fake-pwsh-'));
  const go = path.join(dir, 'go');
  const quote = (text) => `'${text.replace(/'/g, "'\\''")}'`;
  const lines = after.map((l) => `printf '%s\\n' ${quote(l)}; sleep ${pauseMs / 1000}`).join('\n');
  const banner = 'echo "== Ensuring Azure CLI login =="';
  const prompt = `echo ${quote(SIGNIN_LINE)} >&2`;
  await writeFile(path.join(dir, 'pwsh'), `#!/bin/bash
${bannerLate ? `${prompt}\nsleep 0.3\n${banner}` : `${banner}\n${prompt}`}
while [ ! -e ${quote(go)} ]; do sleep 0.1; done
rm -f ${quote(go)}
${lines}
exit 0
`);
  await chmod(path.join(dir, 'pwsh'), 0o755);
  return {
    dir,
    release: () => writeFile(go, ''),
    remove: () => rm(dir, { recursive: true, force: true }),
  };
}

// Runs axe-core in the page and returns the WCAG 2.1 A and AA violations, each
// as "rule: target, target, …".
const require = createRequire(import.meta.url);
let axeSource = null;
export async function axeViolations(page) {
  axeSource ??= await readFile(require.resolve('axe-core/axe.min.js'), 'utf8');
  if (!(await page.evaluate(() => typeof window.axe === 'object'))) await page.addScriptTag({ content: axeSource });
  const result = await page.evaluate(() => window.axe.run(document, {
    runOnly: { type: 'tag', values: ['wcag2a', 'wcag2aa', 'wcag21a', 'wcag21aa'] },
    resultTypes: ['violations'],
  }));
  return result.violations.map((v) => `${v.id}: ${v.nodes.map((n) => n.target.join(' ')).join(', ')}`);
}

// Collects what the page says through its live region, in order.
export async function recordAnnouncements(page) {
  await page.evaluate(() => {
    window.__said = [];
    new MutationObserver(() => {
      const text = document.getElementById('announce')?.textContent ?? '';
      if (text !== '') window.__said.push(text);
    }).observe(document.getElementById('announce'), { childList: true, characterData: true, subtree: true });
  });
  return { said: () => page.evaluate(() => window.__said.slice()) };
}

// A server that takes connections and never answers them: a platform that
// hangs. `base` is an API base URL pointing at it.
export async function startSilentServer() {
  const sockets = new Set();
  const server = net.createServer((socket) => { sockets.add(socket); socket.on('close', () => sockets.delete(socket)); });
  server.listen(0, '127.0.0.1');
  await once(server, 'listening');
  return {
    base: `http://127.0.0.1:${server.address().port}/api`,
    async close() {
      for (const socket of sockets) socket.destroy();
      server.close();
      await once(server, 'close');
    },
  };
}
