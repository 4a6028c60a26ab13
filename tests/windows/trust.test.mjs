// The Windows program as administrators receive it, read back from the built
// file: signed with a throw-away certificate made here (and verified with
// osslsigncode against that root only), time-stamped by a local RFC 3161
// server, carrying the version information, manifest and icon the build put
// in, and packed with a README and SHA256SUMS whose digests match.
//
// Run by `make test-windows` (no Wine needed):
//   VELMO_WINDOWS_BUILD=<the cross build tree> node --test tests/windows/trust.test.mjs
// Needs osslsigncode and openssl (scripts/install-deps.sh).
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import { chmodSync, copyFileSync, existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, statSync, writeFileSync } from 'node:fs';
import { createHash } from 'node:crypto';
import http from 'node:http';
import { once } from 'node:events';
import os from 'node:os';
import path from 'node:path';
import zlib from 'node:zlib';
import { fileURLToPath } from 'node:url';
import {
  RT_GROUP_ICON, RT_ICON, RT_MANIFEST, RT_VERSION,
  findResource, hasSignature, parseGroupIcon, parseVersionInfo, readHeaders, readResources,
} from './pe_resources.mjs';

const ROOT = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
const BUILD = process.env.VELMO_WINDOWS_BUILD;
const script = (name) => path.join(ROOT, 'scripts', name);
const sha256 = (bytes) => createHash('sha256').update(bytes).digest('hex');

function run(command, args, env = {}) {
  const r = spawnSync(command, args, { encoding: 'utf8', env: { ...process.env, ...env } });
  if (r.error) throw r.error;
  return r;
}

function mustRun(command, args, env = {}) {
  const r = run(command, args, env);
  assert.equal(r.status, 0, `${command} ${args.join(' ')} failed:\n${r.stdout}${r.stderr}`);
  return r;
}

// The same, without blocking this process (for children that talk to a
// server running here).
function runAsync(command, args, env = {}) {
  const child = spawn(command, args, { env: { ...process.env, ...env }, stdio: ['ignore', 'pipe', 'pipe'] });
  let out = '';
  child.stdout.on('data', (d) => { out += d; });
  child.stderr.on('data', (d) => { out += d; });
  return once(child, 'exit').then(([status]) => ({ status, out }));
}

function cacheValue(name) {
  const text = readFileSync(path.join(BUILD, 'CMakeCache.txt'), 'utf8');
  const m = new RegExp(`^${name}:[A-Z]+=(.*)$`, 'm').exec(text);
  assert.ok(m, `${name} is not in the build's CMakeCache.txt`);
  return m[1];
}

const verify = (file, rootPem, extra = []) =>
  run('osslsigncode', ['verify', '-CAfile', rootPem, ...extra, '-in', file]);

let work;
let ca;
let other;
let signed;
let password;

before(() => {
  assert.ok(BUILD, 'set VELMO_WINDOWS_BUILD to the Windows build tree');
  work = mkdtempSync(path.join(os.tmpdir(), 'velmo-trust-'));
  ca = path.join(work, 'ca');
  other = path.join(work, 'other');
  mustRun('bash', [script('make-test-certificate.sh'), '--tsa', ca]);
  mustRun('bash', [script('make-test-certificate.sh'), other, 'Someone else']);
  password = readFileSync(path.join(ca, 'password'), 'utf8');
  signed = path.join(work, 'velmo-setup.exe');
  copyFileSync(path.join(BUILD, 'velmo-setup.exe'), signed);
  chmodSync(signed, 0o755);
  mustRun('bash', [script('sign-windows.sh'), path.join(ca, 'signer.p12'), signed], { VELMO_SIGN_PASSWORD: password });
});

after(() => {
  if (work) rmSync(work, { recursive: true, force: true });
});

test('the signed program verifies against the throw-away root, and not against another or after a change', () => {
  assert.ok(hasSignature(readFileSync(signed)), 'no signature in the security directory');
  assert.equal(statSync(signed).mode & 0o777, 0o755, 'signing changed the file\'s mode');
  const ok = verify(signed, path.join(ca, 'root.pem'));
  assert.equal(ok.status, 0, ok.stdout + ok.stderr);
  assert.match(ok.stdout, /Signature verification: ok/);

  const tampered = path.join(work, 'tampered.exe');
  const bytes = Buffer.from(readFileSync(signed));
  const text = readHeaders(bytes).sections.find((s) => s.name === '.text');
  bytes[text.rawOffset + Math.floor(text.rawSize / 2)] ^= 0x01;
  writeFileSync(tampered, bytes);

  const refusals = [
    { what: 'signed by a root the check does not trust', file: signed, root: path.join(other, 'root.pem') },
    { what: 'one byte of code changed after signing', file: tampered, root: path.join(ca, 'root.pem') },
  ];
  for (const { what, file, root } of refusals) {
    const r = verify(file, root);
    assert.notEqual(r.status, 0, `${what}: verified all the same\n${r.stdout}`);
  }
});

test('the first time-stamping server that answers counter-signs the signature', async () => {
  // A local RFC 3161 server: openssl answers each query with the test TSA.
  const tsa = (name) => path.join(ca, name);
  let queries = 0;
  const server = http.createServer((req, res) => {
    const parts = [];
    req.on('data', (c) => parts.push(c));
    req.on('end', () => {
      queries++;
      const query = path.join(work, `query-${queries}.tsq`);
      const reply = path.join(work, `reply-${queries}.tsr`);
      writeFileSync(query, Buffer.concat(parts));
      const r = run('openssl', ['ts', '-reply', '-config', tsa('tsa.cnf'), '-queryfile', query,
        '-inkey', tsa('tsa.key'), '-signer', tsa('tsa.pem'), '-out', reply]);
      if (r.status !== 0) {
        res.writeHead(500).end(r.stderr);
        return;
      }
      res.writeHead(200, { 'Content-Type': 'application/timestamp-reply' }).end(readFileSync(reply));
    });
  });
  server.listen(0, '127.0.0.1');
  await once(server, 'listening');
  try {
    const stamped = path.join(work, 'stamped.exe');
    copyFileSync(path.join(BUILD, 'velmo-setup.exe'), stamped);
    // The first server named refuses connections; the second answers.
    const closed = http.createServer();
    closed.listen(0, '127.0.0.1');
    await once(closed, 'listening');
    const deadUrl = `http://127.0.0.1:${closed.address().port}/`;
    closed.close();
    await once(closed, 'close');
    const url = `http://127.0.0.1:${server.address().port}/`;
    const s = await runAsync('bash', [script('sign-windows.sh'), '--timestamp', deadUrl, '--timestamp', url,
      path.join(ca, 'signer.p12'), stamped], { VELMO_SIGN_PASSWORD: password });
    assert.equal(s.status, 0, s.out);
    assert.equal(queries, 1, 'the time-stamping server was not asked');

    const r = verify(stamped, path.join(ca, 'root.pem'), ['-TSA-CAfile', path.join(ca, 'root.pem')]);
    assert.equal(r.status, 0, r.stdout + r.stderr);
    assert.match(r.stdout, /Timestamp Server Signature verification: ok/);
    // The signature made without a server carries no time stamp.
    assert.doesNotMatch(verify(signed, path.join(ca, 'root.pem')).stdout, /Timestamp Server Signature/);
  } finally {
    server.close();
  }
});

test('the signing script refuses without the right password and leaves the program as it was', () => {
  const p12 = path.join(ca, 'signer.p12');
  const cases = [
    { what: 'password not set', env: { VELMO_SIGN_PASSWORD: undefined }, args: [p12], says: /VELMO_SIGN_PASSWORD is not set/ },
    { what: 'wrong password', env: { VELMO_SIGN_PASSWORD: 'not-the-password' }, args: [p12], says: /signing .* failed/ },
    { what: 'no PKCS#12 file', env: { VELMO_SIGN_PASSWORD: password }, args: [path.join(work, 'missing.p12')], says: /no PKCS#12 file/ },
  ];
  for (const { what, env, args, says } of cases) {
    const file = path.join(work, 'unsigned.exe');
    copyFileSync(path.join(BUILD, 'velmo-setup.exe'), file);
    const before = readFileSync(file);
    const fullEnv = { ...process.env, ...env };
    if (env.VELMO_SIGN_PASSWORD === undefined) delete fullEnv.VELMO_SIGN_PASSWORD;
    const r = spawnSync('bash', [script('sign-windows.sh'), ...args, file], { encoding: 'utf8', env: fullEnv });
    assert.notEqual(r.status, 0, `${what}: signed all the same`);
    assert.match(r.stderr, says, what);
    assert.ok(readFileSync(file).equals(before), `${what}: the program changed`);
    assert.ok(!existsSync(`${file}.signing`), `${what}: a partly signed file was left behind`);
  }
});

test('the signing script hands osslsigncode the password in a private file, never as an argument', () => {
  // A stand-in osslsigncode first on PATH records what it was given.
  const bin = path.join(work, 'standin-bin');
  mkdirSync(bin, { recursive: true });
  const record = path.join(work, 'standin-record');
  writeFileSync(path.join(bin, 'osslsigncode'), `#!/usr/bin/env bash
printf '%s\\n' "$@" >"${record}.args"
while [ $# -gt 0 ]; do
  case "$1" in
    -readpass) cat "$2" >"${record}.password"; stat -c %a "$2" >"${record}.mode"; echo "$2" >"${record}.path" ;;
    -in) in=$2 ;;
    -out) out=$2 ;;
  esac
  shift
done
cp "$in" "$out"
`);
  chmodSync(path.join(bin, 'osslsigncode'), 0o755);
  const file = path.join(work, 'standin.exe');
  writeFileSync(file, 'program');
  const secret = 'pass word with $pecial "chars"';
  mustRun('bash', [script('sign-windows.sh'), '--timestamp', 'http://ts.one/', '--timestamp', 'http://ts.two/',
    path.join(ca, 'signer.p12'), file], { VELMO_SIGN_PASSWORD: secret, PATH: `${bin}:${process.env.PATH}` });

  const args = readFileSync(`${record}.args`, 'utf8').split('\n');
  assert.ok(!args.some((a) => a.includes('pass word')), `the password is among the arguments: ${args}`);
  assert.equal(readFileSync(`${record}.password`, 'utf8'), secret);
  assert.equal(readFileSync(`${record}.mode`, 'utf8').trim(), '600');
  assert.ok(!existsSync(readFileSync(`${record}.path`, 'utf8').trim()), 'the password file outlived the signing');
  const joined = args.join(' ');
  for (const expected of ['-h sha256', '-ts http://ts.one/ -ts http://ts.two/', '-n VELMO Setup Wizard']) {
    assert.ok(joined.includes(expected), `"${expected}" missing from: ${joined}`);
  }
});

test('the version information names the product and company, with the project version', () => {
  const version = cacheValue('CMAKE_PROJECT_VERSION');
  const company = cacheValue('VELMO_COMPANY_NAME');
  const resource = findResource(readResources(readFileSync(signed)), RT_VERSION, 1);
  assert.ok(resource, 'no version resource');
  const info = parseVersionInfo(resource.data);
  const numbers = [...version.split('.').map(Number), 0, 0, 0].slice(0, 4);
  assert.deepEqual(info.fileVersion, numbers, 'file version');
  assert.deepEqual(info.productVersion, numbers, 'product version');
  assert.equal(info.fileType, 1, 'file type is not an application');
  assert.equal(info.fileOS, 0x40004, 'file OS is not 32/64-bit Windows NT');
  assert.deepEqual(Object.keys(info.strings), ['040904B0']);
  const strings = info.strings['040904B0'];
  const expected = {
    CompanyName: company,
    FileVersion: version,
    ProductVersion: version,
    ProductName: 'VELMO Setup Wizard',
    OriginalFilename: 'velmo-setup.exe',
    InternalName: 'velmo-setup',
  };
  for (const [key, value] of Object.entries(expected)) assert.equal(strings[key], value, key);
  assert.match(strings.FileDescription, /^VELMO Setup Wizard: /);
});

test('the manifest asks for no elevation, UTF-8, long paths, and names Windows 10 and 11', () => {
  const manifests = readResources(readFileSync(signed)).filter((r) => r.type === RT_MANIFEST);
  assert.deepEqual(manifests.map((m) => m.name), [1], 'one manifest, with the ID Windows reads for a program');
  const xml = manifests[0].data.toString('utf8');
  const wanted = [
    ['runs as the invoker', /<requestedExecutionLevel level="asInvoker" uiAccess="false"\/>/],
    ['UTF-8 code page', /<activeCodePage xmlns="http:\/\/schemas\.microsoft\.com\/SMI\/2019\/WindowsSettings">UTF-8<\/activeCodePage>/],
    ['long paths', /<longPathAware xmlns="http:\/\/schemas\.microsoft\.com\/SMI\/2016\/WindowsSettings">true<\/longPathAware>/],
    ['Windows 10 and 11', /<supportedOS Id="\{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a\}"\/>/],
    ['version', new RegExp(`<assemblyIdentity [^>]*version="${cacheValue('CMAKE_PROJECT_VERSION').replaceAll('.', '\\.')}(\\.0)*"`)],
  ];
  for (const [what, pattern] of wanted) assert.match(xml, pattern, what);
  assert.match(xml, /^<\?xml version="1\.0" encoding="UTF-8" standalone="yes"\?>\s*<assembly [^>]*>[\s\S]*<\/assembly>\s*$/);
});

test('the icon is the committed one, 16 to 256 pixels', () => {
  const resources = readResources(readFileSync(signed));
  const group = findResource(resources, RT_GROUP_ICON);
  assert.ok(group, 'no icon group');
  const entries = parseGroupIcon(group.data);
  assert.deepEqual(entries.map((e) => e.width).sort((a, b) => a - b), [16, 24, 32, 48, 256]);

  // The images of resources/windows/velmo-setup.ico, by size.
  const ico = readFileSync(path.join(ROOT, 'resources/windows/velmo-setup.ico'));
  const committed = new Map();
  for (let i = 0; i < ico.readUInt16LE(4); i++) {
    const at = 6 + 16 * i;
    committed.set(ico[at] || 256, ico.subarray(ico.readUInt32LE(at + 12), ico.readUInt32LE(at + 12) + ico.readUInt32LE(at + 8)));
  }
  for (const entry of entries) {
    const image = findResource(resources, RT_ICON, entry.id);
    assert.ok(image, `icon ${entry.width}: no image ${entry.id}`);
    assert.equal(image.data.length, entry.bytes, `icon ${entry.width}: size`);
    assert.ok(image.data.equals(committed.get(entry.width)), `icon ${entry.width}: not the committed image`);
  }
});

test('the reader finds no resources where the file has none, and refuses what is not a program', () => {
  const bytes = Buffer.from(readFileSync(signed));
  // Clear the resource directory's entry in the optional header.
  const pe = bytes.readUInt32LE(0x3c);
  const wide = bytes.readUInt16LE(pe + 24) === 0x20b;
  const entry = pe + 24 + (wide ? 112 : 96) + 8 * 2;
  bytes.writeUInt32LE(0, entry);
  bytes.writeUInt32LE(0, entry + 4);
  assert.deepEqual(readResources(bytes), []);
  assert.throws(() => readResources(Buffer.from('#!/bin/sh\necho not a program\n'.padEnd(128))), /no MZ header/);
});

// The entries of a zip file, inflated: {name: bytes}.
function readZip(zip) {
  let end = zip.length - 22;
  while (end >= 0 && zip.readUInt32LE(end) !== 0x06054b50) end--;
  assert.ok(end >= 0, 'no end of central directory');
  const count = zip.readUInt16LE(end + 10);
  let at = zip.readUInt32LE(end + 16);
  const entries = {};
  for (let i = 0; i < count; i++) {
    assert.equal(zip.readUInt32LE(at), 0x02014b50, 'central directory entry');
    const method = zip.readUInt16LE(at + 10);
    const compressed = zip.readUInt32LE(at + 20);
    const nameLength = zip.readUInt16LE(at + 28);
    const skip = nameLength + zip.readUInt16LE(at + 30) + zip.readUInt16LE(at + 32);
    const name = zip.toString('utf8', at + 46, at + 46 + nameLength);
    const local = zip.readUInt32LE(at + 42);
    assert.equal(zip.readUInt32LE(local), 0x04034b50, `${name}: local header`);
    const start = local + 30 + zip.readUInt16LE(local + 26) + zip.readUInt16LE(local + 28);
    const raw = zip.subarray(start, start + compressed);
    assert.ok(method === 0 || method === 8, `${name}: compression method ${method}`);
    entries[name] = method === 8 ? zlib.inflateRawSync(raw) : raw;
    at += 46 + skip;
  }
  return entries;
}

test('the package holds the signed program, the README and SHA256SUMS with matching digests', () => {
  const out = path.join(work, 'package');
  const r = mustRun('bash', [script('package-windows.sh'), '--exe', signed, '--out', out, BUILD]);
  const version = cacheValue('CMAKE_PROJECT_VERSION');
  const zipPath = path.join(out, `velmo-setup-${version}-windows-x64.zip`);
  const zip = readFileSync(zipPath);
  assert.match(r.stdout, new RegExp(`SHA-256 ${sha256(zip)}`), 'the printed digest of the zip');
  assert.doesNotMatch(r.stderr, /not signed/, 'a signed program was called unsigned');

  const entries = readZip(zip);
  assert.deepEqual(Object.keys(entries).sort(), ['README.txt', 'SHA256SUMS', 'velmo-setup.exe']);
  assert.ok(entries['velmo-setup.exe'].equals(readFileSync(signed)), 'the program in the zip is not the signed one');

  const sums = entries.SHA256SUMS.toString('utf8').trimEnd().split('\n').map((line) => {
    const m = /^([0-9a-f]{64}) {2}(\S+)$/.exec(line);
    assert.ok(m, `SHA256SUMS line: ${line}`);
    return [m[2], m[1]];
  });
  assert.deepEqual(sums.map(([name]) => name).sort(), ['README.txt', 'velmo-setup.exe']);
  for (const [name, digest] of sums) assert.equal(digest, sha256(entries[name]), `digest of ${name}`);

  const readme = entries['README.txt'].toString('utf8');
  assert.match(readme, new RegExp(`^VELMO Setup Wizard ${version.replaceAll('.', '\\.')} for Windows`));
  assert.doesNotMatch(readme, /@[A-Z_]+@/, 'a placeholder was left in the README');
  for (const topic of ['Get-FileHash', 'Get-AuthenticodeSignature', 'SmartScreen']) assert.ok(readme.includes(topic), topic);
});

test('packing a program without a signature warns', () => {
  // The build's program, less the signature a developer's build may have given it.
  const built = path.join(BUILD, 'velmo-setup.exe');
  const unsigned = path.join(work, 'unsigned-for-package.exe');
  if (hasSignature(readFileSync(built))) mustRun('osslsigncode', ['remove-signature', '-in', built, '-out', unsigned]);
  else copyFileSync(built, unsigned);
  assert.ok(!hasSignature(readFileSync(unsigned)));
  const r = mustRun('bash', [script('package-windows.sh'), '--exe', unsigned, '--out', path.join(work, 'package-unsigned'), BUILD]);
  assert.match(r.stderr, /warning: .* is not signed/);
});
