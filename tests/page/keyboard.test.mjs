// The whole path from connecting to a finished run, by keyboard alone, with
// where the focus goes, the focus ring, and what the live region says.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startFakePlatform, VALID_KEY } from './fake-platform.mjs';
import { launchBrowser, startWizard, openWizard, waitForRunEnd, recordAnnouncements } from './harness.mjs';

let browser;
let platform;
before(async () => {
  browser = await launchBrowser();
  platform = await startFakePlatform();
  const script = platform.addScript('short.sh', '#!/bin/bash\necho "working"\nsleep 2\necho "done"\n');
  platform.setCatalog({
    context: { organizationId: 'org-k' },
    features: [
      { id: 'one', name: 'One' },
      { id: 'kbd', name: 'Keyboard', variables: [
        { key: 'name', label: 'Name', required: true, help: 'Any name.' },
        { key: 'mode', label: 'Mode', type: 'select', options: [{ value: 'a', label: 'A' }] },
      ], steps: [
        { id: 'intro', label: 'Intro', kind: 'manual', manualInstructions: 'Hello.' },
        { id: 'work', label: 'Work', kind: 'bash', scriptUrl: script.url, scriptSha256: script.sha256 },
      ] },
      { id: 'three', name: 'Three' },
    ],
  });
});
after(async () => {
  await browser?.close();
  await platform?.close();
});

function focused(page) {
  return page.evaluate(() => {
    const e = document.activeElement;
    const card = e.closest('.feat');
    return card ? `card ${[...card.parentElement.children].indexOf(card)}` : e.id || e.tagName.toLowerCase();
  });
}

async function press(page, key, times = 1) {
  for (let i = 0; i < times; i++) await page.keyboard.press(key);
}

test('an operator can do everything from the keyboard, and hears what happens', async () => {
  const wizard = await startWizard();
  const page = await openWizard(browser, wizard);
  try {
    const said = await recordAnnouncements(page);
    const order = [];
    for (let i = 0; i < 3; i++) {
      await press(page, 'Tab');
      order.push(await focused(page));
    }
    assert.deepEqual(order, ['apiBase', 'apiKey', 'connectBtn']);
    await press(page, 'Shift+Tab', 2);
    await press(page, 'Control+A');
    await page.keyboard.type(platform.base);
    await press(page, 'Tab');
    await page.keyboard.type(VALID_KEY);
    await press(page, 'Enter');
    await page.locator('#screen-features').waitFor();
    assert.equal(await focused(page), 'pickTitle', 'focus on the picker heading after connecting');

    // The cards come first, "Finish & close" after them.
    const tabs = [];
    for (let i = 0; i < 4; i++) {
      await press(page, 'Tab');
      tabs.push(await focused(page));
    }
    assert.deepEqual(tabs, ['card 0', 'card 1', 'card 2', 'quitBtn']);

    // The focus ring: 2px or more, and not what hovering shows.
    await press(page, 'Shift+Tab', 2);
    const ring = await page.$eval('#featGrid > .feat:nth-child(2)', (c) => {
      const s = getComputedStyle(c);
      return { style: s.outlineStyle, width: parseFloat(s.outlineWidth) };
    });
    assert.equal(ring.style, 'solid');
    assert.ok(ring.width >= 2, `outline ${ring.width}px`);
    await page.hover('#featGrid > .feat:nth-child(3)');
    await page.waitForFunction(() => getComputedStyle(document.querySelector('#featGrid > .feat:nth-child(3)'))
      .borderTopColor === 'rgb(59, 158, 255)'); // after the .15s transition
    const hover = await page.$eval('#featGrid > .feat:nth-child(3)', (c) => {
      const s = getComputedStyle(c);
      return { outline: s.outlineStyle, border: s.borderTopColor, lifted: s.transform !== 'none' };
    });
    assert.deepEqual(hover, { outline: 'none', border: 'rgb(59, 158, 255)', lifted: true });

    await press(page, 'Enter');
    await page.locator('#screen-feature').waitFor();
    assert.equal(await focused(page), 'var_name', 'focus on the first field');
    assert.equal(await page.title(), 'Keyboard — VELMO Setup Wizard');
    assert.equal(await page.getAttribute('#var_name', 'aria-required'), 'true');
    assert.equal(await page.evaluate(() => document.getElementById(document.getElementById('var_name')
      .getAttribute('aria-describedby')).textContent), 'Any name.');

    await press(page, 'Tab', 2);
    assert.equal(await focused(page), 'runBtn');
    await press(page, 'Enter');
    assert.equal(await focused(page), 'var_name', 'back to the field to fill');
    assert.equal(await page.getAttribute('#var_name', 'aria-invalid'), 'true');
    // The message stands beside the field and is tied to it first.
    assert.deepEqual((await page.getAttribute('#var_name', 'aria-describedby')).split(' '), ['vmsg0', 'vhelp0']);
    assert.equal(await page.textContent('#vmsg0'), 'Please fill this in.');
    await page.keyboard.type('Ann');
    assert.equal(await page.getAttribute('#var_name', 'aria-invalid'), null, 'typing clears the mark');

    await press(page, 'Tab', 2);
    await press(page, 'Enter');
    await page.waitForFunction(() => document.activeElement.id === 'progressTitle');
    const box = await page.$eval('#progressTitle', (e) => { const r = e.getBoundingClientRect(); return [r.top, innerHeight]; });
    assert.ok(box[0] >= 0 && box[0] < box[1], `progress heading in view at ${box[0]}`);
    assert.equal(await page.title(), 'Running: Keyboard — VELMO Setup Wizard');
    await waitForRunEnd(page);

    // The output is reachable by Tab and named; the headers are buttons.
    let reached = '';
    for (let i = 0; i < 12 && reached !== 'pre'; i++) {
      await press(page, 'Tab');
      reached = await page.evaluate(() => document.activeElement.tagName.toLowerCase());
    }
    assert.equal(reached, 'pre');
    assert.deepEqual(await page.evaluate(() => [document.activeElement.getAttribute('role'),
      document.activeElement.getAttribute('aria-label')]), ['log', 'Output of Work']);

    // Back to the picker, onto the card that was opened.
    await page.focus('#backBtn');
    await press(page, 'Enter');
    await page.locator('#screen-features').waitFor();
    assert.equal(await focused(page), 'card 1');
    assert.deepEqual(await page.$$eval('#featGrid .badge', (bs) => bs.map((b) => b.textContent)), ['✓ Done']);

    await page.waitForFunction(() => window.__said.some((t) => t.includes('Keyboard configured')));
    const spoken = (await said.said()).join(' | ');
    for (const words of ['Connected. Organization org-k, 3 features available.', 'Please fill: Name',
      'Setup of Keyboard started.', 'Step 1 of 2, Intro, done.', 'Step 2 of 2, Work, started.',
      'Step 2 of 2, Work, done.', '✓ Keyboard configured.']) {
      assert.ok(spoken.includes(words), `"${words}" in: ${spoken}`);
    }
    assert.deepEqual(page.errors, []);
  } finally {
    await page.context().close();
    await wizard.stop();
  }
});
