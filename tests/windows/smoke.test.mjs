// End-to-end smoke test of the Windows program under Wine: velmo-setup.exe
// serves its page with its token, connects to the demo platform (the Linux
// build), runs a feature with an API step, a PowerShell step (through a
// stand-in pwsh.exe first on PATH, since Wine's powershell.exe runs nothing)
// and a manual step, writes the results back, and quits.
//
// Run by `make test-windows`:
//   VELMO_SETUP_EXE=<velmo-setup.exe>  VELMO_PWSH_STANDIN=<pwsh_standin.exe>
//   VELMO_DEMO_PLATFORM=<the Linux velmo-demo-platform>
//   WINEPREFIX=<a private Wine prefix>
//   node --test tests/windows/smoke.test.mjs
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import { copyFile, mkdtemp, mkdir, readdir, readFile, rm, writeFile } from 'node:fs/promises';
import { once } from 'node:events';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const HERE = path.dirname(fileURLToPath(import.meta.url));
const EXE = process.env.VELMO_SETUP_EXE;
const PWSH = process.env.VELMO_PWSH_STANDIN;
const DEMO = process.env.VELMO_DEMO_PLATFORM;
const KEY = 'velmo_org_smoke_key';

// A Unix path as Wine's Z: drive shows it.
const winPath = (p) => 'Z:' + p.replaceAll('/', '\\');

// A child whose output is collected; waitFor resolves with the first match.
function start(command, args, env) {
  const child = spawn(command, args, { env, stdio: ['ignore', 'pipe', 'pipe'] });
  const proc = { child, out: '', err: '', exited: once(child, 'exit').then(([code]) => code) };
  child.stdout.on('data', (d) => { proc.out += d; });
  child.stderr.on('data', (d) => { proc.err += d; });
  proc.waitFor = (pattern, ms, what) => new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`${what}: nothing within ${ms} ms; out: ${proc.out} err: ${proc.err}`)), ms);
    const check = () => {
      const m = pattern.exec(proc.out);
      if (m) { clearTimeout(timer); child.stdout.off('data', check); resolve(m); }
    };
    child.stdout.on('data', check);
    check();
  });
  return proc;
}

async function json(res) {
  const text = await res.text();
  try { return JSON.parse(text); } catch { throw new Error(`not JSON (${res.status}): ${text}`); }
}

test('velmo-setup.exe runs a feature against the demo platform and quits', { timeout: 180000 }, async (t) => {
  assert.ok(EXE && PWSH && DEMO && process.env.WINEPREFIX,
    'set VELMO_SETUP_EXE, VELMO_PWSH_STANDIN, VELMO_DEMO_PLATFORM and WINEPREFIX');
  const work = await mkdtemp(path.join(path.dirname(EXE), 'smoke-'));
  const tmp = path.join(work, 'tmp');
  const bin = path.join(work, 'bin');
  await mkdir(tmp);
  await mkdir(bin);
  await copyFile(PWSH, path.join(bin, 'pwsh.exe'));

  const env = { ...process.env, WINEDEBUG: '-all' };
  for (const k of ['http_proxy', 'https_proxy', 'HTTPS_PROXY', 'all_proxy', 'ALL_PROXY', 'no_proxy', 'NO_PROXY']) delete env[k];

  const demo = start(DEMO, ['--key', KEY, '--catalog', path.join(HERE, 'smoke', 'catalog.json')], env);
  t.after(() => demo.child.kill());
  const [, apiBase] = await demo.waitFor(/API base URL: (http:\/\/127\.0\.0\.1:\d+\/api)\n/, 10000, 'demo platform banner');

  // Wine takes TMP and TEMP from its registry, not from the Unix
  // environment; a batch file sets them for the program.
  const batch = path.join(work, 'run.bat');
  await writeFile(batch, [
    '@echo off',
    `set TMP=${winPath(tmp)}`,
    `set TEMP=${winPath(tmp)}`,
    'set VELMO_SETUP_NO_BROWSER=1',
    `"${winPath(path.resolve(EXE))}"`,
    'exit /b %ERRORLEVEL%',
    '',
  ].join('\r\n'));
  const wizard = start('wine', ['cmd', '/c', winPath(batch)], { ...env, WINEPATH: winPath(bin) });
  t.after(() => {
    wizard.child.kill();
    spawnSync('wineserver', ['-k'], { env });
  });
  const [, openUrl, port, token] = await wizard.waitFor(
    /Open: (http:\/\/127\.0\.0\.1:(\d+)\/\?token=([0-9a-f]{64}))\n/, 60000, 'wizard banner');
  const origin = `http://127.0.0.1:${port}`;
  assert.ok(!wizard.out.includes('\r'), 'console output without carriage returns');

  // The page, at the console's address and without it, and no cookie; the
  // endpoints refuse a request without the token header, a cookie holding it too.
  for (const address of [openUrl, origin + '/']) {
    const page = await fetch(address, { redirect: 'manual' });
    assert.equal(page.status, 200, address);
    assert.equal(page.headers.get('set-cookie'), null, address);
    assert.match(await page.text(), /^<!DOCTYPE html>/i);
  }
  for (const refusedHeaders of [{}, { Cookie: `velmo_token=${token}` }]) {
    const refused = await fetch(origin + '/local/catalog', { headers: refusedHeaders });
    assert.equal(refused.status, 403);
  }

  const headers = { 'X-Velmo-Token': token, 'Content-Type': 'application/json' };
  const connected = await fetch(origin + '/local/connect', {
    method: 'POST', headers, body: JSON.stringify({ apiBase, apiKey: KEY }),
  });
  const catalog = await json(connected);
  assert.equal(connected.status, 200, JSON.stringify(catalog));
  assert.deepEqual(catalog.catalog.features.map((f) => f.id), ['smoke']);

  const started = await json(await fetch(origin + '/local/run', {
    method: 'POST', headers, body: JSON.stringify({ featureId: 'smoke', variables: { siteName: 'Zürich HQ' } }),
  }));
  assert.ok(started.runId, JSON.stringify(started));
  let run;
  for (let i = 0; i < 120; i++) {
    run = await json(await fetch(`${origin}/local/run/status?id=${started.runId}`, { headers }));
    if (run.done) break;
    await new Promise((r) => setTimeout(r, 500));
  }
  assert.equal(run.status, 'success', JSON.stringify(run, null, 2));
  const [register, configure, check] = run.steps;
  assert.equal(register.status, 'success');
  assert.equal(check.status, 'success');
  assert.match(check.output, /Open the portal and look\./);
  assert.equal(configure.status, 'success');
  const id = run.results.id;
  assert.match(id, /^collectors-\d+$/);
  const lines = configure.output.split('\n');
  assert.equal(lines[0], '[script SHA256 verified]');
  assert.equal(lines[1], 'program=pwsh');
  assert.deepEqual(lines.slice(2, 7),
    ['arg=[-NoProfile]', 'arg=[-NonInteractive]', 'arg=[-ExecutionPolicy]', 'arg=[Bypass]', 'arg=[-File]']);
  assert.match(lines[7], /^arg=\[.*\\configure-wrapper\.ps1\]$/);
  // Standard input is the null device: read to its end at once.
  assert.equal(lines[8], 'stdin=0 bytes');
  // The wrapper starts with the UTF-8 byte-order mark and removes its own
  // file, then sets the output encoding.
  assert.ok(lines[9].startsWith('\ufeffRemove-Item -LiteralPath $PSCommandPath'), JSON.stringify(lines[9]));
  assert.ok(lines[10].startsWith('[Console]::OutputEncoding'), JSON.stringify(lines[10]));
  assert.ok(configure.output.includes(`configuring ${id} for Zürich HQ\n`), configure.output);
  assert.equal(run.results.siteId, `site-${id}`);

  // The demo platform saw the API call, the step reports and the write-back.
  await demo.waitFor(/write-back +smoke saved 2 results/, 10000, 'write-back');
  assert.match(demo.out, /api +POST \/api\/demo\/collectors \{.*"tenant":"smoke-tenant-1"/);
  // Reports go by their own transport and may come after the write-back.
  await demo.waitFor(/smoke \/ configure: success/, 10000, 'step report');

  const quit = await fetch(origin + '/local/quit', { method: 'POST', headers });
  assert.equal(quit.status, 200);
  assert.equal(await wizard.exited, 0, wizard.err);
  // Nothing but Wine's own notices (a new prefix) on standard error.
  assert.deepEqual(wizard.err.split('\n').filter((l) => l && !l.startsWith('wine: ')), []);
  const left = await readdir(tmp);
  assert.ok(left.some((f) => /^VELMO-Agent_\d{8}_\d{6}\.log$/.test(f)), `log in %TMP%: ${left}`);
  assert.ok(!left.some((f) => f.startsWith('velmo-setup-')), `scratch directory removed: ${left}`);
  const log = await readFile(path.join(tmp, left.find((f) => f.startsWith('VELMO-Agent_'))), 'utf8');
  assert.match(log, new RegExp(`\\[INFO\\] setup wizard listening on ${origin}\\n$`));
  await rm(work, { recursive: true, force: true });
});
