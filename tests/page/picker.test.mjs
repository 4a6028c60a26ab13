// The feature picker's grid for a catalog full of awkward members.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startFakePlatform } from './fake-platform.mjs';
import { launchBrowser, startWizard, openWizard, connect, screenshot, texts, closeAll } from './harness.mjs';

const GEAR = '\u2699\uFE0F';
const EVIL = '<img src=x onerror="window.__pwned=1">';

// Each feature with what its card must show. `feature: null` is a null element
// of the features list, which the service accepts as an empty feature.
const CARDS = [
  {
    feature: {
      id: 'full', name: 'Full feature', description: 'Everything set.', icon: '🛡️', recommended: true,
      estMinutes: 25, requiredLogins: ['az', '', 'none', 'None', null, 'graph'],
    },
    badge: ['badge badge-rec', 'Recommended'], icon: '🛡️', name: 'Full feature', desc: 'Everything set.',
    chips: ['~25 min', 'az login', 'None login', 'graph login'],
  },
  {
    feature: { id: 'bare' },
    badge: null, icon: GEAR, name: '', desc: '', chips: ['~10 min'],
  },
  {
    feature: {
      id: 'nulls', name: null, description: null, icon: null, recommended: null, estMinutes: null,
      requiredLogins: null,
    },
    badge: null, icon: GEAR, name: '', desc: '', chips: ['~10 min'],
  },
  {
    feature: null,
    badge: null, icon: GEAR, name: '', desc: '', chips: ['~10 min'],
  },
  {
    feature: {
      id: 'markup', name: `Name ${EVIL} & "more"`, description: `<b>bold</b> & 'single' "double"`,
      icon: '<i>I</i>', estMinutes: '<5', requiredLogins: ['<script>window.__pwned=2</script>'],
    },
    badge: null, icon: '<i>I</i>', name: `Name ${EVIL} & "more"`, desc: `<b>bold</b> & 'single' "double"`,
    chips: ['~<5 min', '<script>window.__pwned=2</script> login'],
  },
  {
    feature: { id: 'strings', name: 'Strings', recommended: 'false', estMinutes: 'a while', icon: '' },
    badge: ['badge badge-rec', 'Recommended'], icon: GEAR, name: 'Strings', desc: '', chips: ['~a while min'],
  },
  {
    feature: { id: 'zero', name: 'Zero', recommended: false, estMinutes: 0, requiredLogins: [] },
    badge: null, icon: GEAR, name: 'Zero', desc: '', chips: ['~10 min'],
  },
  {
    feature: { id: 'dup', name: 'First of two', description: 'the first' },
    badge: null, icon: GEAR, name: 'First of two', desc: 'the first', chips: ['~10 min'],
  },
  {
    feature: { id: 'dup', name: 'Second of two', description: 'the second' },
    badge: null, icon: GEAR, name: 'Second of two', desc: 'the second', chips: ['~10 min'],
  },
];

let browser;
let platform;
let wizard;
let page;
before(async () => {
  browser = await launchBrowser();
  platform = await startFakePlatform();
  wizard = await startWizard();
  page = await openWizard(browser, wizard);
  platform.setCatalog({ context: { organizationId: 'Awkward <Org>' }, features: CARDS.map((c) => c.feature) });
  await connect(page, platform);
});
after(() => closeAll({ page, wizard, browser, platform }));

test('the grid shows one card per feature with badge, icon, name, description and chips', async () => {
  assert.equal(await page.textContent('#orgMeta'), `Organization Awkward <Org>  •  ${CARDS.length} features available`);
  const cards = await page.$$eval('#featGrid > .feat', (els) => els.map((el) => ({
    badge: el.querySelector('.badge') && [el.querySelector('.badge').className, el.querySelector('.badge').textContent],
    icon: el.querySelector('.icon').textContent,
    name: el.querySelector('h3').textContent,
    desc: el.querySelector('p').textContent,
    chips: [...el.querySelectorAll('.meta .chip')].map((c) => c.textContent),
    loginChips: el.querySelectorAll('.meta .chip.login').length,
    elements: [...el.querySelectorAll('*')].map((e) => e.tagName.toLowerCase()),
  })));
  assert.equal(cards.length, CARDS.length);
  CARDS.forEach((want, i) => {
    const got = cards[i];
    const label = `card ${i} (${JSON.stringify(want.feature)?.slice(0, 40)})`;
    assert.deepEqual(got.badge, want.badge, label);
    assert.equal(got.icon, want.icon, label);
    assert.equal(got.name, want.name, label);
    assert.equal(got.desc, want.desc, label);
    assert.deepEqual(got.chips, want.chips, label);
    assert.equal(got.loginChips, want.chips.length - 1, `${label}: every chip after the duration is a login chip`);
    for (const tag of ['img', 'b', 'i', 'script']) assert.ok(!got.elements.includes(tag), `${label}: no <${tag}> made from text`);
  });
  assert.equal(await page.evaluate(() => window.__pwned), undefined, 'no catalog text ran as script');
  assert.deepEqual(page.errors, []);
  await screenshot(page, '04-picker-awkward');
});

const THEME = {
  '--bg': '#0d1117', '--surface': '#161b22', '--raised': '#1c2330', '--border': '#30363d', '--border2': '#3d4451',
  '--text': '#e6edf3', '--sub': '#8b949e', '--accent': '#3b9eff', '--accent2': '#1f6feb', '--pass': '#2ea043',
  '--fail': '#f85149', '--warn': '#d29922',
};

test('the theme palette sits in custom properties on the document root', async () => {
  const got = await page.evaluate((names) => {
    const root = getComputedStyle(document.documentElement);
    return Object.fromEntries(names.map((n) => [n, root.getPropertyValue(n).trim()]));
  }, Object.keys(THEME));
  assert.deepEqual(got, THEME);
  assert.match(await page.evaluate(() => getComputedStyle(document.documentElement).getPropertyValue('--mono')),
    /^\s*'SFMono-Regular', Consolas, 'Liberation Mono', Menlo, monospace\s*$/);
});

test('the grid and its cards are styled as the theme says', async () => {
  const style = await page.evaluate(() => {
    const cs = (sel) => getComputedStyle(document.querySelector(sel));
    return {
      bg: getComputedStyle(document.body).backgroundColor,
      columns: cs('#featGrid').gridTemplateColumns.split(' ').length,
      card: cs('.feat').backgroundColor,
      rec: cs('.badge-rec').color,
      login: cs('.chip.login').color,
      clamp: cs('.feat p').webkitLineClamp,
    };
  });
  assert.deepEqual(style, {
    bg: 'rgb(13, 17, 23)',
    columns: 3, // 880px column less padding fits three columns of at least 250px
    card: 'rgb(22, 27, 34)',
    rec: 'rgb(59, 158, 255)',
    login: 'rgb(210, 153, 34)',
    clamp: '3',
  });
});

test('clicking a card opens the first feature with that id', async () => {
  const cases = [
    { card: 0, name: 'Full feature' },
    { card: 4, name: `Name ${EVIL} & "more"` },
    { card: 7, name: 'First of two' },
    { card: 8, name: 'First of two' },
  ];
  for (const c of cases) {
    await page.locator('#featGrid > .feat').nth(c.card).click();
    await page.locator('#screen-feature').waitFor();
    assert.equal(await page.textContent('#fName'), c.name, `card ${c.card}`);
    await page.click('#backBtn');
    await page.locator('#screen-features').waitFor();
  }
  assert.deepEqual(await texts(page, '#featGrid > .feat h3'), CARDS.map((c) => c.name));
});
