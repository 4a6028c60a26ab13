// ---- Shared helpers ---------------------------------------------------------
//
// The page is one classic script assembled from these files in order; every
// file's top-level names are visible to the files after it. Text from the
// catalog, the operator or a script only ever reaches the document as text
// nodes and attribute values, never as markup.

// Build settings, written into the document as JSON when the page is embedded.
const CONFIG = readSettings();

function readSettings() {
  const defaults = { defaultApiBase: '', docsOrigin: '', subscriptionId: '', keyPrefix: '', portalName: '' };
  try {
    const parsed = JSON.parse(document.getElementById('velmo-settings').textContent);
    return { ...defaults, ...parsed };
  } catch (e) {
    return defaults;
  }
}

// ---- The wizard's token -------------------------------------------------------
//
// The console prints the wizard's address with a per-start token
// ("/?token=…"). The page takes it from there, keeps it in this tab's session
// storage (scoped to this origin, port included, and kept over a reload) and
// drops it from the address bar. Every request to the wizard's endpoints
// carries it in a header. (A cookie would reach every server on 127.0.0.1,
// whatever its port.)
const TOKEN_HEADER = 'X-Velmo-Token';
const TOKEN_KEY = 'velmo-token';
const TOKEN = takeToken();

function takeToken() {
  let token = null;
  try {
    token = sessionStorage.getItem(TOKEN_KEY);
  } catch (e) {
    token = null;  // no storage: the token lives as long as this document
  }
  const url = new URL(location.href);
  const given = url.searchParams.get('token');
  if (given === null) return token;
  url.searchParams.delete('token');
  history.replaceState(history.state, '', url.pathname + url.search + url.hash);
  // A header value is visible ASCII.
  if (!/^[!-~]{1,512}$/.test(given)) return token;
  try {
    sessionStorage.setItem(TOKEN_KEY, given);
  } catch (e) {
    // Kept for this document only.
  }
  return given;
}

// The headers of a request to the wizard's endpoints: those given and the token.
function tokenHeaders(headers) {
  const all = new Headers(headers || {});
  if (TOKEN !== null) all.set(TOKEN_HEADER, TOKEN);
  return all;
}

// fetch() for the wizard's own endpoints. The page's requests pass every other
// check of the wizard, so a 403 means that this tab's token is missing or
// from another start: the page then says how to get in.
async function localFetch(path, options) {
  const res = await fetch(path, { ...(options || {}), headers: tokenHeaders(options && options.headers) });
  if (res.status === 403) showTokenScreen();
  return res;
}

const APP_NAME = 'VELMO Setup Wizard';
const GEAR = '\u2699\uFE0F';

// Page state. After a reload the page asks the service for its connection and
// its runs, and comes back to the picker when it is connected.
let CATALOG = null;   // catalog object of the connect reply
let CTX = null;       // that catalog's context
let SEL = null;       // feature open in the feature view
let POLL = null;      // current status poller, or null
const DONE = new Set(); // ids of features whose run succeeded
// The latest run of each feature, as far as the page knows: feature id to
// {id, done, status}.
const RUNS = new Map();

const $ = (id) => document.getElementById(id);
const show = (id) => $(id).classList.remove('hidden');
const hide = (id) => $(id).classList.add('hidden');

// A member counts as unset when absent, null, false, 0 or the empty string.
function isSet(v) {
  return !(v === undefined || v === null || v === false || v === 0 || v === '');
}

function asObject(v) {
  return v !== null && typeof v === 'object' && !Array.isArray(v) ? v : {};
}

function asList(v) {
  return Array.isArray(v) ? v : [];
}

function textOf(v) {
  return v === undefined || v === null ? '' : String(v);
}

// el('div', {className: 'x', title: 't'}, child, 'text', …): an element whose
// properties are set from the object (keys starting with "aria-" or "data-",
// and "role", as attributes) and whose children are nodes or plain text.
function el(tag, props, ...children) {
  const node = document.createElement(tag);
  for (const [key, value] of Object.entries(props || {})) {
    if (value === undefined || value === null) continue;
    if (key.startsWith('aria-') || key.startsWith('data-') || key === 'role') node.setAttribute(key, String(value));
    else node[key] = value;
  }
  for (const child of children) {
    if (child === null || child === undefined || child === false) continue;
    node.append(child instanceof Node ? child : String(child));
  }
  return node;
}

function errorText(reply, fallback) {
  const e = reply !== null && typeof reply === 'object' ? reply.error : undefined;
  return isSet(e) ? String(e) : fallback;
}

// A line of plain words with the exact text under a "Details" disclosure when
// the two differ.
function problemNode(plain, exact, className) {
  const box = el('div', { className: className || 'err' }, el('span', { className: 'err-text' }, plain));
  if (isSet(exact) && exact !== plain) {
    box.append(el('details', { className: 'details' }, el('summary', {}, 'Details'), el('pre', { tabIndex: 0 }, exact)));
  }
  return box;
}

// ---- Screen reader announcements and the window title -----------------------

let ANNOUNCE_TIMER = 0;
// Says the text through the polite live region. Texts given in quick
// succession are joined, so none is lost to the next.
function announce(text) {
  const region = $('announce');
  if (!region) return;
  const pending = region.dataset.pending ? region.dataset.pending + ' ' : '';
  region.dataset.pending = pending + text;
  region.textContent = '';
  clearTimeout(ANNOUNCE_TIMER);
  ANNOUNCE_TIMER = setTimeout(() => {
    region.textContent = region.dataset.pending;
    region.dataset.pending = '';
  }, 50);
}

function setTitle(prefix) {
  document.title = prefix ? prefix + ' — ' + APP_NAME : APP_NAME;
}

// Moves keyboard focus to an element that is not focusable by itself (a
// heading) and brings it into view.
function focusElement(node, scroll) {
  if (!node) return;
  if (!node.hasAttribute('tabindex') && !/^(BUTTON|INPUT|SELECT|TEXTAREA|A)$/.test(node.tagName)) {
    node.setAttribute('tabindex', '-1');
  }
  node.focus({ preventScroll: true });
  if (scroll) node.scrollIntoView({ block: 'start' });
}

// ---- Copy and download --------------------------------------------------------

async function copyText(text) {
  try {
    await navigator.clipboard.writeText(text);
    return true;
  } catch (e) {
    // Without the clipboard interface (or its permission), copy through a
    // selected text area.
    const area = el('textarea', { value: text, readOnly: true, className: 'sr-only' });
    document.body.append(area);
    area.select();
    let ok = false;
    try { ok = document.execCommand('copy'); } catch (e2) { ok = false; }
    area.remove();
    return ok;
  }
}

function downloadText(fileName, text) {
  const url = URL.createObjectURL(new Blob([text], { type: 'text/plain;charset=utf-8' }));
  const link = el('a', { href: url, download: fileName, className: 'hidden' });
  document.body.append(link);
  link.click();
  link.remove();
  setTimeout(() => URL.revokeObjectURL(url), 60000);
}

// A file name made only of letters, digits, ".", "_" and "-".
function fileNamePart(text) {
  const cleaned = textOf(text).replace(/[^A-Za-z0-9._-]+/g, '-').replace(/^[-.]+|-+$/g, '');
  return cleaned.slice(0, 60) || 'step';
}

// "7 s", "2:05 min", "1:02:05 h".
function formatDuration(ms) {
  const total = Math.max(0, Math.floor(ms / 1000));
  const h = Math.floor(total / 3600);
  const m = Math.floor((total % 3600) / 60);
  const s = total % 60;
  const two = (n) => String(n).padStart(2, '0');
  if (h > 0) return h + ':' + two(m) + ':' + two(s) + ' h';
  if (m > 0) return m + ':' + two(s) + ' min';
  return s + ' s';
}

function catalogFeatures() {
  return CATALOG !== null && typeof CATALOG === 'object' ? asList(CATALOG.features) : [];
}

// The chips of a feature: duration, then one per required login.
function chipNodes(f, loginSuffix) {
  const minutes = isSet(f.estMinutes) ? f.estMinutes : 10;
  const chips = [chip('chip', '~' + textOf(minutes) + ' min')];
  for (const login of asList(f.requiredLogins)) {
    if (!isSet(login) || login === 'none') continue;
    chips.push(chip('chip login', textOf(login) + loginSuffix));
  }
  return chips;
}

// A chip is cut with an ellipsis when it does not fit; its title holds it whole.
function chip(className, text) {
  return el('span', { className, title: text }, text);
}
