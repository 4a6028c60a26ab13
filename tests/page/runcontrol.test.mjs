// Steering runs from the page: coming back to a running run after a reload,
// cancelling it, retrying from the failed step, incremental status requests,
// and the warnings before leaving or closing while a run is running.
import { describe, test, before, after, beforeEach } from 'node:test';
import assert from 'node:assert/strict';
import { startFakePlatform } from './fake-platform.mjs';
import {
  launchBrowser, startWizard, openWizard, connect, openCard, isVisible, waitForRunEnd, waitReady, closeAll,
  backToPicker, waitForFeatureView,
} from './harness.mjs';
import { watchPageCalls, pageCalls } from './page-calls.mjs';

// Prints numbered lines, one every 100 ms, until it is stopped.
const LONG_SH = `#!/bin/bash
echo "started"
i=0
while :; do i=$((i+1)); echo "tick $i"; sleep 0.1; done
`;

let browser;
let platform;
let wizard;
let page;
const statusUrls = [];

function badgeOf(p, name) {
  return p.locator('#featGrid > .feat', { has: p.locator('h3', { hasText: name }) }).locator('.badge').allTextContents();
}

function stepStates(p) {
  return p.$$eval('#steps > .steplog', (blocks) => blocks.map((b) => [b.querySelector('.hd b').textContent,
    b.querySelector('.hd .st').textContent]));
}

function waitForText(p, selector, text, timeout = 20000) {
  return p.waitForFunction(([s, t]) => (document.querySelector(s)?.textContent ?? '').includes(t), [selector, text],
    { timeout });
}

before(async () => {
  browser = await launchBrowser();
  platform = await startFakePlatform();
  const long = platform.addScript('long.sh', LONG_SH);
  platform.replyToRoute('profiles', 200, { id: 'profile-1' });
  platform.replyToRoute('keys', 500, 'key service down');
  platform.setCatalog({
    context: { organizationId: 'org-1', tenantId: 'tenant-1' },
    features: [
      {
        id: 'long', name: 'Long',
        steps: [
          { id: 'tick', label: 'Tick along', kind: 'bash', scriptUrl: long.url, scriptSha256: long.sha256 },
          { id: 'after', label: 'Afterwards', kind: 'manual' },
        ],
      },
      {
        id: 'profile', name: 'Profile', writesBack: ['id', 'key'],
        variables: [{ key: 'name', label: 'Name', default: 'north' }],
        steps: [
          { id: 'create', label: 'Create profile', kind: 'api', apiRoute: 'profiles', apiBodyTemplate: { name: '{{name}}' } },
          { id: 'key', label: 'Make key', kind: 'api', apiRoute: 'keys', apiBodyTemplate: { profile: '{{id}}' } },
          { id: 'note', label: 'Note it down', kind: 'manual' },
        ],
      },
    ],
  });
  wizard = await startWizard();
  page = await openWizard(browser, wizard);
  page.on('request', (r) => {
    if (new URL(r.url()).pathname === '/local/run/status') statusUrls.push(r.url());
  });
  await connect(page, platform);
});

after(() => closeAll({ page, wizard, browser, platform }));

beforeEach(async () => {
  page.removeAllListeners('dialog');
  await backToPicker(page);
});

describe('a running run', () => {
  test('comes back after a reload, polls with since, and is cancelled after confirming', async () => {
    await openCard(page, 'Long');
    await page.click('#runBtn');
    await waitForText(page, '#steps', 'tick 3');
    assert.equal(await isVisible(page, '#cancelRunBtn'), true);

    // After a reload the page is connected and back on the run's view; in
    // the picker the card says "Running…", and opening it shows the run's
    // progress with "Run setup" disabled.
    await page.reload();
    await waitReady(page);
    await waitForFeatureView(page, 'Long');
    assert.equal(await page.isDisabled('#runBtn'), true);
    await page.click('#backBtn');
    assert.equal(await isVisible(page, '#screen-features'), true);
    assert.deepEqual(await badgeOf(page, 'Long'), ['Running…']);
    statusUrls.length = 0;
    await openCard(page, 'Long');
    await waitForText(page, '#steps', 'tick');
    assert.equal(await page.isDisabled('#runBtn'), true);
    assert.equal(await isVisible(page, '#cancelRunBtn'), true);
    const pre = await page.$('#steps > .steplog pre');
    const firstText = await pre.textContent();
    assert.ok(firstText.startsWith('[script SHA256 verified]\nstarted\ntick 1\n'), firstText);

    // Later polls ask only for what is new; the block keeps its text and grows.
    await page.waitForFunction((n) => document.querySelector('#steps > .steplog pre').textContent.length > n,
      firstText.length, { timeout: 10000 });
    assert.equal(await page.$('#steps > .steplog pre').then((p) => p.evaluate((node, old) => node === old, pre)), true,
      'the output block is the same element');
    assert.ok((await pre.textContent()).startsWith(firstText), 'text is only appended');
    const sinces = statusUrls.map((u) => new URL(u).searchParams.get('since'));
    assert.equal(sinces[0], '', 'the first request after the reload asks for everything');
    const later = sinces.slice(1).map((s) => Number(s.split(',')[0]));
    assert.ok(later.length > 0 && later.every((n) => n > 0), sinces.join(' | '));

    // "Cancel run" asks first: declining sends nothing and leaves the run
    // alone, which goes on printing.
    await watchPageCalls(page);
    const asked = new Promise((r) => page.once('dialog', (d) => { r(d.message()); d.dismiss(); }));
    await page.click('#cancelRunBtn');
    assert.match(await asked, /^Cancel the setup of Long\?/);
    assert.equal((await pageCalls(page)).fetches['/local/run/cancel'], undefined, 'no cancel request');
    const declinedAt = (await pre.textContent()).length;
    await page.waitForFunction((n) => document.querySelector('#steps > .steplog pre').textContent.length > n,
      declinedAt, { timeout: 10000 });
    assert.deepEqual((await stepStates(page))[0], ['Tick along', 'running']);

    page.once('dialog', (d) => d.accept());
    await page.click('#cancelRunBtn');
    await waitForRunEnd(page, 10000);
    assert.deepEqual(await stepStates(page), [['Tick along', 'cancelled'], ['Afterwards', 'not run']]);
    assert.equal(await page.textContent('#runDone .headline'), '✗ Setup did not complete');
    assert.match(await page.textContent('#runDone'), /Step “Tick along” failed: you cancelled the run\./);
    assert.equal(await page.isEnabled('#runBtn'), true);
    assert.equal(await isVisible(page, '#cancelRunBtn'), false);
    assert.equal(await page.textContent('#retryBtn'), 'Retry from Tick along');
    assert.ok(platform.recorded.runLogs.some((r) => r.stepId === 'tick' && r.status === 'failed' &&
      r.message === 'cancelled by the operator'));
    await page.click('#backBtn');
    assert.deepEqual(await badgeOf(page, 'Long'), ['⊘ Cancelled']);
    assert.deepEqual(page.errors, []);
  });
});

describe('a failed run', () => {
  test('is retried from the step that failed; what was done is skipped', async () => {
    await openCard(page, 'Profile');
    await page.click('#runBtn');
    await waitForRunEnd(page, 30000);
    assert.equal(await page.textContent('#runDone .headline'), '✗ Setup did not complete');
    assert.equal(await page.textContent('#retryBtn'), 'Retry from Make key');
    assert.equal(platform.recorded.apiCalls.filter((c) => c.route === 'profiles').length, 1);

    platform.replyToRoute('keys', 200, { key: 'key-9' });
    const runBodies = [];
    page.on('request', (r) => { if (new URL(r.url()).pathname === '/local/run') runBodies.push(r.postData()); });
    await page.click('#retryBtn');
    await waitForRunEnd(page, 30000);
    assert.deepEqual(runBodies, ['{"featureId":"profile","variables":{"name":"north"},"resumeFrom":"run-2"}']);
    assert.deepEqual(await stepStates(page), [
      ['Create profile', 'skipped — done in the previous run'],
      ['Make key', 'success'],
      ['Note it down', 'success'],
    ]);
    assert.equal(await page.textContent('#runDone .headline'), '✓ Profile configured');
    assert.equal(await isVisible(page, '#retryBtn'), false);
    // The profile was made once; the key step used its id; one write-back.
    assert.equal(platform.recorded.apiCalls.filter((c) => c.route === 'profiles').length, 1);
    assert.deepEqual(platform.recorded.apiCalls.filter((c) => c.route === 'keys').at(-1).body, { profile: 'profile-1' });
    assert.deepEqual(platform.recorded.applyResults, [{ featureId: 'profile', results: { id: 'profile-1', key: 'key-9' } }]);
    assert.deepEqual(page.errors, []);
  });
});

describe('leaving while a run is running', () => {
  test('asks before the page is left and before "Finish & close" cancels the runs', async () => {
    await openCard(page, 'Long');
    await page.click('#runBtn');
    await waitForText(page, '#steps', 'tick 2');

    // Leaving the page asks first; declining keeps it open (it still answers).
    const kind = new Promise((r) => page.once('dialog', (d) => { r(d.type()); d.dismiss(); }));
    await page.close({ runBeforeUnload: true });
    assert.equal(await kind, 'beforeunload');
    assert.equal(await page.evaluate(() => document.title.length > 0), true);
    assert.equal(page.isClosed(), false);

    // "Finish & close" says how many runs it cancels; declining keeps all and
    // sends nothing.
    await page.click('#backBtn');
    assert.deepEqual(await badgeOf(page, 'Long'), ['Running…']);
    await watchPageCalls(page);
    const message = new Promise((r) => page.once('dialog', (d) => { r(d.message()); d.dismiss(); }));
    await page.click('#quitBtn');
    assert.equal(await message, '1 run is still running and will be cancelled. Finish and close anyway?');
    assert.equal((await pageCalls(page)).fetches['/local/quit'], undefined, 'no quit request');
    assert.equal(await isVisible(page, '#screen-features'), true);

    page.once('dialog', (d) => d.accept());
    await page.click('#quitBtn');
    await page.locator('text=Setup wizard closed.').waitFor();
    const { code } = await wizard.exited;
    assert.equal(code, 0);
    assert.ok(platform.recorded.runLogs.some((r) => r.featureId === 'long' && r.status === 'failed' &&
      r.message === 'cancelled by the operator' && r.stepId === 'tick'));
    assert.deepEqual(page.errors, []);
  });
});
