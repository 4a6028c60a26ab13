// The live log of a step: append-only output under a selection, following,
// marked lines, folding, times, copy and download, and a 100,000-line output.
import { describe, test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { readFile } from 'node:fs/promises';
import { startFakePlatform } from './fake-platform.mjs';
import {
  launchBrowser, startWizard, openWizard, connect, openCard, screenshot, waitForRunEnd, waitReady, closeAll,
} from './harness.mjs';

const STREAM_SH = `#!/bin/bash
for i in $(seq 1 30); do echo "line $i"; done
echo "ERROR: not really broken"
echo "WARNING: careful now" >&2
echo "##VELMO-RESULT## answer = 42"
echo "Docs at https://example.test/page?a=1."
for i in $(seq 31 60); do echo "line $i"; sleep 0.25; done
`;
const LONG_SH = `#!/bin/bash
seq -f 'long output line %g' 1 100000
sleep 2
seq -f 'more output line %g' 1 5000
sleep 2
`;
const LONG_LINES = 1 + 100000 + 5000; // with the wizard's "[script SHA256 verified]"

let browser;
let platform;
let wizard;
let page;

before(async () => {
  browser = await launchBrowser();
  platform = await startFakePlatform();
  const stream = platform.addScript('stream.sh', STREAM_SH);
  const long = platform.addScript('long.sh', LONG_SH);
  platform.setCatalog({
    context: { organizationId: 'org-l' },
    features: [
      { id: 'stream', name: 'Stream', steps: [
        { id: 'intro', label: 'Intro', kind: 'manual', manualInstructions: 'Starting.' },
        { id: 'stream', label: 'Stream', kind: 'bash', scriptUrl: stream.url, scriptSha256: stream.sha256 },
      ] },
      { id: 'short', name: 'Short', steps: [
        { id: 'one', label: 'One', kind: 'manual', manualInstructions: 'first\nsecond' },
        { id: 'two', label: 'Two', kind: 'bash', scriptUrl: stream.url, scriptSha256: stream.sha256 },
      ] },
      { id: 'long', name: 'Long', steps: [
        { id: 'long', label: 'Long output', kind: 'bash', scriptUrl: long.url, scriptSha256: long.sha256 },
      ] },
    ],
  });
  wizard = await startWizard();
  page = await openWizard(browser, wizard, { acceptDownloads: true });
  await page.context().grantPermissions(['clipboard-read', 'clipboard-write'], { origin: wizard.origin });
  await connect(page, platform);
});

after(() => closeAll({ page, wizard, browser, platform }));

const STREAM = '#steps > .steplog:nth-child(2)';

function waitForText(selector, text, timeout = 20000) {
  return page.waitForFunction(([s, t]) => (document.querySelector(s)?.textContent ?? '').includes(t), [selector, text], { timeout });
}

function scrollState(selector) {
  return page.$eval(selector, (pre) => ({
    top: pre.scrollTop,
    atEnd: pre.scrollTop + pre.clientHeight >= pre.scrollHeight - 4,
    scrollable: pre.scrollHeight > pre.clientHeight,
  }));
}

async function rawOutput(runId, index) {
  // From outside the page the token goes in the header, as the page's own
  // requests carry it.
  const token = new URL(wizard.url).searchParams.get('token');
  const reply = await page.request.get(`${wizard.origin}/local/run/status?id=${runId}`,
    { headers: { 'X-Velmo-Token': token } });
  return (await reply.json()).steps[index].output;
}

// The run's records in the wizard's audit journal, as the page fetches them.
async function journalRecords(runId) {
  const token = new URL(wizard.url).searchParams.get('token');
  const reply = await page.request.get(`${wizard.origin}/local/run/journal?id=${runId}`,
    { headers: { 'X-Velmo-Token': token } });
  assert.equal(reply.status(), 200);
  return reply.text();
}

async function download(click) {
  const [file] = await Promise.all([page.waitForEvent('download'), click()]);
  return { name: file.suggestedFilename(), text: await readFile(await file.path(), 'utf8') };
}

describe('a streaming step', () => {
  before(async () => {
    await openCard(page, 'Stream');
    await page.click('#runBtn');
    await waitForText(`${STREAM} pre`, 'line 31');
  });

  test('new lines are appended without touching a selection in the output', async () => {
    await page.evaluate((sel) => {
      const first = document.querySelector(`${sel} pre`).firstChild;
      first.__mark = 'first';
      const range = document.createRange();
      range.setStart(first.firstChild, 0);
      range.setEnd(first.firstChild, 24);
      getSelection().removeAllRanges();
      getSelection().addRange(range);
    }, STREAM);
    await waitForText(`${STREAM} pre`, 'line 38');
    const kept = await page.evaluate((sel) => ({
      selected: getSelection().toString(),
      same: document.querySelector(`${sel} pre`).firstChild.__mark,
    }), STREAM);
    assert.deepEqual(kept, { selected: '[script SHA256 verified]', same: 'first' });
    await page.evaluate(() => getSelection().removeAllRanges());
  });

  test('the output follows new lines until the operator scrolls away, from the keyboard too', async () => {
    const pre = `${STREAM} pre`;
    const follow = () => page.getAttribute(`${STREAM} .follow`, 'aria-pressed');
    assert.equal(await page.getAttribute(pre, 'role'), 'log');
    assert.equal(await page.getAttribute(pre, 'aria-label'), 'Output of Stream');
    assert.equal(await page.getAttribute(pre, 'tabindex'), '0');
    assert.equal(await follow(), 'true');
    let state = await scrollState(pre);
    assert.ok(state.scrollable && state.atEnd, JSON.stringify(state));

    await page.focus(pre);
    await page.keyboard.press('Home');
    await page.waitForFunction((s) => document.querySelector(s).scrollTop === 0, pre);
    await page.waitForFunction((s) => document.querySelector(s).getAttribute('aria-pressed') === 'false', `${STREAM} .follow`);
    await waitForText(pre, 'line 44');
    assert.equal((await scrollState(pre)).top, 0, 'kept in place while not following');

    await page.keyboard.press('End');
    await page.waitForFunction((s) => document.querySelector(s).getAttribute('aria-pressed') === 'true', `${STREAM} .follow`);
    await waitForText(pre, 'line 50');
    state = await scrollState(pre);
    assert.ok(state.atEnd, `follows again: ${JSON.stringify(state)}`);

    await page.click(`${STREAM} .follow`);
    assert.equal(await follow(), 'false', 'the toggle stops following');
    await page.click(`${STREAM} .follow`);
  });

  test('errors, warnings, results and addresses are marked', async () => {
    const marks = await page.$eval(`${STREAM} pre`, (pre) => ({
      err: [...pre.querySelectorAll('.line-err')].map((e) => e.textContent),
      warn: [...pre.querySelectorAll('.line-warn')].map((e) => e.textContent),
      results: [...pre.querySelectorAll('.chip.result')].map((e) => [e.textContent, e.title]),
      links: [...pre.querySelectorAll('a')].map((a) => [a.textContent, a.getAttribute('href'), a.target, a.rel]),
      marker: pre.textContent.includes('##VELMO-RESULT##'),
    }));
    assert.deepEqual(marks, {
      err: ['ERROR: not really broken'],
      warn: ['WARNING: careful now'],
      results: [['result: answer = 42', '##VELMO-RESULT## answer = 42']],
      links: [['https://example.test/page?a=1', 'https://example.test/page?a=1', '_blank', 'noopener noreferrer']],
      marker: false,
    });
  });

  test('a finished step folds when the next starts; its header opens it again', async () => {
    const intro = '#steps > .steplog:nth-child(1)';
    assert.equal(await page.getAttribute(`${intro} .hd-btn`, 'aria-expanded'), 'false');
    assert.equal(await page.isVisible(`${intro} pre`), false);
    assert.equal(await page.getAttribute(`${STREAM} .hd-btn`, 'aria-expanded'), 'true');
    assert.match(await page.textContent(`${STREAM} .time`), /^\d+ s$/, 'elapsed time while running');

    await page.focus(`${intro} .hd-btn`);
    await page.keyboard.press('Enter');
    assert.equal(await page.getAttribute(`${intro} .hd-btn`, 'aria-expanded'), 'true');
    assert.equal(await page.textContent(`${intro} pre`), '[manual step — operator action required]\nStarting.\n');
    await page.keyboard.press('Space');
    assert.equal(await page.isVisible(`${intro} pre`), false);
    await screenshot(page, '14-log-streaming');
  });

  test('after the end: its duration, and Copy and Download give the whole output', async () => {
    await waitForRunEnd(page);
    const seconds = Number((await page.textContent(`${STREAM} .time`)).replace(/ s$/, ''));
    assert.ok(seconds >= 4 && seconds < 60, `duration ${seconds} s`);
    const output = await rawOutput('run-1', 1);
    // The two streams may interleave differently, but the last lines come seconds after the rest.
    assert.ok(output.startsWith('[script SHA256 verified]\n') && output.includes('\nline 1\n') &&
      output.endsWith('\nline 60\n'), output);

    await page.click(`${STREAM} .out-tools button:text-is("Copy")`);
    assert.equal(await page.evaluate(() => navigator.clipboard.readText()), output);

    const step = await download(() => page.click(`${STREAM} .out-tools button:text-is("Download")`));
    assert.deepEqual(step, { name: 'stream-stream.log', text: output });
    const run = await download(() => page.click('#runLogBtn'));
    assert.equal(run.name, 'velmo-stream-run-1.log');
    const records = await journalRecords('run-1');
    assert.deepEqual(records.trimEnd().split('\n').map((line) => JSON.parse(line).type),
      ['run-start', 'step-start', 'step-end', 'step-start', 'step-end', 'run-end']);
    assert.equal(run.text, `== 1. Intro — success ==\n${await rawOutput('run-1', 0)}\n== 2. Stream — success ==\n${output}` +
      `\n== Audit journal records ==\n${records}`);
    await page.click('#backBtn');
  });
});

describe('a step with 100,000 lines of output', () => {
  test('keeps every poll under 100 ms and the document small; all of it stays one click away', async () => {
    if (await page.locator('#screen-feature').isVisible()) await page.click('#backBtn');
    await openCard(page, 'Long');
    // Long tasks are counted from the run start on, while the page polls.
    await page.click('#runBtn');
    await page.waitForFunction(() => document.activeElement?.id === 'progressTitle');
    await page.evaluate(() => {
      window.__longTasks = [];
      new PerformanceObserver((list) => {
        for (const e of list.getEntries()) window.__longTasks.push(Math.round(e.duration));
      }).observe({ type: 'longtask' });
    });
    await waitForRunEnd(page, 90000);
    const longTasks = await page.evaluate(() => window.__longTasks);
    const worst = Math.max(0, ...longTasks);
    console.log(`# long tasks while polling a 105,001-line output: ${JSON.stringify(longTasks)} ms (worst ${worst} ms)`);
    assert.ok(worst < 100, `the page blocked for ${worst} ms`);

    const pre = '#steps > .steplog:nth-child(1) pre';
    const shown = await page.$eval(pre, (e) => e.textContent.split('\n').length - 1);
    assert.ok(shown >= 2000 && shown <= 2200, `${shown} lines in the document`);
    assert.match(await page.textContent('.trim-note span'), new RegExp(`^Showing the last 2,\\d{3} of ${LONG_LINES.toLocaleString('en-US')} lines\\.$`));
    assert.ok((await page.textContent(pre)).endsWith('more output line 5000\n'));
    await screenshot(page, '15-log-long');

    const file = await download(() => page.click('#steps > .steplog:nth-child(1) .out-tools button:text-is("Download")'));
    assert.equal(file.text.split('\n').length - 1, LONG_LINES);

    await page.click('.trim-note button');
    await page.waitForFunction(([p, n]) => document.querySelector(p).textContent.split('\n').length - 1 === n,
      [pre, LONG_LINES], { timeout: 60000, polling: 500 });
    assert.equal(await page.isVisible('.trim-note'), false);
    assert.deepEqual(page.errors, []);
    await page.click('#backBtn');
  });
});

test('without worker support the page asks for the status itself', async () => {
  const own = await openWizard(browser, wizard);
  try {
    await own.addInitScript(() => { window.Worker = undefined; });
    await own.reload();
    await waitReady(own);
    await connect(own, platform);
    await openCard(own, 'Short');
    await own.click('#runBtn');
    await waitForRunEnd(own);
    assert.deepEqual(await own.$$eval('#steps pre', (ps) => ps.map((p) => p.textContent.split('\n').length - 1)),
      [3, 1 + 30 + 4 + 30]);
    assert.equal(await own.textContent('#runDone .headline'), '✓ Short configured');
    assert.deepEqual(own.errors, []);
  } finally {
    await own.context().close();
  }
});
