// Layout under awkward catalogs: very long words at phone width, cut chips,
// the search box over many features, the way back to the opened card, and
// reduced motion.
import { describe, test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startFakePlatform } from './fake-platform.mjs';
import {
  launchBrowser, startWizard, openWizard, connect, reconnect, openCard, screenshot, waitForRunEnd, isVisible,
} from './harness.mjs';

const WORD = 'W'.repeat(500);
const LOGIN = `az-${'y'.repeat(300)}`;

function manyFeatures(n) {
  return Array.from({ length: n }, (_, i) => ({
    id: `f${i}`, name: `Feature ${i}`,
    description: i === 37 ? 'Sets up the zebra crossing sensors.' : `Description number ${i}.`,
  }));
}

let browser;
let platform;
let wizard;
before(async () => {
  browser = await launchBrowser();
  platform = await startFakePlatform();
  platform.setCatalog({
    context: { organizationId: WORD },
    features: [
      { id: 'long', name: WORD, description: WORD, icon: '📏', requiredLogins: [LOGIN], prerequisites: [WORD],
        variables: [{ key: 'v', label: WORD, help: WORD, default: WORD },
          { key: 's', label: 'Pick', type: 'select', options: [{ value: 'x', label: WORD }] }],
        steps: [{ id: 'm', label: WORD, kind: 'manual', manualInstructions: WORD }] },
      ...manyFeatures(59),
    ],
  });
  wizard = await startWizard();
});
after(async () => {
  await wizard?.stop();
  await browser?.close();
  await platform?.close();
});

function pageWidth(page) {
  return page.evaluate(() => document.documentElement.scrollWidth);
}

test('500-character words wrap at 390 px; a long name or login chip is cut, its title whole', async () => {
  const page = await openWizard(browser, wizard, { viewport: { width: 390, height: 844 } });
  try {
    await connect(page, platform);
    assert.equal(await pageWidth(page), 390, 'picker');
    const chip = await page.$eval('#featGrid > .feat:first-child .chip.login', (c) => ({
      cut: c.scrollWidth > c.clientWidth,
      title: c.title,
      text: c.textContent,
      inside: c.getBoundingClientRect().right <= c.closest('.feat').getBoundingClientRect().right,
      ellipsis: getComputedStyle(c).textOverflow,
    }));
    assert.deepEqual(chip, { cut: true, title: `${LOGIN} login`, text: `${LOGIN} login`, inside: true, ellipsis: 'ellipsis' });
    const name = await page.$eval('#featGrid > .feat:first-child .feat-open', (b) => ({
      cut: b.firstChild.scrollHeight > b.firstChild.clientHeight, title: b.title, text: b.textContent,
    }));
    assert.deepEqual(name, { cut: true, title: WORD, text: WORD });
    await screenshot(page, '18-long-words-picker');

    await openCard(page, WORD);
    assert.equal(await pageWidth(page), 390, 'feature view');
    await page.click('#runBtn');
    await waitForRunEnd(page);
    assert.equal(await pageWidth(page), 390, 'progress and result');
    await screenshot(page, '19-long-words-run');
    assert.deepEqual(page.errors, []);
  } finally {
    await page.context().close();
  }
});

describe('search', () => {
  let page;
  before(async () => {
    page = await openWizard(browser, wizard, { viewport: { width: 1366, height: 768 } });
  });
  after(async () => { await page?.context().close(); });

  test('a search box stands above the grid from nine features on', async () => {
    for (const [count, shown] of [[8, false], [9, true]]) {
      platform.setCatalog({ features: manyFeatures(count) });
      await reconnect(page, platform);
      assert.equal(await isVisible(page, '#featSearch'), shown, `${count} features`);
    }
  });

  test('matches name and description as one types, and says how many match', async () => {
    platform.setCatalog({ features: manyFeatures(60) });
    await reconnect(page, platform);
    // Every word must appear in the name or the description, in any case.
    const all = manyFeatures(60).map((f) => f.name);
    const cases = [
      { text: 'feature 4', names: all.filter((n) => n.includes('4')), count: '15 of 60 features match.' },
      { text: 'ZEBRA', names: ['Feature 37'], count: '1 of 60 features match.' },
      { text: 'crossing  feature', names: ['Feature 37'], count: '1 of 60 features match.' },
      { text: 'zebra 12', names: [], count: 'No feature matches “zebra 12”.' },
      { text: '', names: all, count: '' },
    ];
    for (const c of cases) {
      await page.fill('#featSearch', c.text);
      const names = await page.$$eval('#featGrid > .feat:not(.hidden) h3', (hs) => hs.map((h) => h.textContent));
      assert.deepEqual(names, c.names, c.text);
      assert.equal(await page.textContent('#featCount'), c.count, c.text);
    }
  });

  test('"← All features" returns to the card that was opened, search and all', async () => {
    for (const search of ['', 'zebra']) {
      await page.fill('#featSearch', search);
      await page.locator('#featGrid > .feat:not(.hidden)', { hasText: 'Feature 37' }).click();
      await page.locator('#screen-feature').waitFor();
      await page.click('#backBtn');
      await page.locator('#screen-features').waitFor();
      assert.equal(await page.inputValue('#featSearch'), search);
      const card = await page.evaluate(() => {
        const c = document.activeElement.closest('.feat');
        const r = c.getBoundingClientRect();
        return { name: c.querySelector('h3').textContent, inView: r.top >= 0 && r.bottom <= innerHeight };
      });
      assert.deepEqual(card, { name: 'Feature 37', inView: true }, `search "${search}"`);
    }
  });
});

test('reduced motion stops the pulse and the lift', async () => {
  const slow = platform.addScript('slow2.sh', '#!/bin/bash\nsleep 4\necho x\n');
  platform.setCatalog({ features: [{ id: 'slow', name: 'Slow', steps: [
    { id: 's', label: 'Slow step', kind: 'bash', scriptUrl: slow.url, scriptSha256: slow.sha256 }] }] });
  for (const [reducedMotion, moving] of [['no-preference', true], ['reduce', false]]) {
    const page = await openWizard(browser, wizard, { reducedMotion });
    try {
      await connect(page, platform);
      await page.hover('#featGrid > .feat');
      await page.waitForFunction(() => getComputedStyle(document.querySelector('#featGrid > .feat')).borderTopColor === 'rgb(59, 158, 255)');
      const lifted = await page.$eval('#featGrid > .feat', (c) => getComputedStyle(c).transform !== 'none');
      await openCard(page, 'Slow');
      await page.click('#runBtn');
      await page.locator('.dot.running').waitFor({ timeout: 20000 });
      const pulse = await page.$eval('.dot.running', (d) => getComputedStyle(d).animationName);
      assert.deepEqual({ lifted, pulsing: pulse === 'pulse' }, { lifted: moving, pulsing: moving }, reducedMotion);
      await waitForRunEnd(page);
    } finally {
      await page.context().close();
    }
  }
});
