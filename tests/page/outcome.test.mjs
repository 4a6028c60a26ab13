// Result cards that explain themselves: which step failed and why, steps that
// did not run, optional failures, and exactly what was written back.
import { describe, test, before, after, beforeEach } from 'node:test';
import assert from 'node:assert/strict';
import { startFakePlatform } from './fake-platform.mjs';
import {
  launchBrowser, startWizard, openWizard, connect, openCard, screenshot, waitForRunEnd, recordAnnouncements, closeAll,
  backToPicker,
} from './harness.mjs';

let browser;
let platform;
let wizard;
let page;

// Features whose second step fails, with the words the card must use.
const FAILURES = [];

before(async () => {
  browser = await launchBrowser();
  platform = await startFakePlatform();
  const results = platform.addScript('results.sh', '#!/bin/bash\necho "##VELMO-RESULT##a=1"\necho "##VELMO-RESULT##b=2"\necho "##VELMO-RESULT##z=9"\n');
  const exit3 = platform.addScript('exit3.sh', '#!/bin/bash\necho "working"\nexit 3\n');
  platform.replyToRoute('demo/conflict', 409, { error: 'already exists' });
  FAILURES.push(
    { name: 'Exit status', step: { kind: 'bash', scriptUrl: exit3.url, scriptSha256: exit3.sha256 },
      plain: 'the script ended with exit status 3', exact: /^exit status 3$/ },
    { name: 'Checksum', step: { kind: 'bash', scriptUrl: exit3.url, scriptSha256: 'ab'.repeat(32) },
      plain: 'the downloaded script does not match its published SHA-256, so it was not run',
      exact: /^integrity check failed: expected (ab)+, got [0-9a-f]{64}$/ },
    { name: 'Missing script', step: { kind: 'bash', scriptUrl: `${platform.origin}/scripts/none.sh`, scriptSha256: 'ab'.repeat(32) },
      plain: 'the script could not be downloaded (HTTP 404)', exact: /^download http:\/\/127\.0\.0\.1:\d+\/scripts\/none\.sh: HTTP 404$/ },
    { name: 'Refused call', step: { kind: 'api', apiRoute: 'demo/conflict', apiBodyTemplate: { n: 'x' } },
      plain: 'the platform refused the request (HTTP 409)',
      exact: /^POST demo\/conflict failed after 1 attempt: HTTP 409: \{"error":"already exists"\}$/ },
    { name: 'Odd kind', step: { kind: 'API', apiRoute: 'x' },
      plain: 'the catalog gives this step a kind the wizard does not know', exact: /^unsupported step kind "API"$/ },
  );
  platform.setCatalog({
    context: { organizationId: 'org-o' },
    features: [
      { id: 'results', name: 'Results', writesBack: ['a', 'b', 'c', 'd'], steps: [
        { id: 'make', label: 'Make results', kind: 'bash', scriptUrl: results.url, scriptSha256: results.sha256 },
        { id: 'extra', label: 'Extra', kind: 'bash', optional: true, scriptUrl: exit3.url, scriptSha256: 'cd'.repeat(32) },
      ] },
      { id: 'wbfail', name: 'Write-back refused', writesBack: ['a'], steps: [
        { id: 'make', label: 'Make results', kind: 'bash', scriptUrl: results.url, scriptSha256: results.sha256 },
      ] },
      { id: 'typed', name: 'Typed', writesBack: ['a'], steps: [
        { id: 'one', label: 'One', kind: 'manual' },
        { id: 'two', label: 'Two', kind: 'manual' },
      ] },
      ...FAILURES.map((f, i) => ({ id: `fail${i}`, name: f.name, steps: [
        { id: 'before', label: 'Before', kind: 'manual', manualInstructions: 'first' },
        { id: 'broken', label: `Broken ${f.name}`, ...f.step },
        { id: 'after', label: 'After', kind: 'manual' },
      ] })),
    ],
  });
  wizard = await startWizard();
  page = await openWizard(browser, wizard);
  await connect(page, platform);
});

after(() => closeAll({ page, wizard, browser, platform }));

beforeEach(() => backToPicker(page));

function statusWords() {
  return page.$$eval('#steps > .steplog', (bs) => bs.map((b) => [b.querySelector('.hd b').textContent, b.querySelector('.st').textContent]));
}

describe('a successful run', () => {
  test('lists exactly the results written back and names the optional step that failed', async () => {
    await openCard(page, 'Results');
    await page.click('#runBtn');
    await waitForRunEnd(page);
    assert.deepEqual(await statusWords(), [['Make results', 'success'], ['Extra', 'failed (optional — setup went on)']]);
    assert.equal(await page.textContent('#runDone .headline'), '✓ Results configured');
    assert.equal(await page.textContent('#runDone .results'), 'Results saved: a, b', 'z is no write-back key; c and d had no value');
    assert.deepEqual(platform.recorded.applyResults.at(-1), { featureId: 'results', results: { a: '1', b: '2' } });
    assert.equal(await page.textContent('#runDone .explain'), 'Optional step “Extra” failed: the downloaded script does ' +
      'not match its published SHA-256, so it was not run. Setup went on without it.');
    assert.equal(await page.title(), 'Done: Results — VELMO Setup Wizard');
    await screenshot(page, '16-run-success-optional');
  });

  test('says so when the write-back was refused', async () => {
    platform.replyToRoute('setup/apply-result', 500, { error: 'db down' });
    try {
      await openCard(page, 'Write-back refused');
      await page.click('#runBtn');
      await waitForRunEnd(page);
    } finally {
      platform.replyToRoute('setup/apply-result', 200, {});
    }
    assert.equal(await page.textContent('#runDone .headline'), '✓ Write-back refused configured');
    assert.equal(await page.locator('#runDone .results').count(), 0, 'nothing claimed as saved');
    assert.equal(await page.textContent('#runDone .results-failed .err-text'),
      'The results could not be written back to VELMO: the platform refused the request (HTTP 500).');
    assert.equal(await page.textContent('#runDone .results-failed details pre'),
      'POST setup/apply-result failed after 3 attempts: HTTP 500: {"error":"db down"}');
  });
});

describe('a failed run', () => {
  test('names the failed step and its error in plain words, with its output one click away', async () => {
    for (const [i, f] of FAILURES.entries()) {
      await openCard(page, f.name);
      const said = await recordAnnouncements(page);
      await page.click('#runBtn');
      await waitForRunEnd(page);
      const label = `Broken ${f.name}`;
      assert.deepEqual(await statusWords(), [['Before', 'success'], [label, 'failed'], ['After', 'not run']], f.name);
      assert.equal(await page.textContent('#runDone .headline'), '✗ Setup did not complete', f.name);
      const line = `Step “${label}” failed: ${f.plain}.`;
      assert.equal(await page.textContent('#runDone .explain .err-text'), line, f.name);
      assert.match(await page.textContent('#runDone .explain details pre'), f.exact, f.name);
      assert.equal(await page.title(), `Failed: ${f.name} — VELMO Setup Wizard`, f.name);
      await page.waitForFunction((t) => window.__said.some((s) => s.includes(t)), `Setup did not complete. ${line}`);

      // Folded or not, the link opens the step's output and puts the focus there.
      if (i === 0) {
        await page.click('#steps > .steplog:nth-child(2) .hd-btn');
        assert.equal(await page.isVisible('#steps > .steplog:nth-child(2) pre'), false);
        await screenshot(page, '17-run-failed-explained');
      }
      await page.click(`#runDone a:text-is("Show the output of “${label}”")`);
      assert.equal(await page.isVisible('#steps > .steplog:nth-child(2) pre'), true, f.name);
      assert.equal(await page.evaluate(() => document.activeElement.closest('.steplog') ===
        document.querySelector('#steps > .steplog:nth-child(2)') && document.activeElement.tagName), 'PRE', f.name);
      await page.click('#backBtn');
    }
    assert.deepEqual(page.errors, []);
  });
});

// The card's words come from the typed members of the status reply: a reply
// whose texts are reworded (or whose output ends with the service's old
// lines) still gets the right words.
describe('wording from the typed members', () => {
  // Every status request of the run gets this ended run instead.
  async function showReply(fabricated) {
    const isStatus = (url) => url.pathname === '/local/run/status';
    await page.route(isStatus, (r) => r.fulfill({ status: 200, contentType: 'application/json',
      body: JSON.stringify({ done: true, featureId: 'typed', id: 'run-x', ...fabricated }) }));
    try {
      await backToPicker(page);
      await openCard(page, 'Typed');
      await page.click('#runBtn');
      await waitForRunEnd(page);
    } finally {
      await page.unroute(isStatus);
    }
  }
  const step = (status, extra = {}) => ({
    id: 'two', label: 'Two', kind: 'bash', status, output: '', outputOffset: 0, outputLength: 0, ...extra });
  const done = step('success');
  const output = (text) => ({ output: text, outputLength: text.length });

  test('a failed step is worded by its errorKind and errorCode', async () => {
    const cases = [
      { fields: { errorKind: 'exit-status', errorCode: 3 }, plain: 'the script ended with exit status 3' },
      { fields: { errorKind: 'exit-status', errorCode: 3221225477 }, plain: 'the script ended with exit status 0xc0000005' },
      { fields: { errorKind: 'download', errorCode: 404 }, plain: 'the script could not be downloaded (HTTP 404)' },
      { fields: { errorKind: 'http-status', errorCode: 409 }, plain: 'the platform refused the request (HTTP 409)' },
      // The old wording took this text for an exit status.
      { fields: { errorKind: 'cancelled', ...output('ERROR: exit status 3\n') }, plain: 'you cancelled the run',
        word: 'cancelled' },
    ];
    for (const c of cases) {
      const error = 'Schritt fehlgeschlagen: exit status 3';
      await showReply({ status: 'failed', results: {}, writeBack: 'none',
        steps: [step('success', { id: 'one', label: 'One', kind: 'manual' }), step('failed', { error, ...c.fields })] });
      assert.equal(await page.textContent('#runDone .explain .err-text'), `Step “Two” failed: ${c.plain}.`, c.plain);
      assert.equal(await page.textContent('#runDone .explain details pre'), error, c.plain);
      assert.equal(await page.textContent('#steps > .steplog:nth-child(2) .st'), c.word ?? 'failed', c.plain);
    }
    assert.deepEqual(page.errors, []);
  });

  test('the write-back is read from writeBack, never from the output', async () => {
    const error = 'Rückschreiben fehlgeschlagen';
    await showReply({ status: 'success', results: { a: '1', b: '2' }, steps: [done],
      writeBack: 'failed', writeBackError: error, writeBackErrorKind: 'http-status', writeBackErrorCode: 500 });
    assert.equal(await page.textContent('#runDone .results-failed .err-text'),
      'The results could not be written back to VELMO: the platform refused the request (HTTP 500).');
    assert.equal(await page.textContent('#runDone .results-failed details pre'), error);
    assert.equal(await page.locator('#runDone .results').count(), 0);

    // Sent, without the service's line in the output.
    await showReply({ status: 'success', results: { a: '1', b: '2' }, steps: [done], writeBack: 'sent' });
    assert.equal(await page.textContent('#runDone .results'), 'Results saved: a');

    // The line alone, with nothing written back, claims nothing.
    await showReply({ status: 'success', results: { a: '1' }, writeBack: 'none',
      steps: [step('success', output('[configuration written back to VELMO]\n'))] });
    assert.equal(await page.locator('#runDone .results, #runDone .results-failed').count(), 0);
    assert.equal(await page.textContent('#runDone .headline'), '✓ Typed configured');
    assert.deepEqual(page.errors, []);
  });
});
