// The page's addresses and the runs it keeps showing: "#/", "#/feature/<id>"
// and "#/run/<id>" under Back, Forward, a reload and a link opened in the tab;
// a feature that shows its latest run after "Back to features"; the list of a
// feature's runs; badges for failed and cancelled runs; and "Run again", which
// fills the form with a run's inputs but its secrets.
import { describe, test, before, after, beforeEach } from 'node:test';
import assert from 'node:assert/strict';
import { startFakePlatform } from './fake-platform.mjs';
import {
  launchBrowser, startWizard, openWizard, connect, openCard, waitForRunEnd, waitReady, closeAll, backToPicker,
  axeViolations, recordAnnouncements, recordRunRequests, screenshot,
} from './harness.mjs';

const SECRET = 'Hist-s3cret-Pw';
const HELLO_SH = '#!/bin/bash\necho "hello $1"\necho "##VELMO-RESULT##where=$1"\n';
const BROKEN_SH = '#!/bin/bash\necho "trying"\necho "ERROR: broken on purpose"\nexit 3\n';
// Runs until it is cancelled.
const LONG_SH = '#!/bin/bash\necho "ready"\nwhile :; do sleep 0.1; done\n';
// An id that needs encoding in an address.
const ODD_ID = 'odd id/ü#1';

let browser;
let platform;
let wizard;
let page;
let token;

before(async () => {
  browser = await launchBrowser();
  platform = await startFakePlatform();
  const script = (name, text) => {
    const s = platform.addScript(name, text);
    return { scriptUrl: s.url, scriptSha256: s.sha256 };
  };
  platform.setCatalog({
    context: { organizationId: 'org-h' },
    features: [
      { id: 'alpha', name: 'Alpha', writesBack: ['where'], variables: [
        { key: 'name', label: 'Site name', required: true, default: 'north' },
        { key: 'pw', label: 'Admin password', type: 'password', required: true },
        { key: 'mode', label: 'Mode', type: 'select', default: 'safe',
          options: [{ value: 'fast', label: 'Fast' }, { value: 'safe', label: 'Safe' }] },
        { key: 'note', label: 'Note' },
      ], steps: [
        { id: 'hello', label: 'Say hello', kind: 'bash', argsTemplate: ['{{name}}', '{{pw}}'], ...script('hello.sh', HELLO_SH) },
      ] },
      { id: 'broken', name: 'Broken', steps: [
        { id: 'try', label: 'Try it', kind: 'bash', ...script('broken.sh', BROKEN_SH) },
      ] },
      { id: 'long', name: 'Long', steps: [
        { id: 'wait', label: 'Wait a while', kind: 'bash', ...script('long.sh', LONG_SH) },
        { id: 'after', label: 'Afterwards', kind: 'manual' },
      ] },
      { id: ODD_ID, name: 'Odd', recommended: true, steps: [{ id: 'm', label: 'Look around', kind: 'manual' }] },
    ],
  });
  wizard = await startWizard();
  token = new URL(wizard.url).searchParams.get('token');
  page = await openWizard(browser, wizard);
  await connect(page, platform);
});

after(() => closeAll({ page, wizard, browser, platform }));

beforeEach(async () => {
  page.removeAllListeners('dialog');
  if (await page.locator('#screen-features').isVisible()) return;
  await backToPicker(page);
});

const hashOf = (p) => new URL(p.url()).hash;

// The service's own list of runs.
async function serviceRuns() {
  const reply = await page.request.get(`${wizard.origin}/local/runs`, { headers: { 'X-Velmo-Token': token } });
  assert.equal(reply.status(), 200);
  return (await reply.json()).runs;
}

// Clicks "Run setup" and returns the id of the run it started.
async function startRun() {
  const [res] = await Promise.all([
    page.waitForResponse((r) => new URL(r.url()).pathname === '/local/run'),
    page.click('#runBtn'),
  ]);
  return (await res.json()).runId;
}

async function runAlpha(name) {
  await backToPicker(page);
  await openCard(page, 'Alpha');
  await page.fill('#var_name', name);
  await page.fill('#var_pw', SECRET);
  await page.selectOption('#var_mode', 'fast');
  const id = await startRun();
  await waitForRunEnd(page);
  return id;
}

async function runBroken() {
  await backToPicker(page);
  await openCard(page, 'Broken');
  const id = await startRun();
  await waitForRunEnd(page);
  return id;
}

async function runAndCancelLong() {
  await backToPicker(page);
  await openCard(page, 'Long');
  const id = await startRun();
  await page.waitForFunction(() => document.getElementById('steps').textContent.includes('ready'));
  page.once('dialog', (d) => d.accept());
  await page.click('#cancelRunBtn');
  await waitForRunEnd(page);
  return id;
}

function badges() {
  return page.$$eval('#featGrid > .feat', (cards) => cards.map((c) =>
    [c.querySelector('h3').textContent, c.querySelector('.badge')?.textContent ?? '',
      c.querySelector('.badge')?.className ?? '']));
}

// The runs list of the feature view: [text, href, current, datetime] per entry.
function runList() {
  return page.$$eval('#runList > li > a', (links) => links.map((a) => [a.textContent, a.getAttribute('href'),
    a.getAttribute('aria-current') === 'true', a.querySelector('time')?.getAttribute('datetime') ?? '']));
}

async function waitForHash(hash) {
  await page.waitForFunction((h) => location.hash === h, hash);
}

// Waits until the page shows a view: the picker ({screen: 'picker'}) or a
// feature's view ({screen: 'feature', feature: name}) with the card of the
// run given (run: id), or with no run shown (run: ''), or either.
async function waitForView(want, p = page) {
  await p.waitForFunction((w) => {
    const visible = (id) => !document.getElementById(id).classList.contains('hidden');
    const screens = ['screen-connect', 'screen-features', 'screen-feature'].filter(visible);
    if (w.screen === 'picker') return screens.length === 1 && screens[0] === 'screen-features';
    if (screens.length !== 1 || screens[0] !== 'screen-feature') return false;
    if (document.getElementById('fName').textContent !== w.feature) return false;
    if (w.run === undefined) return true;
    if (w.run === '') return !visible('runArea');
    return visible('runDone') && document.querySelector('#runDone .run-id')?.textContent === 'Run id: ' + w.run;
  }, want);
}

describe('a feature shows its runs', () => {
  test('reopening a feature after "Back to features" shows its latest run with log, card and inputs', async () => {
    const ok = await runAlpha('south');
    await page.click('#doneBackBtn');
    await page.locator('#screen-features').waitFor();
    await openCard(page, 'Alpha');
    await page.locator('#runDone').waitFor();
    assert.equal(await page.textContent('#runDone .headline'), '✓ Alpha configured');
    assert.equal(await page.textContent('#runDone .run-id'), `Run id: ${ok}`);
    assert.match(await page.textContent('#steps'), /hello south/);
    const inputs = await page.$$eval('#runDone .run-inputs dl > div', (rows) => rows.map((r) =>
      [r.dataset.key, r.querySelector('dd').textContent]));
    assert.deepEqual(inputs, [['name', 'south'], ['pw', '***'], ['mode', 'fast'], ['note', '(empty)']]);
    // The feature opened for another go: the form is open with its defaults
    // and has the focus; the run stays below it.
    assert.equal(await page.isVisible('#fForm'), true);
    assert.equal(await page.inputValue('#var_name'), 'north');
    assert.equal(await page.evaluate(() => document.activeElement.id), 'var_name');
    assert.equal(await page.title(), 'Alpha — VELMO Setup Wizard');

    const failed = await runBroken();
    await page.click('#backBtn');
    await openCard(page, 'Broken');
    await page.locator('#runDone').waitFor();
    assert.equal(await page.textContent('#runDone .headline'), '✗ Setup did not complete');
    assert.equal(await page.textContent('#runDone .run-id'), `Run id: ${failed}`);
    assert.equal(await page.textContent('#runDone .explain .err-text'), 'Step “Try it” failed: the script ended with exit status 3.');
    assert.match(await page.textContent('#steps'), /ERROR: broken on purpose/);
    assert.equal(await page.textContent('#runDone .run-inputs'), 'None.');
    assert.deepEqual(page.errors, []);
  });

  test('the runs list: newest first, state and start in words, each a link to its run', async () => {
    const first = await runAlpha('east');
    const second = await runAlpha('west');
    await page.click('#backBtn');
    await openCard(page, 'Alpha');
    await page.locator('#runHistory').waitFor();
    assert.equal(await page.textContent('#runHistoryTitle'), 'Runs of this feature');

    const listed = (await serviceRuns()).filter((r) => r.featureId === 'alpha').reverse();
    assert.ok(listed.length >= 2);
    assert.deepEqual(listed.slice(0, 2).map((r) => r.id), [second, first]);
    await page.waitForFunction((n) => document.querySelectorAll('#runList > li').length === n, listed.length);
    const shown = await runList();
    assert.deepEqual(shown.map(([, href]) => href), listed.map((r) => `#/run/${r.id}`));
    assert.deepEqual(shown.map(([, , , at]) => at), listed.map((r) => r.startedAt));
    assert.deepEqual(shown.map(([, , current]) => current), listed.map((r) => r.id === second),
      'the latest run is the one shown');
    for (const [i, [text]] of shown.entries()) {
      const ms = Date.parse(listed[i].finishedAt) - Date.parse(listed[i].startedAt);
      assert.ok(ms >= 0 && ms < 60000, `${listed[i].startedAt} .. ${listed[i].finishedAt}`);
      assert.match(text, new RegExp(`^Succeeded, started \\d.*\\d.*, ${Math.floor(ms / 1000)} s$`), text);
    }

    // A link shows its run, and its address is a history entry of its own.
    await page.click(`#runList a[href="#/run/${first}"]`);
    await waitForView({ screen: 'feature', feature: 'Alpha', run: first });
    assert.equal(hashOf(page), `#/run/${first}`);
    assert.match(await page.textContent('#steps'), /hello east/);
    assert.equal(await page.getAttribute(`#runList a[href="#/run/${first}"]`, 'aria-current'), 'true');
    assert.equal(await page.locator('#runList a[aria-current]').count(), 1);
    assert.equal(await page.evaluate(() => document.activeElement.id), 'runDoneTitle');
    assert.equal(await page.title(), 'Done: Alpha — VELMO Setup Wizard');
    await page.goBack();
    await waitForView({ screen: 'feature', feature: 'Alpha', run: second });
    assert.equal(hashOf(page), '#/feature/alpha');
    assert.deepEqual(page.errors, []);
  });

  test('a running run is listed as running, and a failed and a cancelled one in words', async () => {
    await openCard(page, 'Long');
    const running = await startRun();
    await page.waitForFunction(() => document.getElementById('steps').textContent.includes('ready'));
    await page.waitForFunction((id) => document.querySelector(`#runList a[href="#/run/${id}"]`) !== null, running);
    assert.match((await runList())[0][0], /^Running, started \d.*\d.*, running$/);
    page.once('dialog', (d) => d.accept());
    await page.click('#cancelRunBtn');
    await waitForRunEnd(page);
    await page.waitForFunction(() => /^Cancelled, started .*\d s$/.test(document.querySelector('#runList a').textContent));
    await runBroken();
    await page.waitForFunction(() => /^Failed, started .*\d s$/.test(document.querySelector('#runList a').textContent));
    // The state is spelt out; its colour only goes with the word.
    assert.equal(await page.$eval('#runList a .run-state', (s) => s.textContent), 'Failed');
  });
});

describe('badges', () => {
  test('the picker badges the latest run of each feature: done, failed, cancelled, running; after a reload too', async () => {
    await runAlpha('north');
    await page.click('#backBtn');
    await runBroken();
    await page.click('#backBtn');
    await runAndCancelLong();
    await page.click('#backBtn');
    const expected = [
      ['Alpha', '✓ Done', 'badge badge-done'],
      ['Broken', '✗ Failed', 'badge badge-failed'],
      ['Long', '⊘ Cancelled', 'badge badge-cancelled'],
      ['Odd', 'Recommended', 'badge badge-rec'],
    ];
    assert.deepEqual(await badges(), expected);
    // The badge is part of the card's description.
    const described = await page.$eval('#featGrid > .feat:nth-child(2) .feat-open', (b) =>
      b.getAttribute('aria-describedby').split(' ').map((id) => document.getElementById(id).textContent));
    assert.equal(described[0], '✗ Failed');
    await axeBoth('picker with badges');

    // After a reload the badges come from the service's list alone.
    await page.reload();
    await waitReady(page);
    await page.locator('#screen-features').waitFor();
    await page.waitForFunction(() => document.querySelectorAll('#featGrid .badge-cancelled').length === 1);
    assert.deepEqual(await badges(), expected);

    // A later run replaces the badge: a cancelled feature that runs is running.
    await openCard(page, 'Long');
    const running = await startRun();
    await page.waitForFunction(() => document.getElementById('steps').textContent.includes('ready'));
    // An earlier run looked at meanwhile leaves "Run setup" off; Back returns
    // to the running one.
    const earlier = (await serviceRuns()).filter((r) => r.featureId === 'long' && r.id !== running).at(-1).id;
    await page.click(`#runList a[href="#/run/${earlier}"]`);
    await waitForView({ screen: 'feature', feature: 'Long', run: earlier });
    assert.equal(await page.isDisabled('#runBtn'), true);
    assert.equal(await page.isVisible('#cancelRunBtn'), false);
    await page.goBack();
    await waitForHash(`#/run/${running}`);
    await page.locator('#cancelRunBtn').waitFor();
    await page.waitForFunction(() => document.getElementById('steps').textContent.includes('ready'));
    assert.equal(await page.isDisabled('#runBtn'), true);
    await page.click('#backBtn');
    assert.deepEqual((await badges())[2], ['Long', 'Running…', 'badge badge-run']);
    await openCard(page, 'Long');
    page.once('dialog', (d) => d.accept());
    await page.click('#cancelRunBtn');
    await waitForRunEnd(page);
    await page.click('#backBtn');
    assert.deepEqual((await badges())[2], ['Long', '⊘ Cancelled', 'badge badge-cancelled']);
    assert.deepEqual(page.errors, []);
  });
});

async function axeBoth(what) {
  assert.deepEqual(await axeViolations(page), [], `${what}, dark theme`);
  await page.emulateMedia({ colorScheme: 'light' });
  try {
    assert.deepEqual(await axeViolations(page), [], `${what}, light theme`);
  } finally {
    await page.emulateMedia({ colorScheme: 'dark' });
  }
}

describe('addresses', () => {
  test('each view has its address; Back, Forward and a reload move between the views', async () => {
    await openCard(page, 'Alpha');
    assert.equal(hashOf(page), '#/feature/alpha');
    await page.fill('#var_pw', SECRET);
    const id = await startRun();
    // The view now shows that run; its address says so in place of the feature's.
    await waitForHash(`#/run/${id}`);
    await waitForRunEnd(page);
    await page.click('#doneBackBtn');
    await page.locator('#screen-features').waitFor();
    assert.equal(hashOf(page), '#/');
    assert.equal(await page.title(), 'Choose a feature — VELMO Setup Wizard');

    await page.goBack();
    await waitForView({ screen: 'feature', feature: 'Alpha', run: id });
    assert.equal(hashOf(page), `#/run/${id}`);
    // The run's own view: the form folded to its inputs, the card in focus.
    assert.equal(await page.textContent('#formFoldText'),
      'Started with Site name: north, Admin password: ***, Mode: safe, Note: (empty)');
    assert.equal(await page.isVisible('#fForm'), false);
    assert.equal(await page.evaluate(() => document.activeElement.id), 'runDoneTitle');
    assert.equal(await page.title(), 'Done: Alpha — VELMO Setup Wizard');

    await page.goForward();
    await waitForView({ screen: 'picker' });
    assert.equal(hashOf(page), '#/');
    // Back onto the card that was opened.
    assert.equal(await page.evaluate(() => document.activeElement.closest('.feat')?.querySelector('h3').textContent), 'Alpha');

    await page.goBack();
    await waitForView({ screen: 'feature', feature: 'Alpha', run: id });
    await page.reload();
    await waitReady(page);
    await waitForView({ screen: 'feature', feature: 'Alpha', run: id });
    assert.equal(hashOf(page), `#/run/${id}`);
    assert.match(await page.textContent('#steps'), /hello north/);
    assert.equal(await page.textContent('#runDone .headline'), '✓ Alpha configured');
    await page.locator('#runDone .run-inputs dl').waitFor();
    assert.equal(await page.textContent('#runDone [data-key="pw"] dd'), '***');

    // The feature's address after a reload: its view with its latest run.
    await page.click('#backBtn');
    await openCard(page, 'Broken');
    assert.equal(hashOf(page), '#/feature/broken');
    await page.reload();
    await waitReady(page);
    await waitForView({ screen: 'feature', feature: 'Broken' });
    assert.equal(await page.title(), 'Broken — VELMO Setup Wizard');

    // The picker's address after a reload.
    await page.click('#backBtn');
    await page.reload();
    await waitReady(page);
    await waitForView({ screen: 'picker' });
    assert.equal(hashOf(page), '#/');
    assert.deepEqual(page.errors, []);
  });

  test('a link opened in the tab leads to its view; ids are encoded', async () => {
    const runs = await serviceRuns();
    const broken = runs.filter((r) => r.featureId === 'broken').at(-1).id;
    const alpha = runs.find((r) => r.featureId === 'alpha').id;
    const cases = [
      { address: `#/run/${alpha}`, view: { screen: 'feature', feature: 'Alpha', run: alpha } },
      { address: '#/feature/broken', view: { screen: 'feature', feature: 'Broken', run: broken } },
      { address: '#/feature/' + encodeURIComponent(ODD_ID), view: { screen: 'feature', feature: 'Odd', run: '' } },
      { address: '#/', view: { screen: 'picker' } },
    ];
    for (const c of cases) {
      // Another site first, so that the link loads the page afresh.
      await page.goto('about:blank');
      await page.goto(wizard.origin + '/' + c.address);
      await waitReady(page);
      await waitForView(c.view);
      assert.equal(hashOf(page), c.address, c.address);
    }
    // Opening the card of a feature whose id needs encoding.
    await openCard(page, 'Odd');
    assert.equal(hashOf(page), '#/feature/odd%20id%2F%C3%BC%231');
    // Followed within the page too.
    await page.click('#backBtn');
    await page.evaluate((a) => { location.hash = a; }, `#/run/${alpha}`);
    await waitForView({ screen: 'feature', feature: 'Alpha', run: alpha });
    assert.deepEqual(page.errors, []);
  });

  test('an address of no view, feature or run leads to the picker with a word why', async () => {
    const cases = [
      { address: '#/feature/nothing-here', said: 'There is no feature “nothing-here” in this catalog; here are all features.' },
      { address: '#/run/run-999', said: 'There is no run “run-999” in this start of the wizard; here are all features.' },
      { address: '#/settings/x', said: 'This address leads to no view of the wizard; here are all features.' },
      { address: '#/run/%E0%A4%A', said: 'This address leads to no view of the wizard; here are all features.' },
    ];
    for (const c of cases) {
      // From a load of the page and from within the page.
      await page.goto('about:blank');
      await page.goto(wizard.origin + '/' + c.address);
      await waitReady(page);
      await waitForView({ screen: 'picker' });
      await waitForHash('#/');
      const said = await recordAnnouncements(page);
      await openCard(page, 'Broken');
      await page.evaluate((a) => { location.hash = a; }, c.address);
      await waitForHash('#/');
      await waitForView({ screen: 'picker' });
      await page.waitForFunction((t) => window.__said.some((s) => s.includes(t)), c.said);
      assert.ok((await said.said()).some((s) => s.includes(c.said)), c.address);
    }
    assert.deepEqual(page.errors, []);
  });

  test('while not connected the address waits, and is taken up after the connect', async () => {
    const other = await startWizard();
    const tab = await openWizard(browser, other);
    try {
      const alpha = (await serviceRuns()).find((r) => r.featureId === 'alpha').id;
      for (const c of [
        { address: '#/feature/alpha', view: { screen: 'feature', feature: 'Alpha', run: '' } },
        // Runs belong to one start of the wizard: the other knows none.
        { address: `#/run/${alpha}`, view: { screen: 'picker' } },
      ]) {
        await tab.evaluate((a) => { location.hash = a; }, c.address);
        await tab.waitForFunction((a) => location.hash === a, c.address);
        assert.equal(await tab.isVisible('#screen-connect'), true);
        await connect(tab, platform);
        await waitForView(c.view, tab);
        if (c.view.screen === 'feature') await tab.click('#backBtn');
        await tab.click('#changeConnBtn');
      }
      assert.deepEqual(tab.errors, []);
    } finally {
      await tab.context().close();
      await other.stop();
    }
  });
});

describe('run again', () => {
  test('fills the form with the run\'s inputs but its secrets, focuses the first empty required field, starts nothing', async () => {
    const id = await runAlpha('far away');
    const requests = recordRunRequests(page);
    const check = async () => {
      await page.click('#runAgainBtn');
      await page.waitForFunction(() => document.activeElement?.id === 'var_pw');
      assert.equal(await page.isVisible('#fForm'), true, 'the form is open');
      assert.equal(await page.inputValue('#var_name'), 'far away');
      assert.equal(await page.inputValue('#var_mode'), 'fast');
      assert.equal(await page.inputValue('#var_note'), '');
      assert.equal(await page.inputValue('#var_pw'), '', 'the secret is left empty');
      assert.equal(await page.isVisible('#runDone'), true, 'the run stays shown');
      assert.equal(await page.isEnabled('#runBtn'), true);
    };
    await check();
    // After a reload the inputs come from the run's record.
    await page.reload();
    await waitReady(page);
    await waitForView({ screen: 'feature', feature: 'Alpha', run: id });
    await page.locator('#runDone .run-inputs dl').waitFor();
    await check();
    await page.fill('#var_note', 'typed');
    await axeBoth('feature view with its runs');
    await screenshot(page, '60-history-run-again');

    // "Run setup" then runs with what the form holds.
    await page.fill('#var_pw', SECRET);
    const again = await startRun();
    await waitForRunEnd(page);
    assert.notEqual(again, id);
    assert.equal(requests.length, 1, 'only "Run setup" started a run');
    assert.deepEqual(JSON.parse(requests[0]).variables, { name: 'far away', pw: SECRET, mode: 'fast', note: 'typed' });
    assert.deepEqual(page.errors, []);
  });

  test('on a failed run the button stands beside the retry', async () => {
    await runBroken();
    assert.deepEqual(await page.$$eval('#runDone .row button', (bs) => bs.map((b) => b.id)), ['doneRetryBtn', 'runAgainBtn']);
    await page.click('#runAgainBtn');
    await page.waitForFunction(() => document.activeElement?.id === 'runBtn');
    assert.equal(await page.isVisible('#fForm'), true);
  });
});
