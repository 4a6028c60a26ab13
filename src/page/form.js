// ---- Feature form -------------------------------------------------------------

// A variable whose value the page never shows: a secret or a password.
function isSecretVariable(v) {
  return isSet(v.secret) || v.type === 'password';
}

// ---- The folded form ----
//
// While a run of the feature in view runs (and after it, until the operator
// opens it again), the form is one line above the progress: the values the
// run was started with, secrets as "***", and a button that opens the form.

let FORM_FOLDED = false;

function foldForm(inputs, ended) {
  FORM_FOLDED = true;
  const text = inputs === null
    ? (ended ? 'The form is folded while this run is shown.' : 'The form is folded while the setup runs.')
    : inputs.length === 0 ? 'Started without inputs.'
      : 'Started with ' + inputs.map((i) => i.label + ': ' + shownInput(i)).join(', ');
  const line = $('formFoldText');
  line.textContent = text;
  line.title = text;
  show('formFold');
  setFormOpen(false);
}

// Back to the whole form, without the folded line.
function unfoldForm() {
  FORM_FOLDED = false;
  hide('formFold');
  setFormOpen(true);
}

function setFormOpen(open) {
  $('featureCard').classList.toggle('folded', !open);
  const button = $('formFoldBtn');
  button.setAttribute('aria-expanded', String(open));
  button.textContent = open ? 'Hide form' : 'Show form';
}

function toggleFoldedForm() {
  setFormOpen($('featureCard').classList.contains('folded'));
}

// Opens a folded form whose fields the operator has to see (a field to fill,
// a check's findings).
function openFoldedForm() {
  if (FORM_FOLDED) setFormOpen(true);
}

// An input as the page shows it: "***" for a secret, "(empty)" for nothing.
function shownInput(input) {
  if (input.secret) return '***';
  return input.value === '' ? '(empty)' : input.value;
}

// Bumped whenever the feature view is opened or left, so that a run start that
// answers after the operator moved on is not followed in the wrong view.
let VIEW_SEQ = 0;
// Rows of the form currently built: {v: variable, row, ctl}.
let ROWS = [];

// Opens the view of a feature: its form, and its latest run or, given runId,
// that run of it. A run that has ended is shown with its card: below the open
// form for the feature, and as after its end (the form folded, the card in
// focus) for a run asked for by its address.
function openFeature(id, cardIndex, runId) {
  const f = catalogFeatures().map(asObject).find((x) => x.id === id);
  if (!f) return;
  SEL = f;
  OPENED_CARD = cardIndex === undefined ? -1 : cardIndex;
  VIEW_SEQ++;
  stopPoll();
  hide('screen-features');
  show('screen-feature');
  clearProgress();
  clearCheck();
  $('fErr').textContent = '';

  $('fIcon').textContent = isSet(f.icon) ? String(f.icon) : GEAR;
  $('fName').textContent = textOf(f.name);
  $('fDesc').textContent = textOf(f.description);
  $('fMeta').replaceChildren(...chipNodes(f, ' device-code login'));

  const doc = $('fDoc');
  if (isSet(f.docHref)) {
    doc.href = CONFIG.docsOrigin + '/Docs/Help/' + String(f.docHref);
    doc.classList.remove('hidden');
  } else {
    doc.removeAttribute('href');
    doc.classList.add('hidden');
  }

  const prereqs = asList(f.prerequisites);
  $('fPrereq').replaceChildren();
  if (prereqs.length > 0) {
    $('fPrereq').append(el('div', { className: 'prereq' },
      el('b', {}, 'Before you start:'),
      el('ul', {}, ...prereqs.map((p) => el('li', {}, textOf(p))))));
  }

  renderForm();
  setTitle(textOf(f.name).trim() || 'Feature');
  // A run of this feature still going must end before another starts.
  const latest = RUNS.get(f.id);
  const running = latest && !latest.done;
  $('runBtn').disabled = Boolean(running);
  const listed = runId ? HISTORY.runs.find((r) => r.id === runId) : null;
  const shown = listed ? { id: listed.id, done: listed.done && !(running && latest.id === listed.id) }
    : latest ? { id: latest.id, done: latest.done } : null;
  if (shown !== null && !shown.done) {
    // Its progress comes back.
    show('runArea');
    startProgress(f, shown.id, true, HISTORY.inputs.get(shown.id) || null);
    renderRunList();
    return;
  }
  if (shown !== null) showEndedRun(f, shown.id, Boolean(listed));
  renderRunList();
  if (listed) return;  // the card takes the focus once it is shown
  window.scrollTo(0, 0);
  const first = ROWS.find((r) => !r.row.classList.contains('hidden'));
  (first ? first.ctl : $('runBtn')).focus();
}

function orgSlug() {
  const id = CTX && isSet(CTX.organizationId) ? String(CTX.organizationId) : 'org';
  return id.replace(/[^A-Za-z0-9]/g, '').slice(0, 12).toLowerCase();
}

// Turns a default holding {{auto:...}} tokens into the value the operator sees.
function resolveAuto(def) {
  let s = isSet(def) ? String(def) : '';
  if (s === '' || !s.includes('{{auto:')) return s;
  const slug = orgSlug();
  s = s.replace('{{auto:velmo-subscription}}', () => CONFIG.subscriptionId);
  s = s.replace('{{auto:create}}', () => '');
  return s.replace(/\{\{auto:([^}]*)\}\}/g, (_, inner) => inner.split('<orgslug>').join(slug));
}

function makeSelect(entries, selectedValue) {
  const sel = el('select');
  for (const [value, label] of entries) sel.append(el('option', { value }, label));
  const idx = entries.findIndex(([value]) => value === selectedValue);
  if (entries.length > 0) sel.selectedIndex = idx >= 0 ? idx : 0;
  return sel;
}

function makeInput(type, value) {
  return el('input', {
    type, value, spellcheck: false, autocomplete: type === 'password' ? 'new-password' : 'off',
  });
}

function buildControl(v) {
  if (v.type === 'select') {
    const entries = asList(v.options).map((o) => {
      const opt = asObject(o);
      return [textOf(opt.value), textOf(opt.label)];
    });
    const sel = makeSelect(entries, isSet(v.default) ? String(v.default) : '');
    sel.addEventListener('change', renderFormVisibility);
    return sel;
  }
  if (v.type === 'boolean') {
    return makeSelect([['true', 'Yes'], ['false', 'No']], v.default === 'true' ? 'true' : 'false');
  }
  if (isSecretVariable(v)) {
    const input = makeInput('password', resolveAuto(v.default));
    if (isSet(v.secret)) input.placeholder = 'paste only if not using interactive login';
    return input;
  }
  if (v.type === 'number') return makeInput('number', resolveAuto(v.default));
  return makeInput('text', resolveAuto(v.default));
}

function renderForm() {
  const form = $('fForm');
  form.replaceChildren();
  ROWS = [];
  const vars = asList(SEL.variables);
  if (vars.length === 0) {
    form.append(el('p', { className: 'help' }, 'No variables — just click Run.'));
    return;
  }
  vars.forEach((item, index) => {
    const v = asObject(item);
    const key = textOf(v.key);
    const row = el('div', { className: 'varrow', 'data-key': key });
    const ctl = buildControl(v);
    ctl.id = 'var_' + key;

    row.append(el('label', { htmlFor: ctl.id }, textOf(v.label) + (isSet(v.required) ? ' *' : '')), ctl);
    const described = [];
    if (isSet(v.help)) {
      described.push('vhelp' + index);
      row.append(el('div', { className: 'help', id: 'vhelp' + index }, String(v.help)));
    }
    if (isSet(v.secret)) {
      described.push('vnote' + index);
      row.append(el('div', { className: 'help', id: 'vnote' + index },
        '🔒 Secret — stays on this machine; never written back to VELMO.'));
    }
    if (described.length > 0) ctl.setAttribute('aria-describedby', described.join(' '));
    if (isSet(v.required)) ctl.setAttribute('aria-required', 'true');
    // What is wrong with the value, beside the field (empty while nothing is).
    row.append(el('div', { className: 'field-err', id: 'vmsg' + index }));
    const clearInvalid = () => setInvalid(ctl, '');
    ctl.addEventListener('input', clearInvalid);
    ctl.addEventListener('change', clearInvalid);
    form.append(row);
    ROWS.push({ v, row, ctl });
  });
  renderFormVisibility();
}

// Marks a field as invalid with the message beside it, tied to it, or clears
// that (message '').
function setInvalid(ctl, message) {
  const msg = ctl.parentNode === null ? null : ctl.parentNode.querySelector('.field-err');
  const msgId = msg === null ? '' : msg.id;
  const ids = (ctl.getAttribute('aria-describedby') || '').split(' ').filter((x) => x !== '' && x !== msgId);
  if (message) {
    ctl.setAttribute('aria-invalid', 'true');
    if (msg !== null) {
      msg.textContent = message;
      ids.unshift(msgId);
    }
  } else {
    ctl.removeAttribute('aria-invalid');
    if (msg !== null) msg.textContent = '';
  }
  if (ids.length > 0) ctl.setAttribute('aria-describedby', ids.join(' '));
  else ctl.removeAttribute('aria-describedby');
}

function curVal(key) {
  const node = document.getElementById('var_' + key);
  return node && $('fForm').contains(node) ? node.value : '';
}

function renderFormVisibility() {
  for (const { v, row } of ROWS) {
    if (!isSet(v.dependsOn)) continue;
    const dep = asObject(v.dependsOn);
    row.classList.toggle('hidden', curVal(textOf(dep.key)) !== textOf(dep.value));
  }
}

// The values a run is started with, in form order: {key, label, value,
// secret}.
function runInputs(feature, values) {
  const inputs = [];
  for (const item of asList(feature.variables)) {
    const v = asObject(item);
    const key = textOf(v.key);
    if (!values.has(key)) continue;
    inputs.push({ key, label: textOf(v.label) || key, value: values.get(key), secret: isSecretVariable(v) });
  }
  return inputs;
}

// The body is written by hand so that the variables keep catalog order even
// for keys that look like numbers, which a plain object would move to the front.
function runRequestBody(featureId, values, resumeFrom) {
  const members = [];
  for (const [k, val] of values) members.push(JSON.stringify(k) + ':' + JSON.stringify(val));
  return '{"featureId":' + JSON.stringify(featureId === undefined ? null : featureId) +
    ',"variables":{' + members.join(',') + '}' +
    (resumeFrom ? ',"resumeFrom":' + JSON.stringify(resumeFrom) : '') + '}';
}

// Starts a run of the feature in view with the form's values; with resumeFrom,
// a retry that carries on from that failed run.
async function runFeature(resumeFrom) {
  if (!confirmRunAfterCheck(SEL)) return;
  const errLine = $('fErr');
  errLine.textContent = '';
  const values = new Map();
  // Every field that is missing or wrong is marked at once; the focus goes
  // to the first.
  const missing = [];
  const wrong = [];
  let first = null;
  for (const { v, row, ctl } of ROWS) {
    setInvalid(ctl, '');
    if (row.classList.contains('hidden')) continue;
    const value = ctl.value.trim();
    const autoDefault = isSet(v.default) && String(v.default).includes('{{auto');
    let message = '';
    if (ctl.validity && ctl.validity.badInput) {
      message = 'Enter a number.';
      wrong.push(textOf(v.label));
    } else if (isSet(v.required) && value === '' && !autoDefault) {
      message = 'Please fill this in.';
      missing.push(textOf(v.label));
    }
    if (message !== '') {
      setInvalid(ctl, message);
      if (first === null) first = ctl;
      continue;
    }
    values.set(textOf(v.key), value);
  }
  if (first !== null) {
    openFoldedForm();
    const said = [];
    if (missing.length > 0) said.push('Please fill: ' + missing.join(', '));
    if (wrong.length > 0) said.push('Please correct: ' + wrong.join(', '));
    errLine.textContent = said.join('. ');
    announce(errLine.textContent);
    first.focus();
    return;
  }

  const btn = $('runBtn');
  btn.disabled = true;
  const retrying = typeof resumeFrom === 'string' ? resumeFrom : '';
  clearProgress();
  show('runArea');
  const view = VIEW_SEQ;
  const feature = SEL;
  try {
    const res = await localFetch('/local/run', {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: runRequestBody(feature.id, values, retrying),
    });
    const reply = await res.json();
    if (view !== VIEW_SEQ) return;
    if (!res.ok) throw new Error(errorText(reply, 'Run failed'));
    const runId = reply !== null && typeof reply === 'object' ? reply.runId : undefined;
    RUNS.set(feature.id, { id: textOf(runId), done: false, status: 'running', cancelled: false });
    if (retrying !== '') noteEarlierRun(textOf(runId), retrying);
    const inputs = runInputs(feature, values);
    startProgress(feature, runId, false, inputs);
    noteRunStarted(feature, runId, inputs);
  } catch (e) {
    if (view !== VIEW_SEQ) return;
    errLine.textContent = textOf(e && e.message);
    announce('The run did not start: ' + errLine.textContent);
    btn.disabled = false;
    btn.focus();
  }
}
