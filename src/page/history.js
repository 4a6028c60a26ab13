// ---- Addresses and run history ------------------------------------------------
//
// Each view has an address in the fragment: "#/" is the feature picker,
// "#/feature/<id>" a feature's view with its latest run, "#/run/<id>" the
// view of the feature of that run, showing that run. Opening a view pushes
// its address, so that the browser's Back and Forward move between views, and
// a reload or a link opened in this tab (which holds the token) comes back to
// the same view once the page is connected again. While the page is not
// connected, the address stays in the address bar and is taken up after the
// connect.

const HISTORY = {
  // Every run of this wizard start the page knows of, in start order:
  // {id, featureId, done, status, cancelled, startedAt, finishedAt}, the
  // times as the service writes them ('' when not known).
  runs: [],
  // Whether a run list from the service has been taken in.
  listed: false,
  // Run id to the inputs this document started the run with.
  inputs: new Map(),
  // The address of the view shown, in the form addressOf() gives.
  shown: '#/',
  // Bumped by every address taken up, so that one still waiting for the run
  // list gives way to a later one.
  seq: 0,
};

const PICKER_ADDRESS = '#/';

function featureAddress(featureId) {
  return '#/feature/' + encodeURIComponent(textOf(featureId));
}

function runAddress(runId) {
  return '#/run/' + encodeURIComponent(textOf(runId));
}

// The page's address as a view address: "#/" for an empty fragment.
function addressOf(hash) {
  return hash === '' || hash === '#' ? PICKER_ADDRESS : hash;
}

// The view an address names: {kind: 'picker'}, {kind: 'feature', id},
// {kind: 'run', id}, {kind: 'unknown'} for a view address the page does not
// have, or null for a fragment that is no view address at all.
function routeOf(address) {
  if (!address.startsWith('#/')) return null;
  if (address === PICKER_ADDRESS) return { kind: 'picker' };
  const match = /^#\/(feature|run)\/([^/]+)$/.exec(address);
  if (match === null) return { kind: 'unknown' };
  let id;
  try {
    id = decodeURIComponent(match[2]);
  } catch (e) {
    return { kind: 'unknown' };
  }
  return { kind: match[1], id };
}

function isConnected() {
  const connectScreen = $('screen-connect');
  return connectScreen !== null && CATALOG !== null && connectScreen.classList.contains('hidden') && !TOKEN_SCREEN;
}

// Puts an address in the address bar for a view the page opened itself: a
// new history entry, or with replace the current one.
function noteAddress(address, replace) {
  HISTORY.shown = address;
  if (addressOf(location.hash) === address) return;
  if (replace) history.replaceState(history.state, '', address);
  else history.pushState(null, '', address);
}

// The browser moved to another address (Back, Forward, a typed or followed
// link): the page shows its view. While not connected the address waits.
function onAddressChange() {
  if ($('screen-features') === null) return;  // the wizard is closed
  const address = addressOf(location.hash);
  if (routeOf(address) === null) return;  // a fragment of the page's own
  if (!isConnected() || address === HISTORY.shown) return;
  takeAddress(address);
}

// Once connected (after a connect or a reload), with the picker shown: the
// view of the address in the address bar comes up.
function takePendingAddress() {
  const address = addressOf(location.hash);
  HISTORY.shown = PICKER_ADDRESS;
  const route = routeOf(address);
  if (route === null || route.kind === 'picker') return;
  takeAddress(address);
}

// Shows the view of an address; one the page cannot show leads to the picker
// with a word why.
async function takeAddress(address) {
  const seq = ++HISTORY.seq;
  HISTORY.shown = address;
  const route = routeOf(address);
  if (route === null || route.kind === 'picker') {
    showPickerView();
    return;
  }
  if (route.kind === 'unknown') {
    addressFallBack('This address leads to no view of the wizard; here are all features.');
    return;
  }
  // The runs are known before a feature's latest or a given run is shown.
  if (!HISTORY.listed || (route.kind === 'run' && !HISTORY.runs.some((r) => r.id === route.id))) {
    await refreshRuns();
    if (seq !== HISTORY.seq || !isConnected()) return;
  }
  let featureId = route.id;
  let runId = '';
  if (route.kind === 'run') {
    const run = HISTORY.runs.find((r) => r.id === route.id);
    if (!run) {
      addressFallBack('There is no run “' + route.id + '” in this start of the wizard; here are all features.');
      return;
    }
    featureId = run.featureId;
    runId = run.id;
  }
  const index = catalogFeatures().findIndex((f) => asObject(f).id === featureId);
  if (index < 0) {
    addressFallBack('There is no feature “' + featureId + '” in this catalog; here are all features.');
    return;
  }
  openFeature(featureId, index, runId);
}

function addressFallBack(message) {
  HISTORY.shown = PICKER_ADDRESS;
  history.replaceState(history.state, '', PICKER_ADDRESS);
  showPickerView();
  announce(message);
}

// A card of the picker opens its feature at the feature's address.
function openFeatureCard(featureId, index) {
  noteAddress(featureAddress(featureId), false);
  HISTORY.seq++;
  openFeature(featureId, index);
}

// ---- The runs the service lists ----

// Takes in the list of /local/runs. Runs this page started that the list
// does not have yet stay.
function takeRunList(list) {
  const runs = list.map((item) => {
    const r = asObject(item);
    return {
      id: textOf(r.id), featureId: textOf(r.featureId), done: isSet(r.done), status: textOf(r.status),
      cancelled: isSet(r.cancelled), startedAt: textOf(r.startedAt), finishedAt: textOf(r.finishedAt),
    };
  });
  const listed = new Set(runs.map((r) => r.id));
  for (const r of HISTORY.runs) if (!r.done && !listed.has(r.id) && HISTORY.inputs.has(r.id)) runs.push(r);
  HISTORY.runs = runs;
  HISTORY.listed = true;
  renderRunList();
}

// A run this page just started: it joins the list at once, the address names
// it (in place of its feature's address, which now means it anyway), and the
// list is asked for anew.
function noteRunStarted(feature, runId, inputs) {
  const id = textOf(runId);
  HISTORY.inputs.set(id, inputs);
  HISTORY.runs.push({
    id, featureId: textOf(feature.id), done: false, status: 'running', cancelled: false,
    startedAt: new Date().toISOString(), finishedAt: '',
  });
  const here = routeOf(addressOf(location.hash));
  noteAddress(runAddress(id), here !== null && here.kind === 'feature');
  renderRunList();
  refreshRuns();
}

// A run followed in the view has ended: the list gets its end.
function noteRunEnded(runId, reply) {
  const run = HISTORY.runs.find((r) => r.id === textOf(runId));
  if (run) {
    run.done = true;
    run.status = textOf(reply.status);
    run.cancelled = asList(reply.steps).some((s) => asObject(s).errorKind === 'cancelled');
  }
  renderRunList();
  refreshRuns();
}

// What a run came to, in words: "Running", "Succeeded", "Cancelled" or
// "Failed".
function runStateWord(run) {
  if (!run.done) return 'Running';
  if (run.status === 'success') return 'Succeeded';
  return run.cancelled ? 'Cancelled' : 'Failed';
}

function runStateClass(run) {
  if (!run.done) return 'running';
  if (run.status === 'success') return 'success';
  return run.cancelled ? 'cancelled' : 'failed';
}

// A start time for the list: the time of day, with the date when it is not
// today's.
function shortTime(date) {
  const today = new Date();
  const sameDay = date.toDateString() === today.toDateString();
  return sameDay ? date.toLocaleTimeString() : date.toLocaleString();
}

// "Runs of this feature" in the feature view: newest first, each a link to
// its run's address with its state, start and time taken.
function renderRunList() {
  const box = $('runHistory');
  if (box === null) return;
  const list = $('runList');
  const runs = SEL === null ? [] : HISTORY.runs.filter((r) => r.featureId === textOf(SEL.id)).reverse();
  box.classList.toggle('hidden', runs.length === 0);
  const shownId = RUN === null ? '' : textOf(RUN.runId);
  // A link in the focus keeps it through the update.
  const focused = list.contains(document.activeElement) ? document.activeElement.dataset.run : undefined;
  list.replaceChildren(...runs.map((r) => {
    const started = new Date(r.startedAt);
    const start = Number.isNaN(started.getTime()) ? null : started;
    const ended = new Date(r.finishedAt);
    let took = 'running';
    if (r.done) took = start !== null && !Number.isNaN(ended.getTime()) ? formatDuration(ended - start) : 'time not known';
    const link = el('a', { href: runAddress(r.id), className: 'run-link', 'data-run': r.id },
      el('span', { className: 'run-state ' + runStateClass(r) }, runStateWord(r)),
      ', started ',
      start === null ? 'at a time not known' : el('time', { dateTime: r.startedAt }, shortTime(start)),
      ', ' + took);
    if (r.id === shownId) link.setAttribute('aria-current', 'true');
    return el('li', {}, link);
  }));
  if (focused !== undefined) [...list.querySelectorAll('a')].find((a) => a.dataset.run === focused)?.focus();
}

// ---- Run again ----

// "Run again": the form takes the shown run's inputs, but for the secrets,
// which are left empty, and opens; nothing starts. The focus goes to the
// first required field left empty.
async function runAgain() {
  if (RUN === null) return;
  const run = RUN;
  if (run.inputsRead) await run.inputsRead;
  if (RUN !== run) return;
  const inputs = asList(run.inputs);
  renderForm();
  clearCheck();
  $('fErr').textContent = '';
  const given = new Map(inputs.map((i) => [i.key, i]));
  for (const { v, ctl } of ROWS) {
    const input = given.get(textOf(v.key));
    if (isSecretVariable(v)) {
      ctl.value = '';
    } else if (input !== undefined) {
      if (ctl.tagName === 'SELECT' && ![...ctl.options].some((o) => o.value === input.value)) continue;
      ctl.value = input.value;
    }
  }
  renderFormVisibility();
  unfoldForm();
  const shown = ROWS.filter((r) => !r.row.classList.contains('hidden'));
  const empty = shown.find((r) => isSet(r.v.required) && r.ctl.value.trim() === '');
  const target = empty ? empty.ctl : $('runBtn');
  target.focus();
  target.scrollIntoView({ block: 'center' });
  announce(run.inputs === null ? 'The inputs of run ' + textOf(run.runId) + ' are not known; the form has its defaults.'
    : 'The form holds the inputs of run ' + textOf(run.runId) + (empty ? '; fill in what is empty.' : '.'));
}
