// The connect screen, the organization line and "Finish & close", driven in a
// real browser against the wizard program and a fake platform.
import { describe, test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startFakePlatform, VALID_KEY } from './fake-platform.mjs';
import {
  launchBrowser, startWizard, openWizard, connect, reconnect, screenshot, visibleScreens, texts, sleep,
} from './harness.mjs';

let browser;
let platform;
before(async () => {
  browser = await launchBrowser();
  platform = await startFakePlatform();
});
after(async () => {
  await browser?.close();
  await platform?.close();
});

describe('connect screen', () => {
  let wizard;
  let page;
  before(async () => {
    wizard = await startWizard();
  });
  after(async () => {
    await page?.context().close();
    await wizard?.stop();
  });

  test('loads self-contained with the build settings filled in', async () => {
    const context = await browser.newContext({ viewport: { width: 1000, height: 800 } });
    const requested = [];
    context.on('request', (r) => requested.push(r.url()));
    page = await context.newPage();
    page.errors = [];
    page.on('pageerror', (e) => page.errors.push(e.message));
    await page.goto(wizard.url);
    await page.waitForLoadState('networkidle');

    assert.equal(page.url(), wizard.origin + '/', 'the token is handed over and dropped from the address');
    assert.equal(await page.title(), 'VELMO Setup Wizard');
    assert.deepEqual(await visibleScreens(page), ['screen-connect']);
    const foreign = requested.filter((u) => !u.startsWith(wizard.origin + '/') && !u.startsWith('data:'));
    assert.deepEqual(foreign, [], 'the page loads nothing from outside its own origin');

    const html = await page.content();
    assert.doesNotMatch(html, /__VELMO_[A-Z_]+__/, 'every build setting token was replaced');
    assert.match(await page.inputValue('#apiBase'), /^https:\/\/[^/]+.*\/api$/);
    assert.equal(await page.getAttribute('#apiKey', 'type'), 'password');
    assert.match(await page.getAttribute('#apiKey', 'placeholder'), /^\S+\.\.\.$/);
    assert.match(await page.textContent('#connectHelp'),
      /^Paste an organization API key \(\S.* → Connections → API Keys\)\. The wizard uses it to load the feature catalog and write results back to your org\.$/);
    assert.equal(await page.textContent('.top h1'), 'VELMO Setup Wizard');
    assert.equal(await page.textContent('.logo'), 'V');
    await screenshot(page, '01-connect');
  });

  test('a rejected key shows the service message in red and the screen stays', async () => {
    // Empty key: refused by the service at once.
    await page.fill('#apiKey', '   ');
    await page.click('#connectBtn');
    await page.locator('#connectMsg .err').waitFor();
    assert.equal(await page.textContent('#connectMsg'), 'API key is required');

    // Wrong key: the platform refuses it three times.
    await page.fill('#apiBase', platform.base);
    await page.fill('#apiKey', 'velmo_org_wrong');
    await page.click('#connectBtn');
    assert.equal(await page.textContent('#connectMsg'), 'Connecting...');
    assert.equal(await page.isDisabled('#connectBtn'), true, 'one attempt at a time');
    await page.locator('#connectMsg .err').waitFor({ timeout: 20000 });
    const msg = await page.textContent('#connectMsg');
    assert.match(msg, /^Could not connect \/ authenticate: .*401/);
    assert.equal(await page.evaluate(() => getComputedStyle(document.querySelector('#connectMsg .err')).color),
      'rgb(248, 81, 73)');
    assert.equal(await page.isDisabled('#connectBtn'), false);
    assert.equal(await page.inputValue('#apiBase'), platform.base, 'fields keep their values');
    assert.equal(await page.inputValue('#apiKey'), 'velmo_org_wrong');
    assert.deepEqual(await visibleScreens(page), ['screen-connect']);
    await screenshot(page, '02-connect-failed');
  });

  test('Enter does not connect; the button does, with trimmed values', async () => {
    const connects = [];
    page.on('request', (r) => { if (r.url().endsWith('/local/connect')) connects.push(r); });
    platform.setCatalog({
      context: { organizationId: 'org-42', tenantId: 't' },
      features: [{ id: 'a', name: 'A' }, { id: 'b', name: 'B' }],
    });
    await page.fill('#apiBase', `  ${platform.base}  `);
    await page.fill('#apiKey', ` ${VALID_KEY}\t`);
    await page.press('#apiKey', 'Enter');
    await page.press('#apiBase', 'Enter');
    await sleep(300);
    assert.equal(connects.length, 0, 'Enter in a connect field sends nothing');

    const keysBefore = platform.recorded.catalogKeys.length;
    await page.click('#connectBtn');
    await page.locator('#screen-features').waitFor();
    assert.equal(connects.length, 1);
    assert.equal(connects[0].headers()['content-type'], 'application/json');
    assert.equal(connects[0].postData(), JSON.stringify({ apiBase: platform.base, apiKey: VALID_KEY }),
      'both fields are sent trimmed, base first');
    assert.deepEqual(platform.recorded.catalogKeys.slice(keysBefore), [VALID_KEY]);
    assert.deepEqual(await visibleScreens(page), ['screen-features']);
    assert.equal(await page.textContent('#orgName'), 'Connected');
    assert.equal(await page.textContent('#orgMeta'), 'Organization org-42  •  2 features available');
    assert.deepEqual(await texts(page, '#featGrid .feat h3'), ['A', 'B']);
    assert.deepEqual(page.errors, []);
    await screenshot(page, '03-picker');
  });

  test('catalogs without context or features still open the picker', async () => {
    const cases = [
      { catalog: 'null', line: 'Organization ?  •  0 features available', cards: 0 },
      { catalog: '{}', line: 'Organization ?  •  0 features available', cards: 0 },
      { catalog: '{"features":[{"id":"x","name":"X"}]}', line: 'Organization ?  •  1 features available', cards: 1 },
      { catalog: '{"context":{"organizationId":"o-7"}}', line: 'Organization o-7  •  0 features available', cards: 0 },
      { catalog: '{"context":{"organizationId":""},"features":[]}', line: 'Organization ?  •  0 features available', cards: 0 },
    ];
    for (const c of cases) {
      platform.setCatalog(c.catalog);
      await reconnect(page, platform);
      assert.equal(await page.textContent('#orgMeta'), c.line, c.catalog);
      assert.equal(await page.locator('#featGrid .feat').count(), c.cards, c.catalog);
    }
    assert.deepEqual(page.errors, []);
  });

  test('a reload forgets the connection and shows the connect screen', async () => {
    await page.reload();
    assert.deepEqual(await visibleScreens(page), ['screen-connect']);
    assert.equal(await page.textContent('#connectMsg'), '');
  });
});

describe('Finish & close', () => {
  const cases = [
    { name: 'quits the wizard and shows the closed screen', killFirst: false },
    { name: 'shows the closed screen even when the wizard has already stopped', killFirst: true },
  ];
  for (const c of cases) {
    test(c.name, async () => {
      const wizard = await startWizard();
      const page = await openWizard(browser, wizard);
      try {
        platform.setCatalog({ context: { organizationId: 'o' }, features: [] });
        await connect(page, platform);
        if (c.killFirst) {
          wizard.child.kill('SIGKILL');
          await wizard.exited;
        }
        await page.click('#quitBtn');
        await page.getByText('Setup wizard closed.').waitFor();

        assert.deepEqual(await texts(page, 'body .card'), ['Setup wizard closed.You can close this tab.']);
        assert.equal(await page.locator('.top, .sub, [id^="screen-"]').count(), 0,
          'header, lead text and screens are gone');
        assert.equal(await page.textContent('.card .help'), 'You can close this tab.');
        if (!c.killFirst) {
          const { code } = await wizard.exited;
          assert.equal(code, 0, 'the wizard ends normally after quit');
          await screenshot(page, '09-closed');
        }
      } finally {
        await page.context().close();
        await wizard.stop();
      }
    });
  }
});
