// The connect screen, the organization line and "Finish & close", driven in a
// real browser against the wizard program and a fake platform.
import { describe, test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import net from 'node:net';
import { once } from 'node:events';
import { startFakePlatform, VALID_KEY } from './fake-platform.mjs';
import {
  launchBrowser, startWizard, openWizard, connect, reconnect, screenshot, visibleScreens, texts, waitReady,
  recordAnnouncements, startSilentServer,
} from './harness.mjs';
import { watchPageCalls, pageCalls } from './page-calls.mjs';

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
    const context = await browser.newContext({ viewport: { width: 1000, height: 800 }, colorScheme: 'dark' });
    const requested = [];
    context.on('request', (r) => requested.push(r.url()));
    page = await context.newPage();
    page.errors = [];
    page.on('pageerror', (e) => page.errors.push(e.message));
    await page.goto(wizard.url);
    await page.waitForLoadState('networkidle');

    assert.equal(page.url(), wizard.origin + '/', 'the token is handed over and dropped from the address');
    assert.equal(await page.title(), 'Connect — VELMO Setup Wizard');
    assert.deepEqual(await visibleScreens(page), ['screen-connect']);
    const foreign = requested.filter((u) => !u.startsWith(wizard.origin + '/') && !u.startsWith('data:'));
    assert.deepEqual(foreign, [], 'the page loads nothing from outside its own origin');

    const html = await page.content();
    assert.doesNotMatch(html, /__VELMO_[A-Z_]+__|@settings@|\n@include /, 'every build setting and source file was filled in');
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

    // Wrong key: the platform refuses it, at once (a refusal is not tried
    // again; the connecting state is tested below, with a platform that never
    // answers).
    await page.fill('#apiBase', platform.base);
    await page.fill('#apiKey', 'velmo_org_wrong');
    await page.click('#connectBtn');
    await page.locator('#connectMsg .err').waitFor({ timeout: 20000 });
    assert.equal(await page.textContent('#connectMsg .err-text'), 'The platform refused this API key (HTTP 401)');
    assert.match(await page.textContent('#connectMsg details pre'), /^Could not connect \/ authenticate: .*401/,
      'the service\'s own words are under "Details"');
    assert.equal(await page.evaluate(() => getComputedStyle(document.querySelector('#connectMsg .err')).color),
      'rgb(248, 81, 73)');
    assert.equal(await page.isDisabled('#connectBtn'), false);
    assert.equal(await page.inputValue('#apiBase'), platform.base, 'fields keep their values');
    assert.equal(await page.inputValue('#apiKey'), 'velmo_org_wrong');
    assert.deepEqual(await visibleScreens(page), ['screen-connect']);
    await screenshot(page, '02-connect-failed');
  });

  test('Enter in the key field connects, with trimmed values', async () => {
    const connects = [];
    page.on('request', (r) => { if (r.url().endsWith('/local/connect')) connects.push(r); });
    platform.setCatalog({
      context: { organizationId: 'org-42', tenantId: 't' },
      features: [{ id: 'a', name: 'A' }, { id: 'b', name: 'B' }],
    });
    await page.fill('#apiBase', `  ${platform.base}  `);
    await page.fill('#apiKey', ` ${VALID_KEY}\t`);
    const said = await recordAnnouncements(page);

    const keysBefore = platform.recorded.catalogKeys.length;
    await watchPageCalls(page);
    await page.press('#apiKey', 'Enter');
    await page.locator('#screen-features').waitFor();
    assert.equal((await pageCalls(page)).fetches['/local/connect'], 1, 'one connect request for one Enter');
    assert.equal(connects.length, 1);
    assert.equal(connects[0].headers()['content-type'], 'application/json');
    assert.equal(connects[0].postData(), JSON.stringify({ apiBase: platform.base, apiKey: VALID_KEY }),
      'both fields are sent trimmed, base first');
    assert.deepEqual(platform.recorded.catalogKeys.slice(keysBefore), [VALID_KEY]);
    assert.deepEqual(await visibleScreens(page), ['screen-features']);
    assert.equal(await page.textContent('#orgName'), 'Connected');
    assert.equal(await page.textContent('#orgMeta'), 'Organization org-42  •  2 features available');
    assert.deepEqual(await texts(page, '#featGrid .feat h3'), ['A', 'B']);
    assert.equal(await page.evaluate(() => document.activeElement.id), 'pickTitle', 'focus moves to the picker heading');
    assert.equal(await page.title(), 'Choose a feature — VELMO Setup Wizard');
    await page.waitForFunction(() => window.__said.length > 0);
    assert.deepEqual(await said.said(), ['Connected. Organization org-42, 2 features available.']);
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

  test('a reload comes back connected; "Change connection" leads to the connect screen', async () => {
    await page.reload();
    await waitReady(page);
    assert.deepEqual(await visibleScreens(page), ['screen-features']);
    await page.click('#changeConnBtn');
    assert.deepEqual(await visibleScreens(page), ['screen-connect']);
    assert.equal(await page.textContent('#connectMsg'), '');
  });
});

// A loopback port with nobody listening on it.
async function closedPort() {
  const server = net.createServer().listen(0, '127.0.0.1');
  await once(server, 'listening');
  const { port } = server.address();
  server.close();
  await once(server, 'close');
  return port;
}

describe('connect failures', () => {
  let wizard;
  let page;
  before(async () => {
    wizard = await startWizard();
    page = await openWizard(browser, wizard);
  });
  after(async () => {
    await page?.context().close();
    await wizard?.stop();
  });

  test('each failure says what went wrong in plain words, the exact text under "Details"', async () => {
    const port = await closedPort();
    const host = new URL(platform.origin).host;
    const cases = [
      { name: 'refused key', base: platform.base, key: 'velmo_org_wrong',
        plain: 'The platform refused this API key (HTTP 401)',
        exact: /^Could not connect \/ authenticate: GET setup\/catalog failed after 1 attempt: HTTP 401: / },
      { name: 'nobody listening', base: `http://127.0.0.1:${port}/api`,
        plain: `Could not reach 127.0.0.1:${port}`,
        exact: /^Could not connect \/ authenticate: GET setup\/catalog failed after 3 attempts: \S/ },
      { name: 'no catalog at that address', base: `${platform.origin}/elsewhere`,
        plain: `${host} has no VELMO catalog at this address (HTTP 404) — check the API base URL`,
        exact: /failed after 1 attempt: HTTP 404: / },
      { name: 'not a catalog', base: platform.base, catalog: '<!DOCTYPE html><html>Sign in</html>',
        plain: 'The platform\'s answer is not a catalog', exact: /^Unexpected catalog response: / },
      { name: 'wizard gone', base: platform.base, abort: true,
        plain: 'The wizard program is not answering — is it still running?', exact: /\S/ },
    ];
    const said = await recordAnnouncements(page);
    for (const c of cases) {
      platform.setCatalog(c.catalog ?? { features: [] });
      if (c.abort) await page.route('**/local/connect', (r) => r.abort());
      await page.fill('#apiBase', c.base);
      await page.fill('#apiKey', c.key ?? VALID_KEY);
      await page.click('#connectBtn');
      await page.locator('#connectMsg .err').waitFor({ timeout: 20000 });
      assert.equal(await page.textContent('#connectMsg .err-text'), c.plain, c.name);
      assert.equal(await page.locator('#connectMsg details summary').textContent(), 'Details', c.name);
      assert.equal(await page.locator('#connectMsg details').getAttribute('open'), null, `${c.name}: closed at first`);
      assert.match(await page.textContent('#connectMsg details pre'), c.exact, c.name);
      assert.equal(await page.isEnabled('#connectBtn'), true, c.name);
      assert.deepEqual(await visibleScreens(page), ['screen-connect'], c.name);
      await page.waitForFunction((t) => window.__said.includes(t), `Could not connect: ${c.plain}`);
      if (c.abort) await page.unroute('**/local/connect');
    }
    assert.deepEqual(page.errors, []);
  });

  test('the wording follows the answer\'s status and typed reason, not its text', async () => {
    const host = new URL(platform.origin).host;
    // The service's texts reworded: the page must not care.
    const cases = [
      { status: 401, body: { reason: 'refused-key', platformStatus: 403 }, plain: 'The platform refused this API key (HTTP 403)' },
      { status: 401, body: { reason: 'not-found', platformStatus: 404 },
        plain: `${host} has no VELMO catalog at this address (HTTP 404) — check the API base URL` },
      { status: 401, body: { reason: 'platform-error', platformStatus: 503 },
        plain: `The platform at ${host} had an error (HTTP 503) — try again later` },
      { status: 401, body: { reason: 'http-status', platformStatus: 409 },
        plain: `The platform at ${host} refused the request (HTTP 409)` },
      { status: 401, body: { reason: 'unreachable' }, plain: `Could not reach ${host}` },
      { status: 401, body: { reason: 'bad-address' }, plain: 'The API base URL is not an http:// or https:// address' },
      { status: 502, body: { reason: 'not-a-catalog' }, plain: 'The platform\'s answer is not a catalog' },
      { status: 502, body: { reason: 'too-large' },
        plain: 'The platform\'s catalog is too large for the wizard (over 32 MiB) — ask the platform\'s administrator' },
      // Texts that the old wording read meaning from, now with other reasons.
      { status: 401, body: { reason: 'unreachable', error: 'HTTP 401 Operation timed out' }, plain: `Could not reach ${host}` },
      { status: 400, body: { error: 'API key is required' }, plain: 'The wizard could not read the connect request' },
      { status: 413, body: { error: 'request too large' }, plain: 'The wizard refused the connect request (HTTP 413)' },
    ];
    for (const c of cases) {
      const error = c.body.error ?? 'Die Verbindung ist fehlgeschlagen';
      await page.route('**/local/connect', (r) => r.fulfill({
        status: c.status, contentType: 'application/json', body: JSON.stringify({ ...c.body, error }) }));
      await page.fill('#apiBase', platform.base);
      await page.fill('#apiKey', VALID_KEY);
      await page.click('#connectBtn');
      await page.locator('#connectMsg .err').waitFor();
      assert.equal(await page.textContent('#connectMsg .err-text'), c.plain, JSON.stringify(c));
      assert.equal(await page.textContent('#connectMsg details pre'), error, 'the exact text stays under "Details"');
      await page.unroute('**/local/connect');
    }
    assert.deepEqual(page.errors, []);
  });

  test('a platform that never answers: seconds count up, Cancel gives the form back', async () => {
    const silent = await startSilentServer();
    try {
      await page.fill('#apiBase', silent.base);
      await page.fill('#apiKey', VALID_KEY);
      await page.focus('#connectBtn');
      await page.keyboard.press('Enter');
      await page.locator('#connectMsg .spinner').waitFor();
      assert.equal(await page.isVisible('#cancelConnectBtn'), true);
      assert.equal(await page.evaluate(() => document.activeElement.id), 'cancelConnectBtn',
        'focus goes from the disabled Connect button to Cancel');
      await page.waitForFunction(() => /^Connecting\.\.\. [2-9] s$/.test(document.getElementById('connectMsg').textContent));
      assert.equal(await page.getAttribute('#apiKey', 'readonly'), '', 'fields are locked while waiting');
      assert.equal(await page.isDisabled('#connectBtn'), true, 'one attempt at a time');

      await page.keyboard.press('Enter'); // on Cancel
      await page.waitForFunction(() => document.getElementById('connectMsg').textContent === 'Connection attempt cancelled.');
      assert.equal(await page.isEnabled('#connectBtn'), true);
      assert.equal(await page.isVisible('#cancelConnectBtn'), false);
      assert.equal(await page.getAttribute('#apiKey', 'readonly'), null);
      assert.equal(await page.evaluate(() => document.activeElement.id), 'connectBtn');
      assert.deepEqual(await visibleScreens(page), ['screen-connect']);

      // The form works again at once.
      platform.setCatalog({ context: { organizationId: 'o-1' }, features: [] });
      await connect(page, platform);
      assert.deepEqual(await visibleScreens(page), ['screen-features']);
      assert.deepEqual(page.errors, []);
    } finally {
      await silent.close();
    }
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
