// Every screen of the page in both color schemes and at a desktop and a phone
// width: no WCAG 2.1 A/AA violation found by axe-core, no text under 12 px, no
// sideways scrolling, the window title naming the screen, and a screenshot of
// each under build/page-screenshots/ for a person to look at.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import { mkdir } from 'node:fs/promises';
import { startFakePlatform, VALID_KEY } from './fake-platform.mjs';
import {
  launchBrowser, startWizard, openWizard, connect, openCard, waitForRunEnd, fakePwsh, axeViolations, SHOT_DIR,
  startSilentServer,
} from './harness.mjs';

const WIDTHS = [{ width: 1366, height: 768 }, { width: 390, height: 844 }];
const FILLERS = [
  ['🛡️', 'Conditional access baseline', 'Applies the recommended sign-in policies to every user group of the tenant.'],
  ['📧', 'Mail flow rules', 'Routes alerts from shared mailboxes to the right team and keeps a copy for audits.'],
  ['🖨️', 'Printer inventory', 'Finds the printers on this site and reports their firmware.'],
  ['🔑', 'Key rotation', 'Rotates the app secrets that expire within thirty days.'],
  ['📊', 'Usage reports', 'Sends a weekly summary of licences in use.'],
  ['🧹', 'Stale device cleanup', 'Retires devices that have not checked in for ninety days.'],
  ['🌐', 'DNS records', 'Checks the records that mail and sign-in need.'],
];

let browser;
let platform;
let silent;
before(async () => {
  browser = await launchBrowser();
  platform = await startFakePlatform();
  const ps = platform.addScript('configure.ps1', 'Write-Host "configure"\n');
  const good = platform.addScript('good.sh', '#!/bin/bash\necho "Collector registered."\necho "##VELMO-RESULT##collectorId=col-7"\n');
  const bad = platform.addScript('bad.sh', '#!/bin/bash\necho "Checking the machine"\necho "bash: line 2: inventory: command not found" >&2\nexit 127\n');
  platform.setCatalog({
    context: { organizationId: 'contoso-demo-7f3a', tenantId: 't' },
    features: [
      { id: 'signin', name: 'Azure sign-in', icon: '☁️', recommended: true, estMinutes: 5, requiredLogins: ['az'],
        description: 'Signs in to Azure by device code and configures the tenant.',
        docHref: 'features/signin', prerequisites: ['An Azure administrator account'],
        variables: [
          { key: 'tenant', label: 'Tenant name', required: true, help: 'As shown in the Azure portal.' },
          { key: 'mode', label: 'Mode', type: 'select', default: 'std',
            options: [{ value: 'std', label: 'Standard' }, { value: 'strict', label: 'Strict' }] },
          { key: 'secret', label: 'Client secret', secret: true },
        ],
        steps: [
          { id: 'prepare', label: 'Prepare', kind: 'manual', manualInstructions: 'Have your admin account ready.' },
          { id: 'configure', label: 'Configure Azure', kind: 'powershell', requiresLogin: 'az', scriptUrl: ps.url, scriptSha256: ps.sha256 },
        ] },
      { id: 'good', name: 'Device inventory collector', icon: '🖥️', description: 'Registers a collector for this site.',
        writesBack: ['collectorId'], steps: [
          { id: 'register', label: 'Register the collector', kind: 'bash', scriptUrl: good.url, scriptSha256: good.sha256 },
        ] },
      { id: 'bad', name: 'Broken inventory', description: 'A feature whose script fails.', steps: [
        { id: 'check', label: 'Check this machine', kind: 'bash', scriptUrl: bad.url, scriptSha256: bad.sha256 },
        { id: 'later', label: 'Report back', kind: 'manual' },
      ] },
      ...FILLERS.map(([icon, name, description], i) => ({ id: `f${i}`, name, icon, description, estMinutes: i + 2 })),
    ],
  });
  silent = await startSilentServer();
});
after(async () => {
  await browser?.close();
  await platform?.close();
  await silent?.close();
});

// Text under 12 px, sideways scrolling, and the title, as one list of problems.
async function layoutProblems(page, width) {
  return page.evaluate((w) => {
    const small = new Set();
    const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
    for (let n = walker.nextNode(); n; n = walker.nextNode()) {
      const host = n.parentElement;
      if (n.data.trim() === '' || !host || host.closest('.hidden, .sr-only, script, style')) continue;
      if (host.getClientRects().length === 0) continue;
      const size = parseFloat(getComputedStyle(host).fontSize);
      if (size < 12) small.add(`${host.tagName.toLowerCase()}.${host.className} ${size}px`);
    }
    const problems = [...small].map((s) => `text under 12px: ${s}`);
    if (document.documentElement.scrollWidth > w) problems.push(`page is ${document.documentElement.scrollWidth}px wide`);
    return problems;
  }, width);
}

for (const scheme of ['light', 'dark']) {
  test(`every screen in the ${scheme} scheme passes axe and the layout checks`, async () => {
    const pwsh = await fakePwsh({ after: ['Signed in.'] });
    const wizard = await startWizard({ pathFirst: pwsh.dir });
    const page = await openWizard(browser, wizard, { colorScheme: scheme, viewport: WIDTHS[0] });
    const problems = [];
    let shot = 0;
    const screen = async (name, title, shown = page) => {
      shot++;
      assert.equal(await shown.title(), `${title} — VELMO Setup Wizard`, name);
      for (const size of WIDTHS) {
        await shown.setViewportSize(size);
        await shown.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
        const file = path.join(SHOT_DIR, `${scheme}-${size.width}-${String(shot).padStart(2, '0')}-${name}.png`);
        await shown.screenshot({ path: file, fullPage: true, animations: 'disabled' });
        for (const v of await axeViolations(shown)) problems.push(`${name} @${size.width}: ${v}`);
        for (const p of await layoutProblems(shown, size.width)) problems.push(`${name} @${size.width}: ${p}`);
      }
      await shown.setViewportSize(WIDTHS[0]);
    };
    try {
      await mkdir(SHOT_DIR, { recursive: true });
      await screen('connect', 'Connect');

      await page.fill('#apiBase', silent.base);
      await page.fill('#apiKey', VALID_KEY);
      await page.click('#connectBtn');
      await page.waitForFunction(() => /Connecting\.\.\. [1-9] s/.test(document.getElementById('connectMsg').textContent));
      await screen('connecting', 'Connect');
      await page.click('#cancelConnectBtn');

      await page.fill('#apiBase', platform.base);
      await page.fill('#apiKey', 'velmo_org_wrong');
      await page.click('#connectBtn');
      await page.locator('#connectMsg .err').waitFor({ timeout: 20000 });
      await page.click('#connectMsg summary');
      await screen('connect-failed', 'Connect');

      await connect(page, platform);
      await screen('picker', 'Choose a feature');
      await page.fill('#featSearch', 'inventory');
      await screen('picker-search', 'Choose a feature');
      await page.fill('#featSearch', '');

      await openCard(page, 'Azure sign-in');
      await screen('form', 'Azure sign-in');
      await page.click('#runBtn');
      await screen('form-invalid', 'Azure sign-in');
      await page.fill('#var_tenant', 'contoso');
      await page.click('#runBtn');
      await page.locator('.signin').waitFor({ timeout: 20000 });
      await screen('run-signin', 'Running: Azure sign-in');
      await pwsh.release();
      await waitForRunEnd(page);
      await screen('run-success', 'Done: Azure sign-in');

      await page.click('#backBtn');
      await openCard(page, 'Broken inventory');
      await page.click('#runBtn');
      await waitForRunEnd(page);
      await page.click('#runDone summary');
      await screen('run-failed', 'Failed: Broken inventory');

      await page.click('#backBtn');
      await screen('picker-done', 'Choose a feature');

      // A new tab on the bare address has no token.
      const bare = await page.context().newPage();
      await bare.goto(wizard.origin + '/');
      await bare.locator('#screen-token').waitFor();
      await screen('no-token', 'Open the address from the console', bare);
      await bare.close();
      await page.click('#quitBtn');
      await page.getByText('Setup wizard closed.').waitFor();
      await screen('closed', 'Closed');

      assert.deepEqual(problems, []);
      assert.deepEqual(page.errors, []);
    } finally {
      await page.context().close();
      await wizard.stop();
      await pwsh.remove();
    }
  });
}
