// The failure card names the likely cause and what to do when the service
// knows the failure, reads it out, and shows nothing of the kind otherwise.
import { test, before, after, beforeEach } from 'node:test';
import assert from 'node:assert/strict';
import { startFakePlatform } from './fake-platform.mjs';
import {
  launchBrowser, startWizard, openWizard, connect, openCard, waitForRunEnd, recordAnnouncements, axeViolations,
  closeAll, backToPicker,
} from './harness.mjs';

let browser;
let platform;
let wizard;
let page;

const MFA_CAUSE = 'The sign-in needs multifactor authentication, which was not done (AADSTS50076).';
const MFA_FIX = 'Run the setup again and complete the multifactor prompt in the browser where you enter the device code.';

before(async () => {
  browser = await launchBrowser();
  platform = await startFakePlatform();
  const mfa = platform.addScript('mfa.sh', '#!/bin/bash\necho "Signing in"\n' +
    'echo "ERROR: AADSTS50076: Due to a configuration change made by your administrator, or because you moved to a ' +
    'new location, you must use multi-factor authentication to access \'797f4846\'." >&2\nexit 1\n');
  const plain = platform.addScript('plain.sh', '#!/bin/bash\necho "working"\nexit 3\n');
  const step = (script) => ({ id: 'signin', label: 'Sign in <to Graph>', kind: 'bash', scriptUrl: script.url,
    scriptSha256: script.sha256 });
  platform.setCatalog({
    context: { organizationId: 'org-d' },
    features: [
      { id: 'mfa', name: 'Needs MFA', steps: [step(mfa)] },
      { id: 'plain', name: 'Plain failure', steps: [step(plain)] },
    ],
  });
  wizard = await startWizard();
  page = await openWizard(browser, wizard);
  await connect(page, platform);
});

after(() => closeAll({ page, wizard, browser, platform }));

beforeEach(() => backToPicker(page));

test('a known failure shows its cause and fix on the failure card, and says them', async () => {
  await openCard(page, 'Needs MFA');
  await recordAnnouncements(page);
  await page.click('#runBtn');
  await waitForRunEnd(page);
  assert.equal(await page.textContent('#runDone .headline'), '✗ Setup did not complete');
  assert.equal(await page.textContent('#runDone .diagnosis-cause'), `Likely cause: ${MFA_CAUSE}`);
  assert.equal(await page.textContent('#runDone .diagnosis-fix'), `What to do: ${MFA_FIX}`);
  // Below the line that names the step, in reading order: the headline
  // (first in the card's head, before its Back button), the step, the cause.
  assert.deepEqual(await page.$$eval('#runDone > *', (els) => els.map((e) => e.className)).then((c) => c.slice(0, 3)),
    ['done-head', 'explain', 'diagnosis']);
  assert.equal(await page.$eval('#runDone > .done-head > :first-child', (e) => e.className), 'headline err');
  await page.waitForFunction((t) => window.__said.some((s) => s.includes(t)),
    `Likely cause: ${MFA_CAUSE} What to do: ${MFA_FIX}`);
  assert.deepEqual(await axeViolations(page), []);
  assert.deepEqual(page.errors, []);
});

test('a failure the service does not know shows no cause', async () => {
  await openCard(page, 'Plain failure');
  await page.click('#runBtn');
  await waitForRunEnd(page);
  assert.equal(await page.textContent('#runDone .explain .err-text'),
    'Step “Sign in <to Graph>” failed: the script ended with exit status 3.');
  assert.equal(await page.locator('#runDone .diagnosis').count(), 0);
});
