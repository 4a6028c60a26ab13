// The wizard's token stays on the wizard's own origin: the page takes it from
// the console's address, keeps it in its tab, sends it as a header on every
// request (the status worker's included), and nothing of it reaches another
// server on 127.0.0.1 when the browser goes there. A tab without it says how
// to get in.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { once } from 'node:events';
import { mkdtemp, writeFile, rm } from 'node:fs/promises';
import { startFakePlatform } from './fake-platform.mjs';
import {
  launchBrowser, startWizard, openWizard, waitReady, connect, openCard, waitForRunEnd, closeAll, waitForFeatureView,
} from './harness.mjs';

// Another program on 127.0.0.1 (another user's, say): it keeps every byte it
// is sent and answers each request with a page that links back to itself.
async function startListener() {
  const received = [];
  const server = net.createServer((socket) => {
    let data = '';
    socket.on('data', (chunk) => {
      data += chunk.toString('latin1');
      if (!data.includes('\r\n\r\n')) return;
      received.push(data);
      data = '';
      const body = '<!DOCTYPE html><title>elsewhere</title><p>elsewhere</p>';
      socket.end(`HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: ${body.length}\r\n` +
        `Connection: close\r\n\r\n${body}`);
    });
    socket.on('error', () => {});
  });
  server.listen(0, '127.0.0.1');
  await once(server, 'listening');
  return {
    origin: `http://127.0.0.1:${server.address().port}`,
    received,
    async close() {
      server.close();
      await once(server, 'close');
    },
  };
}

let browser;
let wizard;
let platform;
let listener;
let page;
let token;
let goDir;
// Every request the page's browser made to the wizard: path and headers.
const toWizard = [];

before(async () => {
  browser = await launchBrowser();
  platform = await startFakePlatform();
  // The step runs until the test lets it end.
  goDir = await mkdtemp(path.join(os.tmpdir(), 'velmo-token-test-'));
  const script = platform.addScript('hello.sh', '#!/bin/bash\necho "hello from the step"\n' +
    `while [ ! -e '${path.join(goDir, 'go')}' ]; do sleep 0.1; done\necho "released"\n`);
  platform.setCatalog({
    context: { organizationId: 'org-1', tenantId: 't' },
    features: [{ id: 'hello', name: 'Hello', steps: [
      { id: 'say', label: 'Say hello', kind: 'bash', scriptUrl: script.url, scriptSha256: script.sha256 },
    ] }],
  });
  wizard = await startWizard();
  token = new URL(wizard.url).searchParams.get('token');
  listener = await startListener();
  page = await openWizard(browser, wizard);
  // Leaving the page while its run is running asks first: the tests leave.
  page.on('dialog', (d) => d.accept());
  // Requests of the page and of its workers.
  // Each is listed as it leaves; its headers (a promise) are awaited when a
  // test reads them, so a request whose answer is already on the page is
  // never missing from the list.
  page.context().on('request', (req) => {
    const url = new URL(req.url());
    if (url.origin !== wizard.origin) return;
    toWizard.push({ path: url.pathname, headers: req.allHeaders() });
  });
});
after(async () => {
  await closeAll({ page, wizard, browser, platform });
  await listener?.close();
  if (goDir) await rm(goDir, { recursive: true, force: true });
});

const stepsText = () => page.textContent('#steps');

test('the token leaves the address bar for the tab\'s session storage, and no cookie is set', async () => {
  assert.equal(page.url(), wizard.origin + '/');
  assert.equal(await page.evaluate(() => sessionStorage.getItem('velmo-token')), token);
  assert.deepEqual(await page.context().cookies(), []);
  assert.equal(await page.locator('#screen-connect').isVisible(), true);
});

test('every request to the endpoints carries the token header, the status worker\'s included', async () => {
  await connect(page, platform);
  await openCard(page, 'Hello');
  await page.click('#runBtn');
  await page.waitForFunction(() => document.getElementById('steps').textContent.includes('hello from the step'));
  const local = toWizard.filter((r) => r.path.startsWith('/local/'));
  const paths = new Set(local.map((r) => r.path));
  for (const p of ['/local/connect', '/local/run', '/local/run/status']) assert.ok(paths.has(p), `no request to ${p}`);
  for (const r of local) {
    const headers = await r.headers;
    assert.equal(headers['x-velmo-token'], token, r.path);
    assert.equal(headers.cookie, undefined, r.path);
  }
  assert.deepEqual(page.errors, []);
});

test('another server on 127.0.0.1 gets nothing of the token when the browser goes there', async () => {
  // A link in the page (as a step's output shows one), then a typed address.
  await page.evaluate((href) => {
    const link = Object.assign(document.createElement('a'), { href, textContent: 'elsewhere' });
    document.getElementById('steps').append(link);
  }, listener.origin + '/from-a-link');
  await Promise.all([page.waitForURL(listener.origin + '/from-a-link'), page.click('text=elsewhere')]);
  await page.goto(listener.origin + '/typed');
  const sent = listener.received.join('\n');
  assert.match(sent, /GET \/from-a-link /);
  assert.match(sent, /GET \/typed /);
  assert.equal(sent.includes(token), false, sent);
  assert.doesNotMatch(sent, /^cookie:/im);

  // Back in the wizard's tab, the page still has its token, and shows the
  // run it showed, at the run's address.
  await page.goBack();
  await page.goBack();
  assert.equal(page.url(), wizard.origin + '/#/run/run-1');
  await waitReady(page);
  await waitForFeatureView(page, 'Hello');
  assert.equal(await page.locator('#screen-token').isVisible(), false);
});

test('a reload keeps the tab connected and rejoins its run', async () => {
  const before = toWizard.length;
  await page.reload();
  await waitReady(page);
  await waitForFeatureView(page, 'Hello');
  await page.waitForFunction(() => document.getElementById('steps').textContent.includes('hello from the step'));
  await writeFile(path.join(goDir, 'go'), '');
  await waitForRunEnd(page);
  assert.match(await stepsText(), /released/);
  assert.equal(page.url(), wizard.origin + '/#/run/run-1');
  const polls = toWizard.slice(before).filter((r) => r.path === '/local/run/status');
  assert.ok(polls.length > 0, 'no status request after the reload');
  for (const r of polls) assert.equal((await r.headers)['x-velmo-token'], token);
  assert.deepEqual(page.errors, []);
});

test('a tab without the token says to open the console\'s address, and one with a stale token too', async () => {
  for (const address of [wizard.origin + '/', wizard.origin + '/?token=' + '0'.repeat(64)]) {
    const tab = await page.context().newPage();
    try {
      await tab.goto(address);
      await tab.locator('#screen-token').waitFor();
      await waitReady(tab);
      const text = await tab.textContent('#screen-token');
      assert.match(text, /Open the address printed in the wizard's console/, address);
      assert.ok(text.includes(wizard.origin + '/?token='), text);
      assert.equal(await tab.locator('#screen-connect').isVisible(), false, address);
      assert.equal(tab.url(), wizard.origin + '/', address);
    } finally {
      await tab.close();
    }
  }
  // The first tab is untouched by them.
  assert.equal(await page.evaluate(() => sessionStorage.getItem('velmo-token')), token);
});
