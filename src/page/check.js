// ---- Pre-flight check ------------------------------------------------------------
// "Check" asks the service what a run of the feature in view would need
// (POST /local/check with the form's values) and shows its checks, failures
// first, each with its fix and a copy button for a fix command, and the plan
// of what each step would do. After a check that failed, "Run setup" asks
// before it starts.

const CHECK = {
  failedFor: null,  // the feature whose last check failed, or null
  seq: 0,           // the check in flight; a newer one or another view wins
};

const CHECK_ORDER = { fail: 0, warn: 1, ok: 2 };
const CHECK_WORDS = { fail: 'Failed', warn: 'Warning', ok: 'OK' };

function clearCheck() {
  CHECK.failedFor = null;
  CHECK.seq++;
  const area = $('checkArea');
  area.replaceChildren();
  area.classList.add('hidden');
}

function checkItem(c) {
  const status = textOf(c.status);
  const item = el('li', { className: 'check check-' + status },
    el('span', { className: 'check-status' }, (CHECK_WORDS[status] || status) + ': '),
    el('strong', {}, textOf(c.label)),
    el('div', { className: 'help wrap-text' }, textOf(c.detail)));
  if (isSet(c.fix)) item.append(el('div', { className: 'wrap-text' }, 'Fix: ' + textOf(c.fix)));
  if (isSet(c.fixCommand)) {
    const command = textOf(c.fixCommand);
    const copy = el('button', { type: 'button', className: 'ghost small', 'aria-label': 'Copy: ' + command }, 'Copy');
    copy.addEventListener('click', async () => {
      copy.textContent = (await copyText(command)) ? 'Copied' : 'Copy failed';
    });
    item.append(el('div', { className: 'check-command' }, el('code', {}, command), ' ', copy));
  }
  return item;
}

function planItem(p) {
  const kind = textOf(p.kind);
  if (kind === 'write-back') {
    const keys = asList(p.keys).map(textOf);
    return el('li', {}, 'Write back to VELMO: ' + (keys.length > 0 ? keys.join(', ') : 'nothing'));
  }
  const item = el('li', {}, el('strong', {}, textOf(p.label)), ' (' + kind + ')');
  const detail = (text) => item.append(el('div', { className: 'help wrap-text' }, text));
  if (kind === 'api') {
    detail(textOf(p.method) + ' ' + textOf(p.path));
    detail(JSON.stringify(p.body === undefined ? null : p.body));
  } else if (kind === 'bash' || kind === 'powershell') {
    detail(textOf(p.url) + ' (SHA-256 ' + textOf(p.sha256) + ')');
    detail(textOf(p.program) + ' ' + asList(p.arguments).map(textOf).join(' '));
    if (isSet(p.signIn) && p.signIn !== 'none') detail('Sign-in: ' + textOf(p.signIn));
  } else if (isSet(p.text)) {
    detail(textOf(p.text));
  }
  return item;
}

// The form's values as a run would send them, without the required-field
// rule: the check itself says what is missing.
function checkValues() {
  const values = new Map();
  for (const { v, row, ctl } of ROWS) {
    if (!row.classList.contains('hidden')) values.set(textOf(v.key), ctl.value.trim());
  }
  return values;
}

async function checkFeature() {
  const feature = SEL;
  if (feature === null) return;
  const values = checkValues();
  const seq = ++CHECK.seq;
  const area = $('checkArea');
  const btn = $('checkBtn');
  btn.disabled = true;
  area.classList.remove('hidden');
  area.replaceChildren(el('p', { className: 'help' }, 'Checking…'));
  try {
    const res = await localFetch('/local/check', {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: runRequestBody(feature.id, values, ''),
    });
    const reply = await res.json();
    if (seq !== CHECK.seq) return;
    if (!res.ok) throw new Error(errorText(reply, 'Check failed'));
    const checks = asList(reply.checks).map(asObject)
      .map((c, index) => ({ c, index }))
      .sort((a, b) => ((CHECK_ORDER[a.c.status] ?? 3) - (CHECK_ORDER[b.c.status] ?? 3)) || a.index - b.index)
      .map(({ c }) => c);
    const failed = checks.filter((c) => c.status === 'fail').length;
    const warned = checks.filter((c) => c.status === 'warn').length;
    CHECK.failedFor = failed > 0 ? feature.id : null;
    const summary = failed > 0
      ? failed + ' check' + (failed === 1 ? '' : 's') + ' failed' + (warned > 0 ? ', ' + warned + ' with warnings' : '')
      : (warned > 0 ? 'Ready, with ' + warned + ' warning' + (warned === 1 ? '' : 's') : 'Ready to run');
    const heading = el('h3', { className: 'sec', id: 'checkTitle' }, 'Check: ' + summary);
    area.replaceChildren(heading,
      el('ul', { className: 'checks', 'aria-labelledby': 'checkTitle' }, ...checks.map(checkItem)),
      el('h4', { id: 'planTitle' }, 'What the run will do'),
      el('ol', { className: 'plan', 'aria-labelledby': 'planTitle' }, ...asList(reply.plan).map(asObject).map(planItem)));
    announce('Check: ' + summary);
    focusElement(heading, false);
  } catch (e) {
    if (seq !== CHECK.seq) return;
    area.replaceChildren(el('p', { className: 'err', role: 'alert' }, textOf(e && e.message)));
  } finally {
    if (seq === CHECK.seq) btn.disabled = false;
  }
}

// Whether a run may start: after a failed check of this feature, only when
// the operator confirms.
function confirmRunAfterCheck(feature) {
  if (CHECK.failedFor === null || CHECK.failedFor !== feature.id) return true;
  return window.confirm('The check found problems that may make this run fail. Run setup anyway?');
}
