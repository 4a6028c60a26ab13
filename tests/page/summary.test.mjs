// The summary of a finished run: the results written back with their values
// (secrets masked) and copy buttons, the manual steps still to do, the run's
// id, start, time and inputs; after a failure what was done before it and a
// retry from the failed step. While a run runs the form is one line, and the
// card takes the focus when the run ends.
import { describe, test, before, after, beforeEach } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtemp, rm } from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';
import { startFakePlatform } from './fake-platform.mjs';
import {
  launchBrowser, startWizard, openWizard, connect, openCard, waitForRunEnd, waitReady, closeAll, backToPicker,
  axeViolations, screenshot, recordAnnouncements, recordRunRequests, waitForFeatureView,
} from './harness.mjs';

const SECRET = 'Pa55-w0rd-Zq9';
const MAKE_SH = `#!/bin/bash
echo "making $1"
echo "##VELMO-RESULT##siteUrl=https://$1.example/app"
echo "##VELMO-RESULT##token=tok-$2"
echo "##VELMO-RESULT##region=west europe"
echo "##VELMO-RESULT##scratch=not written back"
`;
const SLOW_SH = `#!/bin/bash
echo "working"
sleep 3
echo "done"
`;

let browser;
let platform;
let wizard;
let page;
let flagDir;

before(async () => {
  browser = await launchBrowser();
  platform = await startFakePlatform();
  flagDir = await mkdtemp(path.join(os.tmpdir(), 'velmo-summary-flag-'));
  const flag = path.join(flagDir, 'tried');
  const script = (name, text) => {
    const s = platform.addScript(name, text);
    return { scriptUrl: s.url, scriptSha256: s.sha256 };
  };
  const flakySh = `#!/bin/bash
if [ -e '${flag}' ]; then echo "fine now"; exit 0; fi
touch '${flag}'
echo "ERROR: the disk is full"
echo "giving up"
exit 2
`;
  platform.setCatalog({
    context: { organizationId: 'org-s' },
    features: [
      { id: 'site', name: 'Site', writesBack: ['siteUrl', 'token', 'region', 'absent'], variables: [
        { key: 'site', label: 'Site name', required: true, default: 'north' },
        { key: 'pw', label: 'Admin password', type: 'password', required: true },
        { key: 'mode', label: 'Mode', type: 'select', default: 'safe',
          options: [{ value: 'fast', label: 'Fast' }, { value: 'safe', label: 'Safe' }] },
      ], steps: [
        { id: 'make', label: 'Make site', kind: 'bash', argsTemplate: ['{{site}}', '{{pw}}'], ...script('make.sh', MAKE_SH) },
        { id: 'consent', label: 'Grant consent', kind: 'manual',
          manualInstructions: 'Open the admin portal and grant consent to the app.' },
        { id: 'tell', label: 'Tell the team', kind: 'manual', manualInstructions: 'Send the site address to the team.' },
      ] },
      { id: 'flaky', name: 'Flaky', steps: [
        { id: 'prep', label: 'Prepare', kind: 'manual', manualInstructions: 'Get ready.' },
        { id: 'make', label: 'Make thing', kind: 'bash', ...script('thing.sh', '#!/bin/bash\necho "made it"\n') },
        { id: 'flaky', label: 'Fill disk', kind: 'bash', ...script('flaky.sh', flakySh) },
        { id: 'after', label: 'Afterwards', kind: 'manual' },
      ] },
      { id: 'slow', name: 'Slow', variables: Array.from({ length: 9 }, (_, i) => (
        { key: `f${i}`, label: `Field ${i}`, default: `value ${i}`, help: `What field ${i} is for.` })),
      steps: [
        { id: 'intro', label: 'Intro', kind: 'manual', manualInstructions: 'Here we go.' },
        { id: 'slow', label: 'Slow work', kind: 'bash', ...script('slow.sh', SLOW_SH) },
      ] },
    ],
  });
  wizard = await startWizard();
  page = await openWizard(browser, wizard, { viewport: { width: 1366, height: 768 } });
  await page.context().grantPermissions(['clipboard-read', 'clipboard-write'], { origin: wizard.origin });
  await connect(page, platform);
});

after(async () => {
  await closeAll({ page, wizard, browser, platform });
  if (flagDir) await rm(flagDir, { recursive: true, force: true });
});

beforeEach(() => backToPicker(page));

// The run's status as the service gives it, with its times.
async function serviceStatus(runId) {
  const token = new URL(wizard.url).searchParams.get('token');
  const reply = await page.request.get(`${wizard.origin}/local/run/status?id=${runId}&since=0`,
    { headers: { 'X-Velmo-Token': token } });
  assert.equal(reply.status(), 200);
  return reply.json();
}

// Clicks "Run setup" (or the given button) and returns the id of the run it started.
async function startRun(button = '#runBtn') {
  const [res] = await Promise.all([
    page.waitForResponse((r) => new URL(r.url()).pathname === '/local/run'),
    page.click(button),
  ]);
  return (await res.json()).runId;
}

async function axeBothThemes() {
  assert.deepEqual(await axeViolations(page), [], 'dark theme');
  await page.emulateMedia({ colorScheme: 'light' });
  try {
    assert.deepEqual(await axeViolations(page), [], 'light theme');
  } finally {
    await page.emulateMedia({ colorScheme: 'dark' });
  }
}

function resultRows() {
  return page.$$eval('#runDone .result-table tbody tr', (rows) => rows.map((r) =>
    [...r.children].map((c) => c.textContent)));
}

describe('after a successful run', () => {
  test('the card lists each result written back with its value and a copy button; a secret is only ***', async () => {
    await openCard(page, 'Site');
    await page.fill('#var_pw', SECRET);
    await startRun();
    await waitForRunEnd(page);

    assert.equal(await page.textContent('#runDone .result-table caption'), 'Results written back');
    // "scratch" is no write-back key and "absent" had no value; the token holds the password.
    assert.deepEqual(await resultRows(), [
      ['region', 'west europe', 'Copy'],
      ['siteUrl', 'https://north.example/app', 'Copy'],
      ['token', '***', 'Secret — not shown'],
    ]);
    assert.equal(await page.getAttribute('#runDone tr[data-key="siteUrl"] button', 'aria-label'), 'Copy siteUrl');
    await page.click('#runDone tr[data-key="siteUrl"] button');
    assert.equal(await page.evaluate(() => navigator.clipboard.readText()), 'https://north.example/app');
    assert.equal(await page.textContent('#runDone tr[data-key="siteUrl"] button'), 'Copied');
    assert.equal(await page.getAttribute('#runDone tr[data-key="siteUrl"] button', 'aria-label'), 'Copied siteUrl');
    await page.click('#runDone tr[data-key="region"] button');
    assert.equal(await page.evaluate(() => navigator.clipboard.readText()), 'west europe');
    assert.equal(await page.locator('#runDone tr[data-key="token"] button').count(), 0, 'no copy of a secret');

    const card = await page.$eval('#runDone', (c) => c.innerHTML + c.textContent);
    assert.equal(card.includes(SECRET), false, 'the password is nowhere in the card');
    assert.equal((await page.$eval('#formFold', (f) => f.innerHTML)).includes(SECRET), false, 'nor in the folded form');
    assert.equal(platform.recorded.applyResults.at(-1).featureId, 'site');
    await screenshot(page, '40-summary-success');
    await axeBothThemes();
    assert.deepEqual(page.errors, []);
  });

  test('"Still to do" lists the manual steps with their instructions', async () => {
    await openCard(page, 'Site');
    await page.fill('#var_pw', SECRET);
    const said = await recordAnnouncements(page);
    await startRun();
    await waitForRunEnd(page);
    assert.equal(await page.textContent('#runTodoTitle'), 'Still to do');
    const todo = await page.$$eval('#runDone .todo li', (items) => items.map((li) =>
      [li.querySelector('.todo-label').textContent, li.querySelector('.todo-text')?.textContent ?? null]));
    assert.deepEqual(todo, [
      ['Grant consent', 'Open the admin portal and grant consent to the app.'],
      ['Tell the team', 'Send the site address to the team.'],
    ]);
    await page.waitForFunction(() => window.__said.some((t) => t.includes('Still to do: Grant consent, Tell the team.')));
    assert.ok((await said.said()).length > 0);
  });

  test('the run\'s id, start, time from the service and its inputs, the password as ***', async () => {
    await openCard(page, 'Site');
    await page.fill('#var_site', 'south');
    await page.fill('#var_pw', SECRET);
    await page.selectOption('#var_mode', 'fast');
    const runId = await startRun();
    await waitForRunEnd(page);

    const status = await serviceStatus(runId);
    assert.equal(status.status, 'success');
    const starts = status.steps.map((s) => Date.parse(s.startedAt));
    const ends = status.steps.map((s) => Date.parse(s.finishedAt));
    assert.ok(starts.every((t) => !Number.isNaN(t)) && ends.every((t) => !Number.isNaN(t)), 'the service gives the times');

    assert.equal(await page.textContent('#runDone .run-id'), `Run id: ${runId}`);
    const started = await page.getAttribute('#runDone .run-start time', 'datetime');
    assert.equal(Date.parse(started), Math.min(...starts));
    const duration = await page.evaluate((ms) => formatDuration(ms), Math.max(...ends) - Math.min(...starts));
    assert.equal(await page.textContent('#runDone .run-time'), `Total time: ${duration}`);

    const inputs = await page.$$eval('#runDone .run-inputs dl > div', (rows) => rows.map((r) =>
      [r.dataset.key, r.querySelector('dt').textContent, r.querySelector('dd').textContent]));
    assert.deepEqual(inputs, [['site', 'Site name', 'south'], ['pw', 'Admin password', '***'], ['mode', 'Mode', 'fast']]);
    assert.equal(await page.textContent('#formFoldText'), 'Started with Site name: south, Admin password: ***, Mode: fast');
    assert.equal((await page.$eval('#runDone', (c) => c.innerHTML)).includes(SECRET), false);
  });

  test('after a reload the inputs come from the run\'s own record, the password still ***', async () => {
    await openCard(page, 'Slow');
    await page.fill('#var_f2', 'changed');
    const runId = await startRun();
    await page.locator('#steps > .steplog:nth-child(2) .dot.running').waitFor({ timeout: 20000 });
    await page.reload();
    await waitReady(page);
    await waitForFeatureView(page, 'Slow');
    assert.equal(await page.textContent('#formFoldText'), 'The form is folded while the setup runs.');
    await waitForRunEnd(page);
    await page.locator('#runDone .run-inputs dl').waitFor();
    const inputs = await page.$$eval('#runDone .run-inputs dt, #runDone .run-inputs dd', (ns) => ns.map((n) => n.textContent));
    const expected = [];
    for (let i = 0; i < 9; i++) expected.push(`Field ${i}`, i === 2 ? 'changed' : `value ${i}`);
    assert.deepEqual(inputs, expected);
    assert.equal(await page.textContent('#runDone .run-id'), `Run id: ${runId}`);
    assert.deepEqual(page.errors, []);
  });
});

describe('after a failed run', () => {
  test('the card gives the cause, what was done before it and a retry from the failed step', async () => {
    await openCard(page, 'Flaky');
    const runId = await startRun();
    await waitForRunEnd(page);
    assert.equal(await page.textContent('#runDone .headline'), '✗ Setup did not complete');
    assert.equal(await page.textContent('#runDone .cause-line'), 'ERROR: the disk is full');
    assert.equal(await page.textContent('#runDoneBeforeTitle'), 'Done before it');
    assert.deepEqual(await page.$$eval('#runDone .done-list li', (ls) => ls.map((l) => l.textContent)),
      ['Prepare', 'Make thing']);
    assert.equal(await page.textContent('#doneRetryBtn'), 'Retry from Fill disk');
    await screenshot(page, '41-summary-failed');
    await axeBothThemes();

    const bodies = recordRunRequests(page);
    await startRun('#doneRetryBtn');
    await waitForRunEnd(page);
    assert.deepEqual(bodies, [`{"featureId":"flaky","variables":{},"resumeFrom":"${runId}"}`]);
    assert.deepEqual(await page.$$eval('#steps > .steplog .st', (ss) => ss.map((s) => s.textContent)), [
      'skipped — done in the previous run', 'skipped — done in the previous run', 'success', 'success']);
    assert.equal(await page.textContent('#runDone .headline'), '✓ Flaky configured');
    assert.equal(await page.locator('#doneRetryBtn').count(), 0);
    assert.deepEqual(page.errors, []);
  });
});

describe('keeping the run in view', () => {
  test('the form folds to one line while the run runs and opens again from the keyboard', async () => {
    await openCard(page, 'Slow');
    assert.equal(await page.isVisible('#formFold'), false, 'no fold before a run');
    await startRun();
    await page.locator('#steps > .steplog:nth-child(2) .dot.running').waitFor({ timeout: 20000 });

    assert.equal(await page.isVisible('#fForm'), false);
    assert.equal(await page.isVisible('#formFold'), true);
    const line = await page.$eval('#formFoldText', (p) => ({
      text: p.textContent, height: p.getBoundingClientRect().height,
      lineHeight: parseFloat(getComputedStyle(p).lineHeight),
    }));
    assert.ok(line.text.startsWith('Started with Field 0: value 0, Field 1: value 1,'), line.text);
    assert.ok(line.height <= line.lineHeight + 1, `one line: ${line.height} px`);

    // At 1366x768 the feature's name, Cancel run, the progress heading and the running step are in view.
    const inView = await page.evaluate(() => ['fName', 'cancelRunBtn', 'progressTitle'].map((id) => {
      const r = document.getElementById(id).getBoundingClientRect();
      return [id, r.top >= 0 && r.bottom <= innerHeight];
    }).concat([['running step', (() => {
      const r = document.querySelector('#steps > .steplog:nth-child(2) .hd').getBoundingClientRect();
      return r.top >= 0 && r.bottom <= innerHeight;
    })()]]));
    assert.deepEqual(inView, [['fName', true], ['cancelRunBtn', true], ['progressTitle', true], ['running step', true]]);
    assert.equal(await page.evaluate(() => document.activeElement.id), 'progressTitle');

    await page.focus('#formFoldBtn');
    assert.equal(await page.getAttribute('#formFoldBtn', 'aria-expanded'), 'false');
    await page.keyboard.press('Enter');
    assert.equal(await page.getAttribute('#formFoldBtn', 'aria-expanded'), 'true');
    assert.equal(await page.isVisible('#var_f0'), true);
    assert.equal(await page.textContent('#formFoldBtn'), 'Hide form');
    await page.keyboard.press('Space');
    assert.equal(await page.getAttribute('#formFoldBtn', 'aria-expanded'), 'false');
    assert.equal(await page.isVisible('#var_f0'), false);
    await screenshot(page, '42-summary-folded');
    await waitForRunEnd(page);

    // Leaving the feature and coming back shows the whole form again.
    await page.click('#backBtn');
    await openCard(page, 'Slow');
    assert.equal(await page.isVisible('#formFold'), false);
    assert.equal(await page.isVisible('#fForm'), true);
  });

  test('when the run ends the card comes into view, takes the focus and is announced', async () => {
    await openCard(page, 'Slow');
    const said = await recordAnnouncements(page);
    await startRun();
    await waitForRunEnd(page);
    await page.waitForFunction(() => document.activeElement?.id === 'runDoneTitle');
    const view = await page.evaluate(() => {
      const card = document.getElementById('runDone');
      const r = card.getBoundingClientRect();
      return {
        // Scrolled to its top, give or take a fraction of a pixel.
        inView: r.top > -1 && r.top < innerHeight,
        focusInCard: card.contains(document.activeElement),
        heading: document.activeElement.tagName,
        name: card.getAttribute('aria-labelledby') === document.activeElement.id,
      };
    });
    assert.deepEqual(view, { inView: true, focusInCard: true, heading: 'H3', name: true });
    assert.equal(await page.textContent('#runDoneTitle'), '✓ Slow configured');
    await page.waitForFunction(() => window.__said.some((t) => t.includes('✓ Slow configured.')));
    assert.ok((await said.said()).some((t) => t.includes('Still to do: Intro.')));
    assert.deepEqual(page.errors, []);
  });
});
