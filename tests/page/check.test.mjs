// The "Check" button: the pre-flight checks of the feature in view, failures
// first with their fixes and a copy button, the plan under them, and the
// confirmation "Run setup" asks for after a failed check.
import { describe, test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startFakePlatform } from './fake-platform.mjs';
import {
  launchBrowser, startWizard, openWizard, connect, openCard, waitForRunEnd, axeViolations, closeAll, backToPicker,
  recordRunRequests, screenshot,
} from './harness.mjs';

let browser;
let platform;
let wizard;
let page;
let runRequests;

before(async () => {
  browser = await launchBrowser();
  platform = await startFakePlatform();
  const hello = platform.addScript('hello.sh', '#!/bin/bash\necho hello\n');
  platform.setCatalog({
    context: { organizationId: 'org-c' },
    features: [
      { id: 'bad', name: 'Broken', writesBack: ['id'],
        variables: [{ key: 'pw', label: 'Password', type: 'password', default: 'Sekr3t-value' }],
        steps: [
          { id: 'make', label: 'Make', kind: 'api', apiRoute: 'demo/make', apiBodyTemplate: { pw: '{{pw}}' } },
          { id: 'script', label: 'Tampered', kind: 'bash', scriptUrl: hello.url, scriptSha256: 'ab'.repeat(32) },
          { id: 'mail', label: 'Mail', kind: 'powershell', requiresLogin: 'exo', scriptUrl: hello.url, scriptSha256: hello.sha256 },
        ] },
      { id: 'good', name: 'Fine', steps: [
        { id: 'note', label: 'Note', kind: 'manual', manualInstructions: 'Open the portal.' },
        { id: 'run', label: 'Hello', kind: 'bash', scriptUrl: hello.url, scriptSha256: hello.sha256 },
      ] },
    ],
  });
  // No PowerShell on this machine's path: its check fails with an install command.
  wizard = await startWizard({ env: { PATH: '/usr/bin:/bin' } });
  page = await openWizard(browser, wizard);
  await page.context().grantPermissions(['clipboard-read', 'clipboard-write'], { origin: wizard.origin });
  runRequests = recordRunRequests(page);
  await connect(page, platform);
});

after(() => closeAll({ page, wizard, browser, platform }));

describe('a feature whose check fails', () => {
  test('shows the failures first, each with its fix, and the plan without secrets', async () => {
    await openCard(page, 'Broken');
    await page.click('#checkBtn');
    await page.locator('#checkTitle').waitFor();
    assert.match(await page.textContent('#checkTitle'), /^Check: \d+ checks failed/);
    assert.equal(await page.evaluate(() => document.activeElement.id), 'checkTitle');
    const statuses = await page.$$eval('.checks > li', (items) => items.map((li) => li.className.replace('check check-', '')));
    const firstOk = statuses.indexOf('ok');
    assert.ok(statuses.lastIndexOf('fail') < (firstOk < 0 ? statuses.length : firstOk), statuses.join(' '));
    const tampered = page.locator('.check-fail', { hasText: 'Step "Tampered": script' });
    assert.match(await tampered.textContent(), /does not match the published (ab){32}/);
    assert.match(await tampered.textContent(), /Fix: Do not run it/);

    const plan = await page.$$eval('.plan > li', (items) => items.map((li) => li.textContent));
    assert.equal(plan.length, 4);
    assert.match(plan[0], /POST \/api\/demo\/make/);
    assert.match(plan[0], /\{"pw":"\*\*\*"\}/);
    assert.match(plan[3], /^Write back to VELMO: id$/);
    assert.doesNotMatch(await page.textContent('#checkArea'), /Sekr3t-value/);
    assert.deepEqual(platform.recorded.apiCalls, [], 'a check calls no API route');
    assert.deepEqual(await axeViolations(page), []);
    await screenshot(page, '30-check-failed');
  });

  test('a fix command is copied whole', async () => {
    const powershell = page.locator('.check-fail', { hasText: 'PowerShell' }).first();
    const command = await powershell.locator('code').textContent();
    assert.match(command, /^winget install /);
    await powershell.locator('button', { hasText: 'Copy' }).click();
    assert.equal(await page.evaluate(() => navigator.clipboard.readText()), command);
  });

  test('"Run setup" asks first; declining starts nothing, accepting runs', async () => {
    page.once('dialog', (dialog) => dialog.dismiss());
    await page.click('#runBtn');
    await page.waitForTimeout(0);
    assert.equal(runRequests.length, 0);
    assert.equal(await page.isVisible('#runArea'), false);

    let asked = '';
    page.once('dialog', (dialog) => { asked = dialog.message(); dialog.accept(); });
    await page.click('#runBtn');
    await waitForRunEnd(page);
    assert.match(asked, /check found problems/);
    assert.equal(runRequests.length, 1);
    await backToPicker(page);
  });
});

describe('a feature whose check passes', () => {
  test('says it is ready and runs without asking', async () => {
    await openCard(page, 'Fine');
    assert.equal(await page.isVisible('#checkArea'), false, 'a new view starts without the last check');
    await page.click('#checkBtn');
    await page.locator('#checkTitle').waitFor();
    assert.equal(await page.textContent('#checkTitle'), 'Check: Ready to run');
    assert.equal(await page.locator('.check-fail').count(), 0);
    let asked = false;
    page.once('dialog', (dialog) => { asked = true; dialog.dismiss(); });
    await page.click('#runBtn');
    await waitForRunEnd(page);
    assert.equal(asked, false);
    assert.deepEqual(await axeViolations(page), []);
  });
});
