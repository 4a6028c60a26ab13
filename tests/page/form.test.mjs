// The feature view: header, documentation link, prerequisites, one control per
// variable with resolved defaults, dependent rows, and the checks before a run.
import { describe, test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startFakePlatform, VALID_KEY } from './fake-platform.mjs';
import {
  launchBrowser, startWizard, openWizard, connect, reconnect, openCard, screenshot, texts,
  recordRunRequests, isVisible,
} from './harness.mjs';

const GUID = /^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$/i;
const SECRET_NOTE = '🔒 Secret — stays on this machine; never written back to VELMO.';
const SECRET_PLACEHOLDER = 'paste only if not using interactive login';

// One variable per row with the control it must get. `value` is a string or a
// RegExp; `options` lists [value, text] pairs of a drop-down.
const VARIABLES = [
  { v: { key: 'sel', label: 'Select with default', type: 'select', default: 'b',
    options: [{ value: 'a', label: 'Alpha' }, { value: 'b', label: 'Beta' }] },
  tag: 'select', value: 'b', options: [['a', 'Alpha'], ['b', 'Beta']] },
  { v: { key: 'sel_nomatch', label: 'Select, default matches nothing', type: 'select', default: 'zz',
    options: [{ value: 'x', label: 'X' }, { value: 'y', label: 'Y' }] },
  tag: 'select', value: 'x', options: [['x', 'X'], ['y', 'Y']] },
  { v: { key: 'sel_empty', label: 'Select without options', type: 'select' },
    tag: 'select', value: '', options: [] },
  { v: { key: 'sel_token', label: 'Select default is not resolved', type: 'select', default: '{{auto:create}}',
    options: [{ value: '', label: 'nothing' }, { value: '{{auto:create}}', label: 'token' }] },
  tag: 'select', value: '{{auto:create}}', options: [['', 'nothing'], ['{{auto:create}}', 'token']] },
  { v: { key: 'bool_yes', label: 'Boolean true', type: 'boolean', default: 'true' },
    tag: 'select', value: 'true', options: [['true', 'Yes'], ['false', 'No']] },
  { v: { key: 'bool_caps', label: 'Boolean True in capitals', type: 'boolean', default: 'True' },
    tag: 'select', value: 'false', options: [['true', 'Yes'], ['false', 'No']] },
  { v: { key: 'bool_none', label: 'Boolean without default', type: 'boolean' },
    tag: 'select', value: 'false', options: [['true', 'Yes'], ['false', 'No']] },
  { v: { key: 'secret_text', label: 'Secret text', secret: true, default: 'pre{{auto:create}}' },
    tag: 'input', type: 'password', value: 'pre', placeholder: SECRET_PLACEHOLDER, note: true },
  { v: { key: 'secret_bool', label: 'Secret boolean', type: 'boolean', secret: true, default: 'true' },
    tag: 'select', value: 'true', options: [['true', 'Yes'], ['false', 'No']], note: true },
  { v: { key: 'pw', label: 'Password, not secret', type: 'password', default: 'hunter2' },
    tag: 'input', type: 'password', value: 'hunter2', placeholder: null },
  { v: { key: 'num', label: 'Number', type: 'number', default: '42', help: 'Between 1 and 99.' },
    tag: 'input', type: 'number', value: '42', help: 'Between 1 and 99.' },
  { v: { key: 'num_bad', label: 'Number with text default', type: 'number', default: 'abc' },
    tag: 'input', type: 'number', value: '' },
  { v: { key: 'text', label: 'Unknown type', type: 'colour', default: 'plain <b>text</b>', required: true },
    tag: 'input', type: 'text', value: 'plain <b>text</b>', label: 'Unknown type *' },
  { v: { key: 'sub2', label: 'Two subscriptions', default: '{{auto:velmo-subscription}}|{{auto:velmo-subscription}}' },
    tag: 'input', type: 'text', value: /^[0-9a-f-]{36}\|velmo-subscription$/i },
  { v: { key: 'create2', label: 'Two creates', default: 'a{{auto:create}}b{{auto:create}}c' },
    tag: 'input', type: 'text', value: 'abcreatec' },
  { v: { key: 'slug', label: 'Slug inside and outside a token', default: 'vm-{{auto:<orgslug>-hook}}-<orgslug>' },
    tag: 'input', type: 'text', value: 'vm-contosoorg12-hook-<orgslug>' },
  { v: { key: 'empty_token', label: 'Empty token', default: 'x{{auto:}}y{{auto:a}b}}' },
    tag: 'input', type: 'text', value: 'xy{{auto:a}b}}' },
  // Dependent rows, shown from the start exactly when their controller matches.
  { v: { key: 'dep_b', label: 'Shown while sel is b', dependsOn: { key: 'sel', value: 'b' } },
    tag: 'input', type: 'text', value: '', shown: true },
  { v: { key: 'dep_a', label: 'Shown while sel is a', dependsOn: { key: 'sel', value: 'a' } },
    tag: 'input', type: 'text', value: '', shown: false },
  { v: { key: 'dep_case', label: 'Case matters', dependsOn: { key: 'sel', value: 'B' } },
    tag: 'input', type: 'text', value: '', shown: false },
  { v: { key: 'dep_bool', label: 'Shown while bool_yes is true', dependsOn: { key: 'bool_yes', value: 'true' } },
    tag: 'input', type: 'text', value: '', shown: true },
  { v: { key: 'dep_missing', label: 'Depends on a missing key', dependsOn: { key: 'nope', value: '' } },
    tag: 'input', type: 'text', value: '', shown: true },
];

const FORM_FEATURE = {
  id: 'form', name: 'Form <feature>', description: 'Every kind of control.', icon: '🧪', estMinutes: 7,
  requiredLogins: ['az', 'none', '', 'exo'], docHref: 'features/form?x=1&y=<2>',
  prerequisites: ['Be an <admin>', 'Have coffee & time'],
  variables: VARIABLES.map((c) => c.v),
};
const BARE_FEATURE = { id: 'bare', name: 'Bare', docHref: '', prerequisites: [] };

async function readRows(page) {
  return page.$$eval('#fForm .varrow', (rows) => rows.map((row) => {
    const ctl = row.querySelector('input, select');
    const helps = [...row.querySelectorAll('.help')].map((h) => h.textContent);
    return {
      key: row.getAttribute('data-key'),
      label: row.querySelector('label').textContent,
      id: ctl.id,
      tag: ctl.tagName.toLowerCase(),
      type: ctl.tagName === 'INPUT' ? ctl.type : null,
      value: ctl.value,
      placeholder: ctl.getAttribute('placeholder'),
      options: ctl.tagName === 'SELECT' ? [...ctl.options].map((o) => [o.value, o.textContent]) : null,
      helps,
      shown: getComputedStyle(row).display !== 'none',
    };
  }));
}

function shownKeys(rows) {
  return rows.filter((r) => r.shown).map((r) => r.key);
}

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

describe('feature form', () => {
  let wizard;
  let page;
  before(async () => {
    wizard = await startWizard();
    page = await openWizard(browser, wizard);
    platform.setCatalog({
      context: { organizationId: 'Contoso-Org-123456789', tenantId: 't' },
      features: [FORM_FEATURE, BARE_FEATURE],
    });
    await connect(page, platform);
  });
  after(async () => {
    await page?.context().close();
    await wizard?.stop();
  });

  test('the header shows icon, name, description, chips, docs link and prerequisites', async () => {
    await openCard(page, 'Form <feature>');
    assert.equal(await page.textContent('#fIcon'), '🧪');
    assert.equal(await page.textContent('#fName'), 'Form <feature>');
    assert.equal(await page.textContent('#fDesc'), 'Every kind of control.');
    assert.deepEqual(await texts(page, '#fMeta .chip'), ['~7 min', 'az device-code login', 'exo device-code login']);
    assert.equal(await isVisible(page, '#fDoc'), true);
    assert.equal(await page.textContent('#fDoc'), 'Help & docs →');
    assert.match(await page.getAttribute('#fDoc', 'href'), /^https:\/\/[^/]+\/Docs\/Help\/features\/form\?x=1&y=<2>$/);
    assert.equal(await page.getAttribute('#fDoc', 'target'), '_blank');
    assert.equal(await page.textContent('#fPrereq .prereq b'), 'Before you start:');
    assert.deepEqual(await texts(page, '#fPrereq li'), ['Be an <admin>', 'Have coffee & time']);
    assert.equal(await isVisible(page, '#runArea'), false);
    assert.equal(await page.isEnabled('#runBtn'), true);
    await screenshot(page, '05-form');
  });

  test('each variable gets its control, resolved default, help lines and visibility', async () => {
    const rows = await readRows(page);
    assert.equal(rows.length, VARIABLES.length);
    VARIABLES.forEach((want, i) => {
      const got = rows[i];
      const label = `variable ${want.v.key}`;
      assert.equal(got.key, want.v.key, label);
      assert.equal(got.id, `var_${want.v.key}`, label);
      assert.equal(got.label, want.label ?? want.v.label, label);
      assert.equal(got.tag, want.tag, label);
      if (want.type) assert.equal(got.type, want.type, label);
      if (want.value instanceof RegExp) assert.match(got.value, want.value, label);
      else assert.equal(got.value, want.value, label);
      if (want.options) assert.deepEqual(got.options, want.options, label);
      if ('placeholder' in want) assert.equal(got.placeholder, want.placeholder, label);
      const helps = [...(want.help ? [want.help] : []), ...(want.note ? [SECRET_NOTE] : [])];
      assert.deepEqual(got.helps, helps, label);
      assert.equal(got.shown, want.shown ?? true, label);
    });
    assert.match((await page.inputValue('#var_sub2')).split('|')[0], GUID);
  });

  test('changing a select re-applies the rule; other controls do not', async () => {
    await page.selectOption('#var_sel', 'a');
    let rows = await readRows(page);
    assert.deepEqual(shownKeys(rows).filter((k) => k.startsWith('dep_')), ['dep_a', 'dep_bool', 'dep_missing']);

    // A Yes/No control changes nothing by itself ...
    await page.selectOption('#var_bool_yes', 'false');
    await page.fill('#var_text', 'typed');
    rows = await readRows(page);
    assert.deepEqual(shownKeys(rows).filter((k) => k.startsWith('dep_')), ['dep_a', 'dep_bool', 'dep_missing']);

    // ... until any select-type control changes.
    await page.selectOption('#var_sel_nomatch', 'y');
    rows = await readRows(page);
    assert.deepEqual(shownKeys(rows).filter((k) => k.startsWith('dep_')), ['dep_a', 'dep_missing']);
  });

  test('reopening the feature shows its defaults again', async () => {
    await page.click('#backBtn');
    await openCard(page, 'Form <feature>');
    const rows = await readRows(page);
    assert.equal(rows.find((r) => r.key === 'sel').value, 'b');
    assert.equal(rows.find((r) => r.key === 'text').value, 'plain <b>text</b>');
    assert.deepEqual(shownKeys(rows).filter((k) => k.startsWith('dep_')), ['dep_b', 'dep_bool', 'dep_missing']);
  });

  test('a feature without variables, docs or prerequisites shows just the run button', async () => {
    await page.click('#backBtn');
    await openCard(page, 'Bare');
    assert.equal(await page.textContent('#fForm'), 'No variables — just click Run.');
    assert.equal(await page.locator('#fForm .help').count(), 1);
    assert.equal(await isVisible(page, '#fDoc'), false);
    assert.equal(await page.locator('#fPrereq *').count(), 0);
    assert.equal(await page.textContent('#fIcon'), '\u2699\uFE0F');
    assert.deepEqual(await texts(page, '#fMeta .chip'), ['~10 min']);
    await page.click('#backBtn');
  });
});

describe('org slug', () => {
  const cases = [
    { context: { organizationId: 'Contoso-Org-123456789' }, slug: 'contosoorg12' },
    { context: { organizationId: 'AB-12' }, slug: 'ab12' },
    { context: { organizationId: 'Ünï-côde_Org' }, slug: 'ncdeorg' },
    { context: { organizationId: '--- ---' }, slug: '' },
    { context: { organizationId: '' }, slug: 'org' },
    { context: { tenantId: 'only-tenant' }, slug: 'org' },
    { context: null, slug: 'org' },
  ];

  test('the slug is cut, cleaned and lower-cased, with "org" for an unset id', async () => {
    const wizard = await startWizard();
    const page = await openWizard(browser, wizard);
    try {
      const feature = {
        id: 's', name: 'Slug',
        variables: [{ key: 'name', label: 'Name', default: 'x-{{auto:<orgslug>}}-y' }],
      };
      for (const c of cases) {
        platform.setCatalog({ context: c.context, features: [feature] });
        await reconnect(page, platform);
        await openCard(page, 'Slug');
        assert.equal(await page.inputValue('#var_name'), `x-${c.slug}-y`, JSON.stringify(c.context));
      }
    } finally {
      await page.context().close();
      await wizard.stop();
    }
  });
});

describe('starting a run', () => {
  let wizard;
  let page;
  let runBodies;
  const REQ_FEATURE = {
    id: 'req', name: 'Required checks',
    variables: [
      { key: 'z_first', label: 'First (required)', required: true },
      { key: '10', label: 'Number-like key', default: 'ten' },
      { key: 'auto', label: 'Auto default', required: true, default: '{{auto:create}}' },
      { key: 'auto_nocolon', label: 'Odd auto default', required: true, default: 'x{{autoX}}' },
      { key: 'mode', label: 'Mode', type: 'select', default: 'simple',
        options: [{ value: 'simple', label: 'Simple' }, { value: 'advanced', label: 'Advanced' }] },
      { key: 'adv', label: 'Advanced setting', required: true, dependsOn: { key: 'mode', value: 'advanced' } },
      { key: '2', label: 'Another number-like key', default: ' two ' },
      { key: 'a_last', label: 'Last (required)', required: true, default: 'z' },
    ],
  };

  before(async () => {
    wizard = await startWizard();
    page = await openWizard(browser, wizard);
    runBodies = recordRunRequests(page);
    platform.setCatalog({ context: { organizationId: 'o' }, features: [REQ_FEATURE, BARE_FEATURE] });
    await connect(page, platform);
  });
  after(async () => {
    await page?.context().close();
    await wizard?.stop();
  });

  // Each case opens the feature afresh, applies its edits and presses "Run setup".
  const cases = [
    { name: 'empty required value', edits: {}, error: 'Please fill: First (required)', focus: 'var_z_first' },
    { name: 'only spaces', edits: { z_first: '   ' }, error: 'Please fill: First (required)', focus: 'var_z_first' },
    { name: 'later required value emptied', edits: { z_first: 'v', a_last: ' ' },
      error: 'Please fill: Last (required)', focus: 'var_a_last' },
    { name: 'required on a shown dependent row', edits: { z_first: 'v', mode: 'advanced' },
      error: 'Please fill: Advanced setting', focus: 'var_adv' },
    { name: 'auto defaults may stay empty; hidden rows are not sent; values are trimmed',
      edits: { z_first: '  v1  ', auto_nocolon: '' },
      sent: '{"featureId":"req","variables":{"z_first":"v1","10":"ten","auto":"","auto_nocolon":"","mode":"simple","2":"two","a_last":"z"}}' },
    { name: 'a shown dependent row is sent',
      edits: { z_first: 'v', mode: 'advanced', adv: 'deep' },
      sent: '{"featureId":"req","variables":{"z_first":"v","10":"ten","auto":"","auto_nocolon":"x{{autoX}}","mode":"advanced","adv":"deep","2":"two","a_last":"z"}}' },
  ];

  for (const c of cases) {
    test(c.name, async () => {
      await page.locator('#screen-features').waitFor();
      await openCard(page, 'Required checks');
      for (const [key, value] of Object.entries(c.edits)) {
        const sel = `#var_${key}`;
        if (await page.locator(sel).evaluate((e) => e.tagName === 'SELECT')) await page.selectOption(sel, value);
        else await page.fill(sel, value);
      }
      const before = runBodies.length;
      await page.click('#runBtn');
      if (c.error) {
        assert.equal(await page.textContent('#fErr'), c.error);
        assert.equal(await page.evaluate(() => document.activeElement.id), c.focus);
        assert.equal(await page.isEnabled('#runBtn'), true);
        assert.equal(await isVisible(page, '#runArea'), false);
        if (c.name === 'empty required value') await screenshot(page, '06-required');
      } else {
        // The run has no steps: it ends at the first status reply.
        await page.locator('#runDone').waitFor();
        assert.equal(await page.textContent('#fErr'), '');
        assert.equal(runBodies.length, before + 1);
        assert.equal(runBodies[before], c.sent);
      }
      await page.click('#backBtn');
    });
  }

  test('a feature without variables sends an empty variables object', async () => {
    await openCard(page, 'Bare');
    const before = runBodies.length;
    await page.click('#runBtn');
    await page.locator('#runDone').waitFor();
    assert.equal(runBodies[before], '{"featureId":"bare","variables":{}}');
    assert.equal(await page.textContent('#runDone .headline'), '✓ Bare configured');
    await page.click('#backBtn');
  });

  test('a refused start shows its message and gives the button back', async () => {
    // The service's own refusal: the feature left the catalog after the page opened it.
    await openCard(page, 'Bare');
    platform.setCatalog({ context: { organizationId: 'o' }, features: [REQ_FEATURE] });
    // A request from outside the page carries the token in the header, as
    // the page's own requests do.
    const token = new URL(wizard.url).searchParams.get('token');
    const reconnected = await page.request.post(`${wizard.origin}/local/connect`,
      { data: { apiBase: platform.base, apiKey: VALID_KEY }, headers: { 'X-Velmo-Token': token } });
    assert.equal(reconnected.status(), 200);
    await page.click('#runBtn');
    await page.waitForFunction(() => document.getElementById('fErr').textContent !== '');
    assert.equal(await page.textContent('#fErr'), 'unknown feature');
    assert.equal(await page.isEnabled('#runBtn'), true);
    assert.equal(await isVisible(page, '#runArea'), true, 'the progress area stays shown');
    assert.equal(await isVisible(page, '#runDone'), false);

    // An error reply without a message, and a request that cannot be made.
    const failures = [
      { route: (r) => r.fulfill({ status: 500, contentType: 'application/json', body: '{}' }), text: 'Run failed' },
      { route: (r) => r.fulfill({ status: 200, contentType: 'application/json', body: 'not json' }), text: /JSON/ },
      { route: (r) => r.abort(), text: /\S/ },
    ];
    for (const f of failures) {
      await page.route('**/local/run', f.route);
      await page.click('#runBtn');
      await page.waitForFunction(() => !document.getElementById('runBtn').disabled &&
        document.getElementById('fErr').textContent !== '');
      const text = await page.textContent('#fErr');
      if (f.text instanceof RegExp) assert.match(text, f.text);
      else assert.equal(text, f.text);
      await page.unroute('**/local/run');
    }
    await page.click('#backBtn');
  });
});
