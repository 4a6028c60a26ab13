// Reads the resources of a Windows program (a PE file) straight from its
// bytes: the resource tree, the version information, icon groups and the
// application manifest. Used by trust.test.mjs to check what the build put
// into velmo-setup.exe; from a shell it prints what it finds:
//   node tests/windows/pe_resources.mjs velmo-setup.exe
import { readFileSync } from 'node:fs';
import { fileURLToPath } from 'node:url';

export const RT_ICON = 3;
export const RT_GROUP_ICON = 14;
export const RT_VERSION = 16;
export const RT_MANIFEST = 24;

const RESOURCE_DIRECTORY = 2;
const SECURITY_DIRECTORY = 4;

function check(condition, message) {
  if (!condition) throw new Error(`not a readable PE file: ${message}`);
}

// The headers a reader needs: the data directories and the section table.
export function readHeaders(buf) {
  check(buf.length >= 64 && buf.toString('latin1', 0, 2) === 'MZ', 'no MZ header');
  const pe = buf.readUInt32LE(0x3c);
  check(pe + 24 <= buf.length && buf.toString('latin1', pe, pe + 4) === 'PE\0\0', 'no PE signature');
  const sectionCount = buf.readUInt16LE(pe + 6);
  const optionalSize = buf.readUInt16LE(pe + 20);
  const optional = pe + 24;
  const magic = buf.readUInt16LE(optional);
  check(magic === 0x10b || magic === 0x20b, `unknown optional header 0x${magic.toString(16)}`);
  const wide = magic === 0x20b;
  const directoryCount = buf.readUInt32LE(optional + (wide ? 108 : 92));
  const directories = [];
  for (let i = 0; i < directoryCount; i++) {
    const at = optional + (wide ? 112 : 96) + 8 * i;
    directories.push({ address: buf.readUInt32LE(at), size: buf.readUInt32LE(at + 4) });
  }
  const sections = [];
  for (let i = 0; i < sectionCount; i++) {
    const at = optional + optionalSize + 40 * i;
    check(at + 40 <= buf.length, 'section table past the end');
    sections.push({
      name: buf.toString('latin1', at, at + 8).replace(/\0+$/, ''),
      virtualSize: buf.readUInt32LE(at + 8),
      virtualAddress: buf.readUInt32LE(at + 12),
      rawSize: buf.readUInt32LE(at + 16),
      rawOffset: buf.readUInt32LE(at + 20),
    });
  }
  return { wide, directories, sections };
}

function fileOffset(headers, rva) {
  for (const s of headers.sections) {
    if (rva >= s.virtualAddress && rva < s.virtualAddress + Math.max(s.virtualSize, s.rawSize)) {
      return s.rawOffset + (rva - s.virtualAddress);
    }
  }
  throw new Error(`not a readable PE file: address 0x${rva.toString(16)} is in no section`);
}

// Whether the file carries an Authenticode signature (the security directory).
export function hasSignature(buf) {
  const dir = readHeaders(buf).directories[SECURITY_DIRECTORY];
  return dir !== undefined && dir.address !== 0 && dir.size !== 0;
}

// Every resource as {type, name, lang, data}; type and name are numbers or
// strings, as the file names them.
export function readResources(buf) {
  const headers = readHeaders(buf);
  const dir = headers.directories[RESOURCE_DIRECTORY];
  if (dir === undefined || dir.address === 0 || dir.size === 0) return [];
  const base = fileOffset(headers, dir.address);
  const out = [];

  const idOf = (raw) => {
    if ((raw & 0x80000000) === 0) return raw;
    const at = base + (raw & 0x7fffffff);
    const length = buf.readUInt16LE(at);
    return buf.toString('utf16le', at + 2, at + 2 + 2 * length);
  };
  const walk = (offset, path, depth) => {
    check(depth <= 2, 'resource tree too deep');
    const at = base + offset;
    const count = buf.readUInt16LE(at + 12) + buf.readUInt16LE(at + 14);
    for (let i = 0; i < count; i++) {
      const entry = at + 16 + 8 * i;
      const id = idOf(buf.readUInt32LE(entry));
      const target = buf.readUInt32LE(entry + 4);
      if (target & 0x80000000) {
        walk(target & 0x7fffffff, [...path, id], depth + 1);
      } else {
        check(path.length === 2, 'resource data at the wrong level');
        const data = base + target;
        const start = fileOffset(headers, buf.readUInt32LE(data));
        const size = buf.readUInt32LE(data + 4);
        check(start + size <= buf.length, 'resource data past the end');
        out.push({ type: path[0], name: path[1], lang: id, data: buf.subarray(start, start + size) });
      }
    }
  };
  walk(0, [], 0);
  return out;
}

export function findResource(resources, type, name) {
  return resources.find((r) => r.type === type && (name === undefined || r.name === name));
}

// One node of a version resource: {key, type, value, children}; value is a
// string for text nodes and bytes otherwise. Offsets are relative to the
// resource's start, where the 32-bit alignment is counted from.
function readVersionNode(data, offset) {
  const length = data.readUInt16LE(offset);
  const valueLength = data.readUInt16LE(offset + 2);
  const type = data.readUInt16LE(offset + 4);
  const end = offset + length;
  if (length < 6 || end > data.length) throw new Error(`version resource: bad node length ${length} at ${offset}`);
  let p = offset + 6;
  let key = '';
  while (p + 1 < end) {
    const c = data.readUInt16LE(p);
    p += 2;
    if (c === 0) break;
    key += String.fromCharCode(c);
  }
  const align = (n) => (n + 3) & ~3;
  p = align(p);
  let value;
  if (type === 1) {
    // Text: valueLength counts UTF-16 units, the terminating zero included.
    let q = p;
    const stop = Math.min(end, p + 2 * valueLength);
    while (q + 1 < stop && data.readUInt16LE(q) !== 0) q += 2;
    value = data.toString('utf16le', p, q);
    p = align(p + 2 * valueLength);
  } else {
    value = data.subarray(p, p + valueLength);
    p = align(p + valueLength);
  }
  const children = [];
  while (p < end) {
    const child = readVersionNode(data, p);
    children.push(child.node);
    p = align(child.end);
  }
  return { node: { key, type, value, children }, end };
}

// The version information: the fixed part's numbers and the strings of
// every language block ({"040904B0": {ProductName: …}}).
export function parseVersionInfo(data) {
  const { node } = readVersionNode(data, 0);
  if (node.key !== 'VS_VERSION_INFO') throw new Error(`version resource: root key ${JSON.stringify(node.key)}`);
  const fixed = node.value;
  if (fixed.length < 52 || fixed.readUInt32LE(0) !== 0xfeef04bd) throw new Error('version resource: no VS_FIXEDFILEINFO');
  const four = (at) => [fixed.readUInt16LE(at + 2), fixed.readUInt16LE(at), fixed.readUInt16LE(at + 6), fixed.readUInt16LE(at + 4)];
  const strings = {};
  for (const child of node.children) {
    if (child.key !== 'StringFileInfo') continue;
    for (const table of child.children) {
      strings[table.key] = Object.fromEntries(table.children.map((s) => [s.key, s.value]));
    }
  }
  return {
    fileVersion: four(8),
    productVersion: four(16),
    fileOS: fixed.readUInt32LE(32),
    fileType: fixed.readUInt32LE(36),
    strings,
  };
}

// The entries of an icon group: size, colour depth, byte count and the
// RT_ICON resource that holds each image.
export function parseGroupIcon(data) {
  if (data.length < 6 || data.readUInt16LE(2) !== 1) throw new Error('icon group: not an icon directory');
  const count = data.readUInt16LE(4);
  if (data.length < 6 + 14 * count) throw new Error('icon group: entries past the end');
  const entries = [];
  for (let i = 0; i < count; i++) {
    const at = 6 + 14 * i;
    entries.push({
      width: data[at] || 256,
      height: data[at + 1] || 256,
      bitCount: data.readUInt16LE(at + 6),
      bytes: data.readUInt32LE(at + 8),
      id: data.readUInt16LE(at + 12),
    });
  }
  return entries;
}

if (process.argv[1] === fileURLToPath(import.meta.url)) {
  const buf = readFileSync(process.argv[2]);
  const resources = readResources(buf);
  const version = findResource(resources, RT_VERSION);
  const manifest = findResource(resources, RT_MANIFEST);
  const icons = findResource(resources, RT_GROUP_ICON);
  console.log(JSON.stringify({
    signed: hasSignature(buf),
    version: version ? parseVersionInfo(version.data) : null,
    icons: icons ? parseGroupIcon(icons.data) : null,
  }, null, 2));
  if (manifest) console.log(manifest.data.toString('utf8'));
}
