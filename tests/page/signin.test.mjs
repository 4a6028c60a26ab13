// The sign-in panel: a PowerShell step whose stand-in `pwsh` prints a
// device-code sign-in line and waits, as Azure CLI does.
import { describe, test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtemp, rm, writeFile } from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';
import { startFakePlatform } from './fake-platform.mjs';
import {
  launchBrowser, startWizard, openWizard, connect, openCard, screenshot, waitForRunEnd, fakePwsh, recordAnnouncements,
  sleep, SIGNIN_CODE, SIGNIN_LINE, closeAll,
} from './harness.mjs';

const DEVICE_URL = 'https://microsoft.com/devicelogin';

// Lines and the sign-in each asks for: {url, code, link}, the bare mention of a
// device-code sign-in (no address and code to show), or none.
const MENTION = { url: null, code: null, link: false };
const PROMPTS = [
  { line: SIGNIN_LINE, want: { url: DEVICE_URL, code: SIGNIN_CODE, link: true } },
  { line: 'To sign in, use a web browser to open the page https://microsoft.com/devicelogin and enter the code F5GHJ2KLM to authenticate.',
    want: { url: DEVICE_URL, code: 'F5GHJ2KLM', link: true } },
  { line: 'To sign in, use a web browser to open the page https://login.microsoft.com/device and enter the code ABCD1234 to authenticate.',
    want: { url: 'https://login.microsoft.com/device', code: 'ABCD1234', link: true } },
  { line: 'WARNING: To sign in, use a web browser to open the page https://aka.ms/devicelogin. Enter the code HQ7YB9XW2.',
    want: { url: 'https://aka.ms/devicelogin', code: 'HQ7YB9XW2', link: true } },
  { line: 'Open http://device.example/login and enter the code ABCD-1234', want: { url: 'http://device.example/login', code: 'ABCD-1234', link: false } },
  { line: 'open https://x.example/"><img src=x onerror=alert(1)> and enter the code ABCD-1234',
    want: { url: 'https://x.example/', code: 'ABCD-1234', link: true } },
  { line: 'Please ENTER THE CODE shown on screen', want: MENTION },
  { line: 'Browse to https://microsoft.com/devicelogin', want: MENTION },
  { line: 'user_code=XYZ', want: MENTION },
  { line: 'Use the devicecode flow', want: MENTION },
  { line: 'enter code ABC', want: null },
  { line: 'device login needed', want: null },
  { line: 'Visit https://example.test/docs for the code of conduct', want: null },
];

// A script that interleaves its two streams, asks for a device-code sign-in
// on the error stream, waits for the test to sign it in and goes on.
const INTERLEAVED_STEPS = 20;
const INTERLEAVED_LINES = ['out 1', 'err 1', 'out 2', 'err 2', 'out 3', 'out 4', 'err 3', 'err 4', 'out 5', 'err 5'];
function interleavedScript(go) {
  const lines = INTERLEAVED_LINES.map((l) => `echo '${l}'${l.startsWith('err') ? ' >&2' : ''}`).join('\n');
  return `#!/bin/bash\n${lines}\necho '${SIGNIN_LINE}' >&2\n` +
    `while [ ! -e '${go}' ]; do sleep 0.05; done\necho 'Signed in.'\n`;
}

let browser;
let platform;
let pwsh;
let wizard;
let page;
let goDir;
const statusReplies = [];

before(async () => {
  browser = await launchBrowser();
  platform = await startFakePlatform();
  pwsh = await fakePwsh({ after: ['Signed in as admin@contoso.example', 'Subscription: Contoso Production'], pauseMs: 1000,
    bannerLate: true });
  const ps = platform.addScript('configure.ps1', 'Write-Host "configure"\n');
  const mention = platform.addScript('mention.sh', '#!/bin/bash\necho "Please ENTER THE CODE shown on screen"\nsleep 4\n');
  goDir = await mkdtemp(path.join(os.tmpdir(), 'velmo-signin-go-'));
  const interleaved = [];
  for (let i = 0; i < INTERLEAVED_STEPS; i++) {
    const script = platform.addScript(`interleaved${i}.sh`, interleavedScript(path.join(goDir, `go${i}`)));
    interleaved.push({ id: `sign${i}`, label: `Sign-in ${i + 1}`, kind: 'bash', scriptUrl: script.url,
      scriptSha256: script.sha256 });
  }
  platform.setCatalog({
    context: { organizationId: 'org-s' },
    features: [
      { id: 'signin', name: 'Azure sign-in', steps: [
        { id: 'prepare', label: 'Prepare', kind: 'manual', manualInstructions: 'Have your admin account ready.' },
        { id: 'configure', label: 'Configure Azure', kind: 'powershell', requiresLogin: 'az', scriptUrl: ps.url, scriptSha256: ps.sha256 },
      ] },
      { id: 'mention', name: 'Mentions a sign-in', steps: [
        { id: 'mention', label: 'Mention', kind: 'bash', scriptUrl: mention.url, scriptSha256: mention.sha256 },
      ] },
      { id: 'interleaved', name: 'Interleaved sign-ins', steps: interleaved },
    ],
  });
  wizard = await startWizard({ pathFirst: pwsh.dir });
  page = await openWizard(browser, wizard);
  await page.context().grantPermissions(['clipboard-read', 'clipboard-write'], { origin: wizard.origin });
  page.on('response', (r) => { if (new URL(r.url()).pathname === '/local/run/status') statusReplies.push(Date.now()); });
  await connect(page, platform);
});

after(async () => {
  await closeAll({ page, wizard, browser, platform });
  await pwsh?.remove();
  if (goDir) await rm(goDir, { recursive: true, force: true });
});

async function waitForPolls(n) {
  const target = statusReplies.length + n;
  while (statusReplies.length < target) await sleep(100);
}

describe('a device-code sign-in', () => {
  test('shows the code, a copy button and the address above the step output until the step goes on', async () => {
    await openCard(page, 'Azure sign-in');
    const said = await recordAnnouncements(page);
    await page.click('#runBtn');
    const panel = page.locator('#steps > .steplog:nth-child(2) > .signin');
    await panel.waitFor({ timeout: 20000 });

    const block = await page.$eval('#steps > .steplog:nth-child(2)', (b) => ({
      children: [...b.children].map((c) => c.className),
    }));
    assert.deepEqual(block.children, ['hd', 'signin', 'out'], 'the panel stands between the header and the output');
    await page.waitForFunction(() => document.querySelector('#steps > .steplog:nth-child(2) pre').textContent.endsWith('==\n'));
    assert.ok((await page.textContent('#steps > .steplog:nth-child(2) pre')).endsWith(
      `${SIGNIN_LINE}\n== Ensuring Azure CLI login ==\n`), 'the wrapper banner, read after the prompt, is not "past" it');
    assert.equal(await panel.count(), 1);
    assert.equal(await panel.locator('.signin-code').textContent(), SIGNIN_CODE);
    const codeSize = await panel.locator('.signin-code').evaluate((e) => parseFloat(getComputedStyle(e).fontSize));
    assert.ok(codeSize >= 24, `code in large type (${codeSize}px)`);
    const link = panel.locator('a');
    assert.deepEqual([await link.textContent(), await link.getAttribute('href'), await link.getAttribute('target'),
      await link.getAttribute('rel')], [DEVICE_URL, DEVICE_URL, '_blank', 'noopener noreferrer']);
    assert.match(await panel.textContent(), /Waiting for you to sign in…$/);
    assert.equal(await page.title(), 'Running: Azure sign-in — VELMO Setup Wizard');
    await screenshot(page, '13-signin');

    // Select the code; polls go on and leave both the element and the selection alone.
    await page.evaluate(() => {
      const code = document.querySelector('.signin-code');
      code.dataset.mark = 'original';
      const range = document.createRange();
      range.selectNodeContents(code);
      getSelection().removeAllRanges();
      getSelection().addRange(range);
    });
    await waitForPolls(2);
    assert.deepEqual(await page.evaluate(() => ({
      selected: getSelection().toString(),
      same: document.querySelector('.signin-code')?.dataset.mark,
    })), { selected: SIGNIN_CODE, same: 'original' });

    await panel.getByRole('button', { name: 'Copy code' }).click();
    assert.equal(await page.evaluate(() => navigator.clipboard.readText()), SIGNIN_CODE);
    assert.equal(await panel.locator('button').textContent(), 'Copied');
    await page.waitForFunction(() => window.__said.some((t) => t.includes('Code copied.')));
    const spoken = await said.said();
    assert.ok(spoken.some((t) => t.includes(`Sign-in required: open ${DEVICE_URL} and enter the code K 7 Q X - 2 M 9 P.`)), spoken.join(' | '));

    // Signing in makes the stand-in print on: the panel goes, the step runs on.
    await pwsh.release();
    await panel.waitFor({ state: 'detached', timeout: 20000 });
    assert.equal(await page.textContent('#steps > .steplog:nth-child(2) .st'), 'running');
    await waitForRunEnd(page);
    assert.equal(await page.locator('.signin').count(), 0);
    assert.match(await page.textContent('#steps > .steplog:nth-child(2) pre'), /Subscription: Contoso Production\n$/);
    assert.deepEqual(page.errors, []);
    await page.click('#backBtn');
  });

  test('a step that only mentions a device-code sign-in points to its output while it runs', async () => {
    await openCard(page, 'Mentions a sign-in');
    await page.click('#runBtn');
    const panel = page.locator('.signin');
    await panel.waitFor({ timeout: 20000 });
    assert.match(await panel.textContent(), /follow the instructions in its output below/);
    assert.equal(await panel.locator('.signin-code, a').count(), 0, 'no code or address to offer');
    await waitForRunEnd(page);
    assert.equal(await panel.count(), 0, 'gone when the step ended');
    await page.click('#backBtn');
  });

  test('a script that interleaves its streams shows its lines in order and the panel, in 20 of 20 runs', async () => {
    await openCard(page, 'Interleaved sign-ins');
    await page.click('#runBtn');
    const want = ['[script SHA256 verified]', ...INTERLEAVED_LINES, SIGNIN_LINE].join('\n') + '\n';
    let shown = 0;
    for (let i = 0; i < INTERLEAVED_STEPS; i++) {
      const block = `#steps > .steplog:nth-child(${i + 1})`;
      await page.locator(`${block} > .signin`).waitFor({ timeout: 20000 });
      assert.equal(await page.textContent(`${block} pre`), want, `step ${i + 1}: the lines in the script's order`);
      assert.equal(await page.locator(`${block} .signin-code`).textContent(), SIGNIN_CODE);
      shown++;
      await writeFile(path.join(goDir, `go${i}`), '');
    }
    assert.equal(shown, INTERLEAVED_STEPS);
    await waitForRunEnd(page, 60000);
    assert.equal(await page.locator('.signin').count(), 0, 'every panel went when its step went on');
    assert.deepEqual(page.errors, []);
    await page.click('#backBtn');
  });

  test('the panel stays from the first prompt until a line shows the sign-in went through', async () => {
    const cases = [
      // [chunks of output as they arrive, the prompt standing after each]
      [[`${SIGNIN_LINE}\n`], ['code']],
      [[`one\ntwo\n${SIGNIN_LINE}\n`], ['code']],
      [[`${SIGNIN_LINE}\n== Ensuring Azure CLI login ==\n\n`], ['code']],
      [[`${SIGNIN_LINE}\n`, '== Ensuring Azure CLI login ==\n', 'Signed in.\n'], ['code', 'code', null]],
      [[`${SIGNIN_LINE}\nSigned in.\n`], [null]],
      [[`${SIGNIN_LINE}\nSigned in.\nTo sign in, enter the code ABCD-2345 at https://microsoft.com/devicelogin\n`],
        ['code']],
      [[`${SIGNIN_LINE}\n`, 'Waiting for DeviceCode authentication\n'], ['code', 'code']],
      [['Please ENTER THE CODE shown on screen\n'], ['mention']],
      [['no prompt here\n', 'nor here\n'], [null, null]],
      // An unfinished line counts as it stands.
      [[`${SIGNIN_LINE}\nwork`, 'ing\n'], [null, null]],
      [[`${SIGNIN_LINE}\n\n  `, '\n'], ['code', 'code']],
      [[`${SIGNIN_LINE.slice(0, 40)}`, `${SIGNIN_LINE.slice(40)}\n`], [null, 'code']],
    ];
    const got = await page.evaluate((all) => all.map(([chunks]) => {
      const log = new StepLog('t', 't.log');
      return chunks.map((c) => {
        log.append(c);
        const p = log.prompt;
        return p === null ? null : (p.code === null ? 'mention' : 'code');
      });
    }), cases);
    cases.forEach(([chunks, want], i) => assert.deepEqual(got[i], want, JSON.stringify(chunks)));
  });

  test('sign-in lines are read the way Azure CLI, Graph and Exchange Online print them', async () => {
    const got = await page.evaluate((lines) => lines.map((l) => parseSignIn(l)), PROMPTS.map((p) => p.line));
    PROMPTS.forEach((p, i) => assert.deepEqual(got[i], p.want, p.line));
  });
});
