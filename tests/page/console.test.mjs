// The run console: the failing script's own line quoted and highlighted, Jump
// to error, step times from the service (after a reload too), error and
// warning counts, terminal colours and carriage returns, the form's marks and
// a retry's skipped steps.
import { describe, test, before, after, beforeEach } from 'node:test';
import assert from 'node:assert/strict';
import { readFile, mkdtemp, rm } from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';
import { startFakePlatform } from './fake-platform.mjs';
import {
  launchBrowser, startWizard, openWizard, connect, openCard, waitForRunEnd, waitReady, closeAll, backToPicker,
  axeViolations, screenshot, waitForFeatureView,
} from './harness.mjs';

const CAUSE_SH = `#!/bin/bash
echo "starting"
echo "ERROR: first problem"
echo "more work"
echo "[ERROR] second problem"
echo "  ERROR: indented third"
echo "cleanup done"
exit 4
`;
// The script's failure line, then more lines than the page keeps on screen.
const DEEP_SH = `#!/bin/bash
echo "Error: the deep cause"
seq -f 'after line %g' 1 2500
exit 1
`;
const QUIET_SH = `#!/bin/bash
echo "first words"
echo "last words"
exit 2
`;
const SIGNAL_SH = `#!/bin/bash
echo "FATAL: giving up"
echo "about to stop"
kill -KILL $$
`;
const SLOW_SH = `#!/bin/bash
echo "working"
sleep 3
echo "done"
`;
const WARN_SH = `#!/bin/bash
echo "WARNING: disk nearly full"
echo "fine"
echo "[WARN] tagged warning"
`;
const TERM_SH = `#!/bin/bash
printf '\\033[31mred text\\033[0m plain\\n'
printf '\\033[1;32mbold green\\033[0m\\n'
printf '\\033[44mon blue\\033[0m\\n'
printf 'progress 10%%\\rprogress 50%%\\rprogress 100%%\\n'
printf 'windows line\\r\\n'
printf '\\033[33mWARNING: yellow warning\\033[0m\\n'
echo "   ERROR: spaced error"
echo "[ERROR] tagged error"
echo "Write-Error: powershell failure"
echo "WARNING: powershell warning"
printf '\\033[35mstart\\nmagenta carried\\n\\033[0mafter reset\\n'
echo "normal line"
`;

let browser;
let platform;
let wizard;
let page;
let flagDir;

before(async () => {
  browser = await launchBrowser();
  platform = await startFakePlatform();
  flagDir = await mkdtemp(path.join(os.tmpdir(), 'velmo-console-flag-'));
  const flag = path.join(flagDir, 'tried');
  const script = (name, text) => {
    const s = platform.addScript(name, text);
    return { scriptUrl: s.url, scriptSha256: s.sha256 };
  };
  const retrySh = `#!/bin/bash
if [ -e '${flag}' ]; then echo "second time"; sleep 3; echo "lucky"; exit 0; fi
touch '${flag}'
echo "Error: not this time"
exit 1
`;
  platform.setCatalog({
    context: { organizationId: 'org-c' },
    features: [
      { id: 'cause', name: 'Cause', steps: [
        { id: 'intro', label: 'Intro', kind: 'manual', manualInstructions: 'Here we go.' },
        { id: 'fail', label: 'Failing script', kind: 'bash', ...script('cause.sh', CAUSE_SH) },
      ] },
      { id: 'deep', name: 'Deep cause', steps: [
        { id: 'deep', label: 'Deep', kind: 'bash', ...script('deep.sh', DEEP_SH) },
      ] },
      { id: 'quiet', name: 'Quiet failure', steps: [
        { id: 'quiet', label: 'Quiet', kind: 'bash', ...script('quiet.sh', QUIET_SH) },
      ] },
      { id: 'signal', name: 'Signal', steps: [
        { id: 'signal', label: 'Killed', kind: 'bash', ...script('signal.sh', SIGNAL_SH) },
      ] },
      { id: 'timed', name: 'Timed', steps: [
        { id: 'note', label: 'Note', kind: 'manual', manualInstructions: 'Read this.' },
        { id: 'call', label: 'Call', kind: 'api', apiRoute: 'things', apiBodyTemplate: { a: 'b' } },
        { id: 'slow', label: 'Slow', kind: 'bash', ...script('slow.sh', SLOW_SH) },
      ] },
      { id: 'warn', name: 'Warnings', steps: [
        { id: 'intro', label: 'Intro', kind: 'manual', manualInstructions: 'Hello.' },
        { id: 'warn', label: 'Warned', kind: 'bash', ...script('warn.sh', WARN_SH) },
        { id: 'slow', label: 'Slow', kind: 'bash', ...script('slow2.sh', SLOW_SH) },
      ] },
      { id: 'term', name: 'Terminal', steps: [
        { id: 'term', label: 'Colours', kind: 'bash', ...script('term.sh', TERM_SH) },
      ] },
      { id: 'retry', name: 'Retry', steps: [
        { id: 'make', label: 'Make thing', kind: 'bash', ...script('make.sh', '#!/bin/bash\necho "made the thing"\n') },
        { id: 'flaky', label: 'Flaky', kind: 'bash', ...script('flaky.sh', retrySh) },
      ] },
      { id: 'form', name: 'Form', variables: [
        { key: 'one', label: 'One', type: 'string', required: true },
        { key: 'two', label: 'Two', type: 'string', required: true, default: 'given' },
        { key: 'three', label: 'Three', type: 'string', required: true, help: 'The third.' },
        { key: 'count', label: 'Count', type: 'number' },
      ], steps: [] },
    ],
  });
  wizard = await startWizard();
  page = await openWizard(browser, wizard, { acceptDownloads: true });
  await page.context().grantPermissions(['clipboard-read', 'clipboard-write'], { origin: wizard.origin });
  await connect(page, platform);
});

after(async () => {
  await closeAll({ page, wizard, browser, platform });
  if (flagDir) await rm(flagDir, { recursive: true, force: true });
});

beforeEach(() => backToPicker(page));

const step = (n) => `#steps > .steplog:nth-child(${n})`;

async function runToEnd(name, timeout = 30000) {
  await openCard(page, name);
  await page.click('#runBtn');
  await waitForRunEnd(page, timeout);
}

// The run's status as the service gives it (with the since= members).
async function serviceStatus(runId) {
  const token = new URL(wizard.url).searchParams.get('token');
  const reply = await page.request.get(`${wizard.origin}/local/run/status?id=${runId}&since=0`,
    { headers: { 'X-Velmo-Token': token } });
  assert.equal(reply.status(), 200);
  return reply.json();
}

function currentRunId() {
  return page.evaluate(() => RUN.runId);
}

// The page's own duration words for a span of milliseconds.
function durationOf(ms) {
  return page.evaluate((n) => formatDuration(n), ms);
}

async function download(click) {
  const [file] = await Promise.all([page.waitForEvent('download'), click()]);
  return { name: file.suggestedFilename(), text: await readFile(await file.path(), 'utf8') };
}

describe('a failed script', () => {
  test('the card quotes its own last failure line, not the wizard\'s, and the output opens there', async () => {
    await runToEnd('Cause');
    const status = await serviceStatus(await currentRunId());
    const output = status.steps[1].output;
    assert.ok(output.trimEnd().endsWith(`ERROR: ${status.steps[1].error}`), 'the wizard ends the output with its own line');
    assert.equal(status.steps[1].errorKind, 'exit-status');

    assert.equal(await page.textContent('#runDone .explain .err-text'),
      'Step “Failing script” failed: the script ended with exit status 4.');
    assert.equal(await page.textContent('#runDone .cause-line'), '  ERROR: indented third');

    // Folded first, so that the link has to open it.
    await page.click(`${step(2)} .hd-btn`);
    assert.equal(await page.isVisible(`${step(2)} pre`), false);
    await page.click('#runDone a:text-is("Show the output of “Failing script”")');
    assert.equal(await page.isVisible(`${step(2)} pre`), true);
    const here = await page.$$eval(`${step(2)} pre .line-here`, (ns) => ns.map((n) => n.textContent));
    assert.deepEqual(here, ['  ERROR: indented third\n']);
    const inView = await page.$eval(`${step(2)} pre .line-here`, (n) => {
      const box = n.getBoundingClientRect();
      const pre = n.closest('pre').getBoundingClientRect();
      return box.top >= pre.top && box.bottom <= pre.bottom;
    });
    assert.equal(inView, true, 'the highlighted line is scrolled into the output\'s view');
    assert.equal(await page.evaluate(() => document.activeElement.id), 'stepout1');
    await screenshot(page, '30-console-cause');
    assert.deepEqual(page.errors, []);
  });

  test('Jump to error goes from error line to error line, and around', async () => {
    await runToEnd('Cause');
    const jump = `${step(2)} .out-tools button:text-is("Jump to error")`;
    const seen = [];
    for (let i = 0; i < 5; i++) {
      await page.click(jump);
      seen.push(await page.$$eval(`${step(2)} pre .line-here`, (ns) => ns.map((n) => n.textContent.trimEnd())));
    }
    const status = await serviceStatus(await currentRunId());
    const own = `ERROR: ${status.steps[1].error}`;
    assert.deepEqual(seen, [['ERROR: first problem'], ['[ERROR] second problem'], ['  ERROR: indented third'], [own],
      ['ERROR: first problem']]);
    assert.equal(await page.getAttribute(`${step(2)} .out-tools .jump`, 'aria-label'), 'Jump to error: 1 of 4');
    // A step without error lines offers no jump.
    assert.equal(await page.isVisible(`${step(1)} .out-tools .jump`), false);
  });

  test('a failure line older than the lines kept on screen is brought back and highlighted', async () => {
    await runToEnd('Deep cause');
    assert.equal(await page.textContent('#runDone .cause-line'), 'Error: the deep cause');
    assert.equal(await page.locator(`${step(1)} pre .line-err`, { hasText: 'the deep cause' }).count(), 0,
      'trimmed from the document at first');
    await page.click('#runDone a:text-is("Show the output of “Deep”")');
    await page.locator(`${step(1)} pre .line-here`).waitFor({ timeout: 20000 });
    assert.equal(await page.textContent(`${step(1)} pre .line-here`), 'Error: the deep cause\n');
  });

  test('without a failure line the last line of the script is quoted; a signal too', async () => {
    await runToEnd('Quiet failure');
    assert.equal(await page.textContent('#runDone .cause-line'), 'last words');
    await page.click('#runDone a:text-is("Show the output of “Quiet”")');
    assert.equal(await page.textContent(`${step(1)} pre .line-here`), 'last words\n');

    await backToPicker(page);
    await runToEnd('Signal');
    const status = await serviceStatus(await currentRunId());
    assert.equal(status.steps[0].errorKind, 'signal');
    assert.equal(await page.textContent('#runDone .cause-line'), 'FATAL: giving up');
  });
});

describe('times', () => {
  test('step and run times come from the service, for manual and API steps too, after a reload', async () => {
    await openCard(page, 'Timed');
    await page.click('#runBtn');
    await page.waitForFunction((s) => document.querySelector(s)?.textContent === 'running', `${step(3)} .st`);
    await page.reload();
    await waitReady(page);
    await waitForFeatureView(page, 'Timed');
    await waitForRunEnd(page);

    const status = await serviceStatus(await currentRunId());
    const shown = await page.$$eval('#steps > .steplog .time', (ts) => ts.map((t) => t.textContent));
    const expected = [];
    for (const s of status.steps) {
      assert.ok(s.startedAt && s.finishedAt, `${s.id} has its times`);
      expected.push(await durationOf(Date.parse(s.finishedAt) - Date.parse(s.startedAt)));
    }
    assert.deepEqual(shown, expected);
    assert.match(shown[2], /^[3-9] s$/, 'the slow step took its 3 s');
    const total = Date.parse(status.steps.at(-1).finishedAt) - Date.parse(status.steps[0].startedAt);
    assert.equal(await page.textContent('#runDone .run-time'), `Total time: ${await durationOf(total)}`);
    assert.deepEqual(page.errors, []);
  });
});

describe('error and warning counts', () => {
  test('each header counts its lines; a step with warnings stays open when the next starts', async () => {
    await openCard(page, 'Warnings');
    await page.click('#runBtn');
    await page.waitForFunction((s) => document.querySelector(s)?.textContent === 'running', `${step(3)} .st`);
    // A poll after the third step started.
    await page.waitForFunction((s) => document.querySelector(s)?.textContent.includes('working'), `${step(3)} pre`);
    assert.equal(await page.textContent(`${step(2)} .marks`), '2 warnings');
    assert.equal(await page.getAttribute(`${step(2)} .hd-btn`, 'aria-expanded'), 'true');
    assert.equal(await page.isVisible(`${step(2)} pre`), true);
    assert.equal(await page.getAttribute(`${step(1)} .hd-btn`, 'aria-expanded'), 'false', 'a clean step folds');
    assert.equal(await page.textContent(`${step(1)} .marks`), '');
    await waitForRunEnd(page);
    assert.equal(await page.getAttribute(`${step(2)} .hd-btn`, 'aria-expanded'), 'true');

    await backToPicker(page);
    await runToEnd('Cause');
    assert.equal(await page.textContent(`${step(2)} .marks`), '4 errors');
  });
});

describe('terminal text', () => {
  test('colours are shown, carriage returns keep the last text, and Copy and Download are plain', async () => {
    await runToEnd('Terminal');
    const pre = `${step(1)} pre`;
    const view = await page.$eval(pre, (p) => {
      const colour = (sel) => { const n = p.querySelector(sel); return n ? [n.textContent, getComputedStyle(n).color] : null; };
      return {
        text: p.textContent,
        red: colour('.a-f1'),
        green: colour('.a-f2.a-bold'),
        blue: (() => { const n = p.querySelector('.a-b4'); return n ? [n.textContent, getComputedStyle(n).backgroundColor] : null; })(),
        plain: getComputedStyle(p).color,
        magenta: [...p.querySelectorAll('.a-f5')].map((e) => e.textContent),
        afterReset: [...p.querySelectorAll('[class*="a-f"]')].some((e) => e.textContent.includes('after reset')),
        err: [...p.querySelectorAll('.line-err')].map((e) => e.textContent),
        warn: [...p.querySelectorAll('.line-warn')].map((e) => e.textContent),
      };
    });
    assert.equal(view.text.includes('\x1b'), false, 'no escape shown');
    assert.equal(view.text.includes('\r'), false, 'no carriage return shown');
    assert.ok(view.text.includes('\nprogress 100%\n') && !view.text.includes('progress 10%'), view.text);
    assert.ok(view.text.includes('\nwindows line\n'), view.text);
    assert.ok(view.text.includes('\nred text plain\n'), view.text);
    assert.equal(view.red[0], 'red text');
    assert.notEqual(view.red[1], view.plain);
    assert.equal(view.green[0], 'bold green');
    assert.notEqual(view.green[1], view.plain);
    assert.equal(view.blue[0], 'on blue');
    assert.notEqual(view.blue[1], 'rgba(0, 0, 0, 0)');
    assert.deepEqual(view.magenta, ['start', 'magenta carried'], 'a colour lasts over lines until reset');
    assert.equal(view.afterReset, false);
    assert.ok(view.text.includes('\nstart\nmagenta carried\nafter reset\nnormal line\n'), view.text);
    assert.deepEqual(view.err, ['   ERROR: spaced error', '[ERROR] tagged error', 'Write-Error: powershell failure']);
    assert.deepEqual(view.warn, ['WARNING: yellow warning', 'WARNING: powershell warning']);
    assert.equal(await page.textContent(`${step(1)} .marks`), '3 errors, 2 warnings');

    const raw = (await serviceStatus(await currentRunId())).steps[0].output;
    assert.ok(raw.includes('\x1b[31m') && raw.includes('\r'), 'the service keeps the bytes as printed');
    const plain = raw.replace(/\x1b\[[0-9;]*m/g, '').split('\n')
      .map((l) => { const t = l.replace(/\r+$/, ''); return t.slice(t.lastIndexOf('\r') + 1); }).join('\n');
    await page.click(`${step(1)} .out-tools button:text-is("Copy")`);
    assert.equal(await page.evaluate(() => navigator.clipboard.readText()), plain);
    const file = await download(() => page.click(`${step(1)} .out-tools button:text-is("Download")`));
    assert.equal(file.text, plain);
    await screenshot(page, '31-console-colours');

    assert.deepEqual(await axeViolations(page), [], 'dark theme');
    await page.emulateMedia({ colorScheme: 'light' });
    try {
      assert.deepEqual(await axeViolations(page), [], 'light theme');
    } finally {
      await page.emulateMedia({ colorScheme: 'dark' });
    }
    assert.deepEqual(page.errors, []);
  });
});

describe('the form', () => {
  test('every missing or invalid field is marked at once, each with its message beside it', async () => {
    await openCard(page, 'Form');
    await page.fill('#var_two', '');
    await page.locator('#var_count').pressSequentially('1e');
    await page.click('#runBtn');
    const marks = await page.$$eval('#fForm .varrow', (rows) => rows.map((row) => {
      const ctl = row.querySelector('input, select');
      const first = (ctl.getAttribute('aria-describedby') || '').split(' ')[0];
      const msg = first ? document.getElementById(first) : null;
      return [ctl.id, ctl.getAttribute('aria-invalid'), msg && row.contains(msg) && msg.classList.contains('field-err')
        ? msg.textContent : null];
    }));
    assert.deepEqual(marks, [
      ['var_one', 'true', 'Please fill this in.'],
      ['var_two', 'true', 'Please fill this in.'],
      ['var_three', 'true', 'Please fill this in.'],
      ['var_count', 'true', 'Enter a number.'],
    ]);
    assert.equal(await page.evaluate(() => document.activeElement.id), 'var_one');
    assert.equal(await page.textContent('#fErr'), 'Please fill: One, Two, Three. Please correct: Count');
    assert.equal(await page.isVisible('#runArea'), false);
    // The help stays tied to its field after the message.
    assert.deepEqual((await page.getAttribute('#var_three', 'aria-describedby')).split(' '), ['vmsg2', 'vhelp2']);
    assert.deepEqual(await axeViolations(page), []);

    // Filling a field clears its own mark only.
    await page.fill('#var_one', 'x');
    assert.equal(await page.getAttribute('#var_one', 'aria-invalid'), null);
    assert.equal(await page.textContent('#vmsg0'), '');
    assert.equal(await page.getAttribute('#var_three', 'aria-invalid'), 'true');
    await screenshot(page, '32-console-form');
  });
});

describe('a retry', () => {
  test('folds the skipped steps to one line each, with their output from the earlier run, after a reload too', async () => {
    await runToEnd('Retry');
    assert.equal(await page.textContent('#retryBtn'), 'Retry from Flaky');
    await page.click('#retryBtn');
    await page.waitForFunction((s) => document.querySelector(s)?.textContent === 'running', `${step(2)} .st`);
    await page.reload();
    await waitReady(page);
    await waitForFeatureView(page, 'Retry');
    await waitForRunEnd(page);
    assert.equal(await page.textContent(`${step(1)} .st`), 'skipped — done in the previous run');
    assert.equal(await page.getAttribute(`${step(1)} .hd-btn`, 'aria-expanded'), 'false');
    assert.equal(await page.isVisible(`${step(1)} pre`), false);
    const box = await page.$eval(step(1), (li) => li.getBoundingClientRect().height);
    const header = await page.$eval(`${step(1)} .hd`, (h) => h.getBoundingClientRect().height);
    assert.ok(box <= header + 2, `one line: ${box} vs ${header}`);

    const earlier = `${step(1)} button.earlier`;
    assert.equal(await page.getAttribute(earlier, 'aria-expanded'), 'false');
    await page.click(earlier);
    await page.locator(`${step(1)} #stepearlierout0`).waitFor();
    assert.equal(await page.getAttribute(earlier, 'aria-expanded'), 'true');
    const text = await page.textContent(`${step(1)} #stepearlierout0`);
    assert.ok(text.includes('made the thing\n'), text);
    await page.click(earlier);
    assert.equal(await page.isVisible(`${step(1)} #stepearlierout0`), false);
    assert.equal(await page.textContent(`${step(2)} .st`), 'success');
    assert.deepEqual(await axeViolations(page), []);
    assert.deepEqual(page.errors, []);
  });
});
