// Build settings reach the page intact whatever characters they hold. The page
// checked here comes from a page library built with awkward settings
// (tests/CMakeLists.txt, velmo_page_quoted) and printed by velmo-page-print.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { promisify } from 'node:util';
import path from 'node:path';
import { BIN, launchBrowser } from './harness.mjs';

const PRINT_BIN = process.env.VELMO_PAGE_PRINT_BIN || path.join(path.dirname(BIN), 'tests', 'velmo-page-print');

// The values given to velmo_add_page_library in tests/CMakeLists.txt.
const SETTINGS = {
  defaultApiBase: 'https://quoted.example/o\'neil/"x"/api',
  docsOrigin: 'https://docs.example/a&b<c>',
  subscriptionId: 'sub\'"\\-1',
  keyPrefix: 'key\'\\u0027_',
  portalName: 'Joe\'s "Best" </script><script>window.__pwned=1</script> Portal; \\ é →',
};

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser?.close(); });

test('settings with quotes, backslashes and a closing script tag reach the page unchanged', async () => {
  const { stdout: html } = await promisify(execFile)(PRINT_BIN, [], { maxBuffer: 16 << 20 });
  const context = await browser.newContext();
  try {
    const page = await context.newPage();
    const errors = [];
    page.on('pageerror', (e) => errors.push(e.message));
    await page.route('http://wizard.test/', (r) => r.fulfill({ body: html, contentType: 'text/html; charset=utf-8' }));
    await page.goto('http://wizard.test/');

    assert.deepEqual(errors, [], 'the page script runs');
    assert.deepEqual(await page.evaluate(() => CONFIG), SETTINGS);
    assert.equal(await page.evaluate(() => window.__pwned), undefined, 'a setting never runs as script');
    assert.equal(await page.inputValue('#apiBase'), SETTINGS.defaultApiBase);
    assert.equal(await page.getAttribute('#apiKey', 'placeholder'), `${SETTINGS.keyPrefix}...`);
    assert.equal(await page.textContent('#connectHelp'), `Paste an organization API key (${SETTINGS.portalName} → ` +
      'Connections → API Keys). The wizard uses it to load the feature catalog and write results back to your org.');
  } finally {
    await context.close();
  }
});
