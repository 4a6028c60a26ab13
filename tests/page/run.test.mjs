// Runs followed in the page: step blocks, output, sign-in texts, the
// result card, "✓ Done", leaving during a run and replies that arrive too late.
import { describe, test, before, after, beforeEach } from 'node:test';
import assert from 'node:assert/strict';
import { startFakePlatform } from './fake-platform.mjs';
import {
  launchBrowser, startWizard, openWizard, connect, openCard, screenshot, texts, isVisible, sleep, waitForRunEnd,
  closeAll, backToPicker,
} from './harness.mjs';
import { watchPageCalls, pageCalls } from './page-calls.mjs';

const PASS = 'rgb(46, 160, 67)';
const FAIL = 'rgb(248, 81, 73)';
const MANUAL = '[manual step — operator action required]';

const SIGNIN_SH = `#!/bin/bash
echo "args: $1 | $2"
echo "To sign in, use a web browser to open the page https://microsoft.com/devicelogin and enter the code ABCD-1234."
for i in $(seq 1 40); do echo "batch1 line $i"; done
sleep 2
for i in $(seq 1 40); do echo "batch2 line $i"; done
sleep 3.5
for i in $(seq 1 40); do echo "batch3 line $i"; done
echo "##VELMO-RESULT##tenantReady=yes"
`;
const BROKEN_SH = `#!/bin/bash
echo '<b>boom</b> & "done"'
echo "##VELMO-RESULT##partial=1"
exit 3
`;
const SLOW_SH = `#!/bin/bash
echo started
sleep 3
echo "##VELMO-RESULT##slow=1"
`;

// Manual steps whose instructions do or do not ask for a device-code sign-in.
// They end at once, so none of them keeps a sign-in panel.
const HINT_CASES = [
  { text: 'Please ENTER THE CODE shown on screen' },
  { text: 'Browse to https://microsoft.com/devicelogin' },
  { text: 'user_code=XYZ' },
  { text: 'Use the devicecode flow' },
  { text: 'enter code ABC' },
  { text: 'device login needed' },
  { text: undefined },
];

function stepBlocks(page) {
  return page.$$eval('#steps > .steplog', (blocks) => blocks.map((b) => ({
    dot: b.querySelector('.hd .dot').className,
    label: b.querySelector('.hd b').textContent,
    status: b.querySelector('.hd .st').textContent,
    children: [...b.children].map((c) => c.classList[0] ?? c.tagName.toLowerCase()),
    signin: b.querySelector('.signin')?.textContent ?? null,
    output: b.querySelector('pre')?.textContent ?? null,
    markup: b.querySelectorAll('pre *').length,
    // Elements inside the output other than the page's own line marks and links.
    foreign: [...b.querySelectorAll('pre *')].map((e) => e.tagName.toLowerCase()).filter((t) => t !== 'span' && t !== 'a'),
  })));
}

// Asks the wizard itself, as the console would, until the run has ended.
async function waitForServiceRunEnd(runId, timeout = 20000) {
  const token = new URL(wizard.url).searchParams.get('token');
  const end = Date.now() + timeout;
  while (Date.now() < end) {
    const res = await fetch(`${wizard.origin}/local/run/status?id=${encodeURIComponent(runId)}`,
      { headers: { 'x-velmo-token': token } });
    if (res.ok && (await res.json()).done === true) return;
    await sleep(100);
  }
  throw new Error(`${runId} did not end within ${timeout} ms`);
}

function outputScroll(page, label) {
  return page.evaluate((l) => {
    const block = [...document.querySelectorAll('#steps > .steplog')]
      .find((b) => b.querySelector('.hd b').textContent === l);
    const pre = block.querySelector('pre');
    return { top: pre.scrollTop, atEnd: pre.scrollTop + pre.clientHeight >= pre.scrollHeight - 2,
      scrollable: pre.scrollHeight > pre.clientHeight };
  }, label);
}

function waitForOutput(page, label, text, timeout = 20000) {
  return page.waitForFunction(([l, t]) => [...document.querySelectorAll('#steps > .steplog')]
    .some((b) => b.querySelector('.hd b').textContent === l && (b.querySelector('pre')?.textContent ?? '').includes(t)),
  [label, text], { timeout });
}

function badgeOf(page, name) {
  return page.locator('#featGrid > .feat', { has: page.locator('h3', { hasText: name }) })
    .locator('.badge').allTextContents();
}

let browser;
let platform;
let wizard;
let page;
const statusRequests = [];
let runAnswered = [];

before(async () => {
  browser = await launchBrowser();
  platform = await startFakePlatform();
  const signin = platform.addScript('signin.sh', SIGNIN_SH);
  const broken = platform.addScript('broken.sh', BROKEN_SH);
  const slow = platform.addScript('slow.sh', SLOW_SH);
  platform.replyToRoute('setup/webhooks', 200, { id: 'wh-1', webhookUrl: 'https://hooks.example/wh-1' });
  platform.setCatalog({
    context: { organizationId: 'Org-42', tenantId: 'tenant-42' },
    features: [
      {
        id: 'full', name: 'Full <setup>', icon: '🔗', recommended: true,
        variables: [
          { key: 'hook', label: 'Hook name', required: true, default: 'vm-{{auto:<orgslug>}}' },
          { key: 'enabled', label: 'Enabled', type: 'boolean', default: 'true' },
        ],
        steps: [
          { id: 'read', label: 'Read the checklist', kind: 'manual',
            manualInstructions: 'Open <Portal> & check the list.\nThen continue.' },
          { id: 'hook', label: 'Create webhook', kind: 'api', apiRoute: 'setup/webhooks',
            apiBodyTemplate: { name: '{{hook}}', org: '{{organizationId}}', enabled: '{{enabled}}' } },
          { id: 'signin', label: 'Sign in and configure', kind: 'bash', scriptUrl: signin.url,
            scriptSha256: signin.sha256.toUpperCase(), argsTemplate: ['{{id}}', '{{hook}}'] },
          { id: 'extras', label: 'Optional extras', kind: 'bash', optional: true, scriptUrl: signin.url,
            scriptSha256: '0'.repeat(64) },
          { id: 'finish', label: 'Finish', kind: 'manual' },
        ],
        writesBack: ['id', 'webhookUrl', 'tenantReady', 'missing'],
      },
      {
        id: 'broken', name: 'Broken', writesBack: ['partial'],
        steps: [
          { id: 'prep', label: 'Prepare', kind: 'manual', manualInstructions: 'ok' },
          { id: 'break', label: 'Break things', kind: 'bash', scriptUrl: broken.url, scriptSha256: broken.sha256 },
          { id: 'never', label: 'Never reached', kind: 'manual', manualInstructions: 'unused' },
        ],
      },
      {
        id: 'hints', name: 'Hints',
        steps: HINT_CASES.map((c, i) => ({ id: `h${i}`, label: `Hint case ${i}`, kind: 'manual', manualInstructions: c.text })),
      },
      {
        id: 'slow', name: 'Slow', variables: [{ key: 'note', label: 'Note', default: 'first' }],
        steps: [{ id: 'slow', label: 'Take a while', kind: 'bash', scriptUrl: slow.url, scriptSha256: slow.sha256 }],
      },
    ],
  });
  wizard = await startWizard();
  page = await openWizard(browser, wizard);
  page.on('request', (r) => {
    if (new URL(r.url()).pathname === '/local/run/status') statusRequests.push({ at: Date.now(), url: r.url() });
  });
  page.on('response', (r) => {
    if (new URL(r.url()).pathname === '/local/run') runAnswered.push(Date.now());
  });
  await connect(page, platform);
});

after(() => closeAll({ page, wizard, browser, platform }));

beforeEach(() => backToPicker(page));

describe('a run with manual, API and script steps', () => {
  test('is followed to the result card with results written back', async () => {
    await openCard(page, 'Full <setup>');
    await watchPageCalls(page);
    assert.equal(await page.inputValue('#var_hook'), 'vm-org42');
    runAnswered = [];
    const statusBefore = statusRequests.length;
    await page.click('#runBtn');
    assert.equal(await page.isDisabled('#runBtn'), true);
    assert.equal(await isVisible(page, '#runArea'), true);
    assert.equal(await page.textContent('#runArea h3'), 'Progress');

    // The first status request leaves one period after the run start.
    await page.waitForFunction(() => document.querySelectorAll('#steps > .steplog').length > 0);
    const first = statusRequests[statusBefore];
    // It names the run and, per step, the bytes of output the page has: none yet.
    assert.ok(first.url.endsWith('/local/run/status?id=run-1&since='), first.url);
    assert.ok(first.at - runAnswered[0] >= 1200, `first status request after ${first.at - runAnswered[0]} ms`);

    // The script printed past its sign-in line, so no sign-in panel is left; the
    // sign-in address in the output is a link.
    await waitForOutput(page, 'Sign in and configure', 'batch1 line 40');
    let blocks = await stepBlocks(page);
    const signin = blocks.find((b) => b.label === 'Sign in and configure');
    assert.equal(signin.dot, 'dot running');
    assert.equal(signin.status, 'running');
    assert.deepEqual(signin.children, ['hd', 'out']);
    assert.equal(signin.signin, null);
    assert.match(signin.output, /^\[script SHA256 verified\]\nargs: wh-1 \| vm-org42\n/);
    assert.deepEqual(await page.$$eval('#steps > .steplog:nth-child(3) pre a', (as) => as.map((a) => [a.href, a.target, a.rel])),
      [['https://microsoft.com/devicelogin', '_blank', 'noopener noreferrer']]);
    assert.deepEqual(blocks.slice(3).map((b) => [b.label, b.status, b.output]),
      [['Optional extras', 'pending', null], ['Finish', 'pending', null]]);
    assert.equal(await page.evaluate(() => getComputedStyle(document.querySelector('.dot.running')).animationName), 'pulse');
    await screenshot(page, '07-run-progress');

    // A block at its end follows new lines; one scrolled up keeps its place.
    await waitForOutput(page, 'Sign in and configure', 'batch2 line 40');
    const followed = await outputScroll(page, 'Sign in and configure');
    assert.ok(followed.scrollable && followed.atEnd, JSON.stringify(followed));
    await page.evaluate(() => { document.querySelector('#steps > .steplog:nth-child(3) pre').scrollTop = 40; });
    await waitForOutput(page, 'Sign in and configure', 'batch3 line 40');
    const kept = await outputScroll(page, 'Sign in and configure');
    assert.equal(kept.top, 40, JSON.stringify(kept));

    await waitForRunEnd(page);
    blocks = await stepBlocks(page);
    assert.deepEqual(blocks.map((b) => [b.label, b.dot, b.status]), [
      ['Read the checklist', 'dot success', 'success'],
      ['Create webhook', 'dot success', 'success'],
      ['Sign in and configure', 'dot success', 'success'],
      ['Optional extras', 'dot failed', 'failed (optional — setup went on)'],
      ['Finish', 'dot success', 'success'],
    ]);
    assert.equal(blocks[0].output, `${MANUAL}\nOpen <Portal> & check the list.\nThen continue.\n`);
    assert.deepEqual(blocks[0].foreign, [], 'output is shown as text');
    assert.match(blocks[1].output, /^POST \/api\/setup\/webhooks\n/);
    assert.match(blocks[3].output, /ERROR: integrity check failed/);
    assert.equal(blocks[4].output, `${MANUAL}\n[configuration written back to VELMO]\n`);

    assert.equal(await page.textContent('#runDone .headline'), '✓ Full <setup> configured');
    assert.equal(await page.getAttribute('#runDone .headline', 'class'), 'headline ok');
    assert.equal(await page.textContent('#runDone .results'), 'Results saved: id, tenantReady, webhookUrl');
    assert.equal(await page.evaluate(() => getComputedStyle(document.getElementById('runDone')).borderTopColor), PASS);
    assert.equal(await page.isEnabled('#runBtn'), true);
    await screenshot(page, '08-run-success');

    // The values reached the platform, and the poller has stopped.
    assert.deepEqual(platform.recorded.apiCalls.map((c) => [c.route, c.body, c.orgHeader]),
      [['setup/webhooks', { name: 'vm-org42', org: 'Org-42', enabled: true }, 'Org-42']]);
    assert.deepEqual(platform.recorded.applyResults,
      [{ featureId: 'full', results: { id: 'wh-1', tenantReady: 'yes', webhookUrl: 'https://hooks.example/wh-1' } }]);
    const calls = await pageCalls(page);
    assert.ok(calls.pollers.length > 0, 'the status is asked for on a timer');
    assert.ok(calls.pollers.every((p) => p.cleared), 'every timer that asked for the status is stopped');

    await page.click('#runDone button');
    await page.locator('#screen-features').waitFor();
    assert.deepEqual(await badgeOf(page, 'Full <setup>'), ['✓ Done']);
    await screenshot(page, '10-picker-done');
  });

  test('a failed run says so, shows the error in its output and marks nothing done', async () => {
    await openCard(page, 'Broken');
    await page.click('#runBtn');
    await waitForRunEnd(page);
    const blocks = await stepBlocks(page);
    assert.deepEqual(blocks.map((b) => [b.label, b.dot, b.status]), [
      ['Prepare', 'dot success', 'success'],
      ['Break things', 'dot failed', 'failed'],
      ['Never reached', 'dot pending', 'not run'],
    ]);
    assert.match(blocks[1].output, /<b>boom<\/b> & "done"\n/);
    assert.match(blocks[1].output, /ERROR: exit status 3\n$/);
    assert.deepEqual(blocks[1].foreign, [], 'output text never becomes markup');
    assert.equal(await page.textContent('#steps > .steplog:nth-child(2) pre .line-err'), 'ERROR: exit status 3');
    assert.deepEqual(blocks[2].children, ['hd'], 'a step without output shows only its header');

    assert.equal(await page.textContent('#runDone .headline'), '✗ Setup did not complete');
    assert.equal(await page.getAttribute('#runDone .headline', 'class'), 'headline err');
    assert.equal(await page.locator('#runDone .results').count(), 0, 'no results line although a result exists');
    assert.equal(await page.evaluate(() => getComputedStyle(document.getElementById('runDone')).borderTopColor), FAIL);
    assert.equal(await page.isEnabled('#runBtn'), true);
    await screenshot(page, '11-run-failed');

    await page.click('#runDone button');
    await page.locator('#screen-features').waitFor();
    assert.deepEqual(await badgeOf(page, 'Broken'), ['✗ Failed']);
    assert.deepEqual(platform.recorded.applyResults.map((r) => r.featureId), ['full'], 'no write-back for a failed run');
  });
});

describe('step blocks', () => {
  test('steps that ended keep no sign-in panel, whatever their output asked for', async () => {
    await openCard(page, 'Hints');
    await page.click('#runBtn');
    await waitForRunEnd(page);
    const blocks = await stepBlocks(page);
    assert.equal(blocks.length, HINT_CASES.length);
    HINT_CASES.forEach((c, i) => {
      assert.equal(blocks[i].signin, null, `instructions ${JSON.stringify(c.text)}`);
      assert.deepEqual(blocks[i].children, ['hd', 'out']);
    });
    assert.equal(await page.textContent('#runDone .headline'), '✓ Hints configured');
    assert.equal(await page.locator('#runDone .results').count(), 0, 'no results, no results line');
    await screenshot(page, '12-hints');
  });

  test('starting another run clears the previous blocks and the result card', async () => {
    await openCard(page, 'Hints');
    await page.click('#runBtn');
    await waitForRunEnd(page);
    await page.click('#runBtn');
    assert.equal(await page.locator('#steps > *').count(), 0);
    assert.equal(await isVisible(page, '#runDone'), false);
    assert.equal(await page.isDisabled('#runBtn'), true);
    await waitForRunEnd(page);
    assert.equal(await page.locator('#steps > .steplog').count(), HINT_CASES.length);
  });
});

describe('leaving the feature view during a run', () => {
  test('stops following, gives the button back and drops a late reply', async () => {
    await openCard(page, 'Slow');
    await watchPageCalls(page);
    await page.fill('#var_note', 'changed');

    // Hold the first status request until after the operator has left and the run has ended.
    let release;
    const released = new Promise((r) => { release = r; });
    let heldRequest;
    const heldSeen = new Promise((r) => { heldRequest = r; });
    let lateReply;
    const lateSeen = new Promise((r) => { lateReply = r; });
    let intercepted = 0;
    const isStatus = (url) => url.pathname === '/local/run/status';
    await page.route(isStatus, async (route) => {
      intercepted++;
      if (intercepted !== 1) return route.continue();
      heldRequest(route.request());
      await released;
      // The reply is read here, as it passes: the page may drop the request's
      // worker as soon as the reply is in.
      // Fetched from outside the page, so the token goes in the header.
      const token = new URL(wizard.url).searchParams.get('token');
      const response = await route.fetch({ headers: { ...route.request().headers(), 'x-velmo-token': token } });
      lateReply(await response.json());
      return route.fulfill({ response });
    });
    await page.click('#runBtn');
    const held = await heldSeen;
    await page.click('#backBtn');
    await page.locator('#screen-features').waitFor();
    assert.equal(await page.evaluate(() => document.getElementById('runBtn').disabled), false,
      'leaving gives "Run setup" back at once');
    const afterLeaving = await pageCalls(page);
    assert.ok(afterLeaving.pollers.every((p) => p.cleared), 'leaving stops every timer that asked for the status');

    // The script ends; its run succeeds in the service.
    await waitForServiceRunEnd(new URL(held.url()).searchParams.get('id'));
    release();
    const late = await lateSeen;
    assert.equal(late.done, true, 'the held reply reports the run as done');
    assert.equal(late.status, 'success');
    // The worker that carried the held request ends once its reply is in.
    await page.waitForFunction((n) => window.__pageCalls.workersEnded > n, afterLeaving.workersEnded);
    assert.equal((await pageCalls(page)).statusAsks, afterLeaving.statusAsks, 'no status requests after leaving');
    assert.equal(await page.locator('#steps > *').count(), 0, 'the late reply rendered nothing');
    assert.equal(await page.evaluate(() => document.getElementById('runDone').classList.contains('hidden')), true);
    // The picker follows the run list, where the run has ended: its badge
    // says so.
    await page.waitForFunction(() => [...document.querySelectorAll('#featGrid > .feat')]
      .filter((card) => card.querySelector('h3')?.textContent === 'Slow')
      .every((card) => card.querySelector('.badge')?.textContent === '✓ Done'), null, { timeout: 10000 });
    assert.deepEqual(await badgeOf(page, 'Slow'), ['✓ Done']);
    await page.unroute(isStatus);

    // Opened again, the feature shows that run, asked for afresh, below a
    // fresh form.
    const runId = new URL(held.url()).searchParams.get('id');
    await openCard(page, 'Slow');
    assert.equal(await page.isEnabled('#runBtn'), true);
    await page.locator('#runDone').waitFor();
    assert.equal(await page.textContent('#runDone .run-id'), `Run id: ${runId}`);
    assert.equal(await page.textContent('#runDone .headline'), '✓ Slow configured');
    assert.ok((await pageCalls(page)).statusAsks > afterLeaving.statusAsks);
    assert.equal(await page.inputValue('#var_note'), 'first', 'a fresh form');
    await page.click('#backBtn');
    assert.deepEqual(await badgeOf(page, 'Slow'), ['✓ Done']);
    assert.deepEqual(page.errors, []);
  });
});
