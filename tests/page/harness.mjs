// Shared pieces of the browser tests: the real wizard program, a headless
// Chromium, and small helpers that read the page the way an operator sees it.
import { spawn } from 'node:child_process';
import { mkdtemp, mkdir, rm, access } from 'node:fs/promises';
import { once } from 'node:events';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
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
export async function startWizard() {
  try {
    await access(BIN);
  } catch {
    throw new Error(`wizard program not found at ${BIN} (build it, or set VELMO_SETUP_BIN)`);
  }
  const tmp = await mkdtemp(path.join(os.tmpdir(), 'velmo-page-test-'));
  const env = { ...process.env, VELMO_SETUP_NO_BROWSER: '1', TMPDIR: tmp };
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

// Opens the banner's address in a fresh browser context, so the token-to-cookie
// hand-over happens as it does for an operator. Page errors are collected.
export async function openWizard(browser, wizard) {
  const context = await browser.newContext({ viewport: { width: 1000, height: 800 } });
  const page = await context.newPage();
  page.setDefaultTimeout(15000);
  page.errors = [];
  page.on('pageerror', (e) => page.errors.push(e.message));
  await page.goto(wizard.url);
  if (page.url() !== wizard.origin + '/') {
    throw new Error(`expected to land on ${wizard.origin}/ after the token hand-over, got ${page.url()}`);
  }
  return page;
}

export async function connect(page, platform, key = VALID_KEY) {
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

// Reloads the page (which forgets everything) and connects again.
export async function reconnect(page, platform) {
  await page.reload();
  await page.locator('#screen-connect').waitFor({ state: 'visible' });
  await connect(page, platform);
}

export async function openCard(page, name) {
  await page.locator('.feat', { has: page.locator('h3', { hasText: name }) }).first().click();
  await page.locator('#screen-feature').waitFor({ state: 'visible' });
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
