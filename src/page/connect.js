// ---- Connect screen -----------------------------------------------------------

// The connect request under way: its abort handle, start time and ticker.
let CONNECTING = null;

function setConnectBusy(busy) {
  $('connectBtn').disabled = busy;
  $('cancelConnectBtn').classList.toggle('hidden', !busy);
  $('apiBase').readOnly = busy;
  $('apiKey').readOnly = busy;
}

function showConnecting(started) {
  const msg = $('connectMsg');
  let text = msg.querySelector('.busy-text');
  if (!text) {
    text = el('span', { className: 'busy-text' });
    msg.replaceChildren(el('span', { className: 'busy' }, el('span', { className: 'spinner', 'aria-hidden': 'true' }), text));
  }
  text.textContent = 'Connecting... ' + Math.floor((Date.now() - started) / 1000) + ' s';
}

function hostOf(base) {
  try {
    return new URL(base).host || base;
  } catch (e) {
    return base.length > 80 ? base.slice(0, 80) + '…' : base;
  }
}

// Plain words for a refused connect, from the answer's HTTP status and the
// typed members of its body: "reason" and "platformStatus" for a failure at
// the platform (401 and 502). keyEmpty says the key field was empty, which is
// the service's one other reason to refuse a connect with 400.
function describeConnectFailure(status, reply, base, keyEmpty) {
  const host = hostOf(base || CONFIG.defaultApiBase);
  const body = asObject(reply);
  const code = Number.isSafeInteger(body.platformStatus) ? body.platformStatus : 0;
  if (status === 401 || status === 502) {
    switch (textOf(body.reason)) {
      case 'refused-key': return 'The platform refused this API key (HTTP ' + code + ')';
      case 'not-found': return host + ' has no VELMO catalog at this address (HTTP ' + code + ') — check the API base URL';
      case 'platform-error': return 'The platform at ' + host + ' had an error (HTTP ' + code + ') — try again later';
      case 'http-status': return 'The platform at ' + host + ' refused the request (HTTP ' + code + ')';
      case 'not-a-catalog': return 'The platform\'s answer is not a catalog';
      case 'too-large': return 'The platform\'s catalog is too large for the wizard (over 32 MiB) — ask the platform\'s administrator';
      case 'bad-address': return 'The API base URL is not an http:// or https:// address';
      case 'unreachable': return 'Could not reach ' + host;
      default: return status === 502 ? 'The platform\'s answer is not a catalog' : 'Could not connect to ' + host;
    }
  }
  if (status === 400) return keyEmpty ? 'API key is required' : 'The wizard could not read the connect request';
  return 'The wizard refused the connect request (HTTP ' + status + ')';
}

async function connect(ev) {
  if (ev) ev.preventDefault();
  if (CONNECTING !== null) return;
  const base = $('apiBase').value.trim();
  const key = $('apiKey').value.trim();
  const attempt = { controller: new AbortController(), started: Date.now(), timer: 0 };
  CONNECTING = attempt;
  const focusWasOnButton = document.activeElement === $('connectBtn');
  setConnectBusy(true);
  showConnecting(attempt.started);
  attempt.timer = setInterval(() => showConnecting(attempt.started), 1000);
  if (focusWasOnButton) $('cancelConnectBtn').focus();

  let catalog;
  let problem = null;
  try {
    const res = await localFetch('/local/connect', {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ apiBase: base, apiKey: key }),
      signal: attempt.controller.signal,
    });
    const body = await res.text();
    let reply;
    try {
      reply = JSON.parse(body);
    } catch (e) {
      throw Object.assign(new Error(e.message), { plain: 'The wizard\'s answer could not be read' });
    }
    if (res.ok) {
      catalog = reply !== null && typeof reply === 'object' ? reply.catalog : null;
    } else {
      problem = { plain: describeConnectFailure(res.status, reply, base, key === ''), exact: errorText(reply, 'Failed') };
    }
  } catch (e) {
    if (attempt.controller.signal.aborted) problem = { cancelled: true };
    else problem = { plain: e.plain || 'The wizard program is not answering — is it still running?', exact: textOf(e && e.message) };
  }
  clearInterval(attempt.timer);
  CONNECTING = null;
  const focusWasOnCancel = document.activeElement === $('cancelConnectBtn') || document.activeElement === document.body;
  setConnectBusy(false);

  const msg = $('connectMsg');
  if (problem === null) {
    msg.textContent = '';
    showPicker(catalog);
    return;
  }
  if (problem.cancelled) {
    msg.textContent = 'Connection attempt cancelled.';
    announce('Connection attempt cancelled.');
  } else {
    msg.replaceChildren(problemNode(problem.plain, problem.exact));
    announce('Could not connect: ' + problem.plain);
  }
  if (focusWasOnCancel) $('connectBtn').focus();
}

function cancelConnect() {
  if (CONNECTING !== null) CONNECTING.controller.abort();
}

function showPicker(catalog) {
  CATALOG = catalog === undefined ? null : catalog;
  CTX = CATALOG !== null && typeof CATALOG === 'object' && CATALOG.context !== null &&
        typeof CATALOG.context === 'object' ? CATALOG.context : null;
  hide('screen-connect');
  show('screen-features');
  const org = CTX && isSet(CTX.organizationId) ? String(CTX.organizationId) : '?';
  const count = catalogFeatures().length;
  $('orgMeta').textContent = 'Organization ' + org + '  \u2022  ' + count + ' features available';
  renderFeatures();
  setTitle('Choose a feature');
  announce('Connected. Organization ' + org + ', ' + count + ' features available.');
  focusElement($('pickTitle'));
  refreshRuns();
  takePendingAddress();
}

// "Change connection": back to the connect screen, to connect again with
// another key or platform.
function showConnect() {
  hide('screen-features');
  show('screen-connect');
  $('connectMsg').textContent = '';
  setTitle('Connect');
  $('apiKey').focus();
}
