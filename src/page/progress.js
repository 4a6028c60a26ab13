// ---- Run progress -------------------------------------------------------------

const POLL_MS = 1500;
// The failed run that "Retry from …" carries on from; '' when none is offered.
let RETRY_FROM = '';
// The failed run each retry started in this tab carried on from: run id to
// run id. Kept in the tab's session storage with this start's token, so that
// it outlives a reload but not the wizard (whose next start numbers its runs
// afresh).
const EARLIER_KEY = 'velmo-earlier-runs';
const EARLIER_RUN = readEarlierRuns();

function readEarlierRuns() {
  try {
    const kept = JSON.parse(sessionStorage.getItem(EARLIER_KEY) || 'null');
    if (kept !== null && kept.token === TOKEN && Array.isArray(kept.runs)) {
      return new Map(kept.runs.filter((p) => Array.isArray(p) && p.length === 2).map((p) => [String(p[0]), String(p[1])]));
    }
  } catch (e) {
    // Nothing kept, or no storage.
  }
  return new Map();
}

function noteEarlierRun(runId, earlier) {
  EARLIER_RUN.set(runId, earlier);
  try {
    sessionStorage.setItem(EARLIER_KEY, JSON.stringify({ token: TOKEN, runs: [...EARLIER_RUN] }));
  } catch (e) {
    // Kept for this document only.
  }
}

// The run shown in the progress area: its feature, id, one view per step, and
// the ticker that counts the running steps' time. Null when none is shown.
let RUN = null;

function stopPoll() {
  if (POLL !== null) {
    clearInterval(POLL.timer);
    POLL.source.close();
    POLL = null;
  }
}

// Empties the progress area and forgets the run it showed.
function clearProgress() {
  stopPoll();
  if (RUN !== null) clearInterval(RUN.ticker);
  RUN = null;
  hide('runArea');
  hide('runDone');
  hide('runLogBtn');
  hide('cancelRunBtn');
  hide('retryBtn');
  RETRY_FROM = '';
  $('steps').replaceChildren();
  $('runDone').replaceChildren();
  unfoldForm();
}

function featureName(feature) {
  return textOf(feature.name).trim() || 'this feature';
}

// Shows the progress of a run of the feature in view: one just started (with
// the inputs it was started with), or, with rejoin, one already under way
// (after a reload or a return to the feature), which is asked for at once.
function startProgress(feature, runId, rejoin, inputs) {
  RUN = { feature, runId, views: [], lastPollAt: Date.now(), ticker: 0, inputs: inputs || null };
  RUN.earlier = EARLIER_RUN.get(textOf(runId)) || '';
  RUN.ticker = setInterval(() => { if (RUN !== null) RUN.views.forEach(updateTime); }, 1000);
  setTitle('Running: ' + featureName(feature));
  announce(rejoin ? 'Setup of ' + featureName(feature) + ' is running.' : 'Setup of ' + featureName(feature) + ' started.');
  foldForm(RUN.inputs);
  bringProgressIntoView();
  const cancel = $('cancelRunBtn');
  cancel.disabled = false;
  show('cancelRunBtn');
  pollRun(runId, rejoin);
}

// Shows a run of the feature in view that has ended: its steps and card, from
// one status request. As the run's own view (asRun) the form is folded and the
// card takes the focus as at the run's end; else the card stands below the
// open form without taking the focus.
function showEndedRun(feature, runId, asRun) {
  const id = textOf(runId);
  RUN = { feature, runId: id, views: [], lastPollAt: Date.now(), ticker: 0,
    inputs: HISTORY.inputs.get(id) || null, earlier: EARLIER_RUN.get(id) || '', ended: true, quiet: !asRun };
  show('runArea');
  if (asRun) foldForm(RUN.inputs, true);
  pollRun(id, true);
}

// Puts the focus on the progress heading and the progress in view: the page
// from its top when the heading leaves room for the steps below it (the
// feature's name and Cancel run stay in view), else the heading at the top.
const PROGRESS_ROOM = 200;
function bringProgressIntoView() {
  const title = $('progressTitle');
  focusElement(title);
  const top = title.getBoundingClientRect().top + window.scrollY;
  if (top + PROGRESS_ROOM <= window.innerHeight) window.scrollTo(0, 0);
  else title.scrollIntoView({ block: 'start' });
}

// Asks for the run's status every POLL_MS, one request at a time: a tick that
// finds a request of the page still out sends nothing. With now, the first
// request goes out at once.
function pollRun(runId, now) {
  stopPoll();
  const poller = { timer: 0, busy: false, source: new StatusSource(runId), tick: null };
  poller.tick = async () => {
    if (poller.busy || STATUS_IN_FLIGHT > 0) return;
    poller.busy = true;
    const reply = await poller.source.fetch();
    poller.busy = false;
    if (POLL !== poller || RUN === null || reply === null) return;  // stopped, replaced, or nothing usable
    renderSteps(reply);
    const done = isSet(reply.done);
    const known = RUNS.get(RUN.feature.id);
    if (known && known.id === textOf(RUN.runId)) {
      const cancelled = asList(reply.steps).some((s) => asObject(s).errorKind === 'cancelled');
      Object.assign(known, { done, status: textOf(reply.status), cancelled });
    }
    if (done) {
      stopPoll();
      hide('cancelRunBtn');
      // An earlier run shown while a later one runs leaves "Run setup" off.
      const latest = RUNS.get(RUN.feature.id);
      $('runBtn').disabled = Boolean(latest && !latest.done && latest.id !== textOf(RUN.runId));
      showResult(reply);
      if (!RUN.ended) noteRunEnded(RUN.runId, reply);
    }
  };
  poller.timer = setInterval(poller.tick, POLL_MS);
  POLL = poller;
  if (now) poller.tick();
}

// "Cancel run": after the operator confirms, asks the service to cancel the
// run in view; the next status shows the step cancelled.
async function cancelRun() {
  if (RUN === null) return;
  const run = RUN;
  if (!window.confirm('Cancel the setup of ' + featureName(run.feature) + '? The running step is stopped ' +
      'and the steps after it do not run.')) return;
  const button = $('cancelRunBtn');
  button.disabled = true;
  try {
    const res = await localFetch('/local/run/cancel?id=' + encodeURIComponent(run.runId), { method: 'POST' });
    await res.text();
  } catch (e) {
    button.disabled = false;
    return;
  }
  announce('Cancelling the run.');
  if (POLL !== null && RUN === run) POLL.tick();
}

// ---- Step list ----

function makeStepView(index) {
  const dot = el('span', { className: 'dot', 'aria-hidden': 'true' });
  const label = el('b');
  const st = el('span', { className: 'help st' });
  const marks = el('span', { className: 'marks' });
  const time = el('span', { className: 'time' });
  const btn = el('button', { type: 'button', className: 'hd-btn', 'aria-expanded': 'false', 'aria-disabled': 'true' },
    dot, label, st, marks, time);
  const hd = el('h4', { className: 'hd' }, btn);
  const li = el('li', { className: 'steplog' }, hd);
  const view = {
    index, li, hd, btn, dot, label, st, marks, time, earlierBtn: null, earlierBox: null,
    serviceStart: NaN, serviceEnd: NaN, cause: -1,
    status: null, error: '', errorKind: '', errorCode: 0, diagnosis: null, labelText: '', log: null, panel: null,
    promptKey: '',
    expanded: true, userToggled: false, folded: false, startedAt: 0, endedAt: 0, seenRunning: false,
  };
  btn.addEventListener('click', () => {
    if (view.log === null) return;
    view.userToggled = true;
    setExpanded(view, !view.expanded);
  });
  return view;
}

function setText(node, text) {
  if (node.textContent !== text) node.textContent = text;
}

function setExpanded(view, expanded) {
  view.expanded = expanded;
  view.btn.setAttribute('aria-expanded', String(expanded));
  if (view.log === null) return;
  view.log.root.classList.toggle('hidden', !expanded);
  if (expanded && view.log.follow) view.log.pre.scrollTop = view.log.pre.scrollHeight;
}

// Updates the step list in place from a status reply: blocks are made once,
// and afterwards only what changed is touched.
function renderSteps(reply) {
  const steps = asList(reply.steps);
  const list = $('steps');
  if (RUN.views.length !== steps.length) {
    RUN.views = steps.map((_, i) => makeStepView(i));
    list.replaceChildren(...RUN.views.map((v) => v.li));
  }
  const catalogSteps = asList(RUN.feature.steps);
  const done = isSet(reply.done);
  const now = Date.now();
  steps.forEach((item, i) => updateStep(RUN.views[i], asObject(item), steps.length, done,
    asObject(catalogSteps[i]), now));
  collapseFinished();
  RUN.lastPollAt = now;
  $('runLogBtn').classList.toggle('hidden', !RUN.views.some((v) => v.log !== null));
}

function statusText(status, done, optional, errorKind) {
  if (status === 'pending' && done) return 'not run';
  if (status === 'failed' && errorKind === 'cancelled') return 'cancelled';
  if (status === 'failed' && optional) return 'failed (optional — setup went on)';
  if (status === 'skipped') return 'skipped — done in the previous run';
  return status;
}

function updateStep(view, s, count, done, catalogStep, now) {
  const status = textOf(s.status);
  const label = textOf(s.label);
  view.labelText = label;
  view.error = textOf(s.error);
  view.errorKind = textOf(s.errorKind);
  view.errorCode = Number.isSafeInteger(s.errorCode) ? s.errorCode : 0;
  view.diagnosis = diagnosisOf(s.diagnosis);
  view.serviceStart = serviceTime(s.startedAt);
  view.serviceEnd = serviceTime(s.finishedAt);
  view.optional = isSet(catalogStep.optional);
  setText(view.label, label);
  setText(view.st, statusText(status, done, view.optional, view.errorKind));
  const dotClass = 'dot ' + status;
  if (view.dot.className !== dotClass) view.dot.className = dotClass;

  if (view.status !== status) {
    const ended = status === 'success' || status === 'failed';
    if (status === 'running' && !view.seenRunning) {
      // It started after the previous poll (or the run start), which did not
      // see it running.
      view.seenRunning = true;
      view.startedAt = RUN.lastPollAt;
    }
    if (ended && view.seenRunning && view.endedAt === 0) view.endedAt = now;
    announceStep(view, status, count);
    view.status = status;
  }

  const added = textOf(s.outputAppend);
  if (view.log !== null && s.outputReset === true) view.log.reset();
  if (added !== '' && view.log === null) {
    const name = fileNamePart(RUN.feature.id) + '-' + fileNamePart(s.id || 'step-' + (view.index + 1)) + '.log';
    view.log = new StepLog(label, name);
    view.log.onMarks = (errors, warnings) => showMarks(view, errors, warnings);
    view.log.pre.id = 'stepout' + view.index;
    view.li.append(view.log.root);
    view.btn.removeAttribute('aria-disabled');
    view.btn.setAttribute('aria-controls', view.log.root.id = 'stepbox' + view.index);
    setExpanded(view, view.expanded);
  }
  if (view.log !== null) view.log.append(added, s.outputAppendLines);
  updateSignIn(view, status === 'running' && view.log !== null ? view.log.prompt : null);
  if (status === 'skipped') offerEarlierOutput(view, s);
  updateTime(view);
}

// A time the service gives ("2026-12-17T09:26:27.123Z") in milliseconds, or
// NaN when there is none.
function serviceTime(value) {
  return typeof value === 'string' && value !== '' ? Date.parse(value) : NaN;
}

function plural(n, word) {
  return n + ' ' + word + (n === 1 ? '' : 's');
}

// The step header's count of error and warning lines in its output.
function showMarks(view, errors, warnings) {
  const parts = [];
  if (errors > 0) parts.push(plural(errors, 'error'));
  if (warnings > 0) parts.push(plural(warnings, 'warning'));
  setText(view.marks, parts.join(', '));
  view.marks.className = 'marks' + (errors > 0 ? ' has-err' : warnings > 0 ? ' has-warn' : '');
}

// A step skipped in a retry is one line, with a button that shows its output
// from the run that did it (when this tab started the retry and so knows
// that run).
function offerEarlierOutput(view, s) {
  if (view.earlierBtn !== null || RUN.earlier === '') return;
  const stepId = textOf(s.id);
  const button = el('button', { type: 'button', className: 'ghost small earlier', 'aria-expanded': 'false',
    'aria-label': 'Earlier output of “' + view.labelText + '”' }, 'Earlier output');
  view.earlierBtn = button;
  view.hd.classList.add('with-link');
  view.hd.append(button);
  const earlier = RUN.earlier;
  button.addEventListener('click', async () => {
    if (view.earlierBox !== null) {
      const open = view.earlierBox.classList.contains('hidden');
      view.earlierBox.classList.toggle('hidden', !open);
      button.setAttribute('aria-expanded', String(open));
      return;
    }
    button.disabled = true;
    const output = await earlierOutput(earlier, view.index, stepId);
    button.disabled = false;
    if (output === null) {
      announce('The earlier run\'s output could not be read.');
      return;
    }
    const log = new StepLog(view.labelText + ' (earlier run)',
      fileNamePart(RUN === null ? 'run' : RUN.feature.id) + '-' + fileNamePart(stepId) + '-earlier.log');
    log.root.id = 'stepearlier' + view.index;
    log.pre.id = 'stepearlierout' + view.index;
    log.append(output);
    view.earlierBox = log.root;
    view.li.append(log.root);
    button.setAttribute('aria-controls', log.root.id);
    button.setAttribute('aria-expanded', 'true');
  });
}

// The output of a step in an earlier run: where that run skipped the step
// too, the run before it (as far as this page knows). Null when it cannot be
// read.
async function earlierOutput(runId, index, stepId) {
  for (let id = runId, hops = 0; id !== '' && hops < 20; id = EARLIER_RUN.get(id) || '', hops++) {
    let reply;
    try {
      const res = await localFetch('/local/run/status?id=' + encodeURIComponent(id), { cache: 'no-store' });
      if (!res.ok) return null;
      reply = await res.json();
    } catch (e) {
      return null;
    }
    const step = asObject(asList(asObject(reply).steps)[index]);
    if (textOf(step.id) !== stepId) return null;
    if (step.status !== 'skipped') return textOf(step.output);
  }
  return null;
}

function announceStep(view, status, count) {
  const which = 'Step ' + (view.index + 1) + ' of ' + count + ', ' + view.labelText;
  if (status === 'running') announce(which + ', started.');
  else if (status === 'success') announce(which + ', done.');
  else if (status === 'failed') announce(which + ', failed' + (view.optional ? ' (optional).' : '.'));
}

// A finished successful step folds away once a later one has started, unless
// the operator opened or closed it by hand or scrolled back in its output.
// Each step folds once at most.
function collapseFinished() {
  let latest = -1;
  RUN.views.forEach((v, i) => { if (v.status !== 'pending') latest = i; });
  for (const view of RUN.views) {
    if (view.userToggled || view.folded) continue;
    if (view.status === 'skipped') {
      // Done in the earlier run: one line.
      view.folded = true;
      setExpanded(view, false);
      continue;
    }
    if (view.index >= latest || view.status !== 'success') continue;
    if (view.log !== null && !view.log.follow) continue;
    // Warnings and errors are worth a look: such a step stays open.
    if (view.log !== null && (view.log.warnings > 0 || view.log.errorLines.length > 0)) continue;
    view.folded = true;
    setExpanded(view, false);
  }
}

// A step's time: from the service's start and end when it gives them (the
// same after a reload), else as the page saw the step run.
function updateTime(view) {
  let text = '';
  if (!Number.isNaN(view.serviceStart)) {
    if (!Number.isNaN(view.serviceEnd)) text = formatDuration(view.serviceEnd - view.serviceStart);
    else if (view.status === 'running') text = formatDuration(Date.now() - view.serviceStart);
  } else if (view.seenRunning && view.endedAt !== 0) text = formatDuration(view.endedAt - view.startedAt);
  else if (view.seenRunning && view.status === 'running') text = formatDuration(Date.now() - view.startedAt);
  setText(view.time, text);
}

// ---- Sign-in panel ----

function updateSignIn(view, prompt) {
  const key = prompt === null ? '' : JSON.stringify(prompt);
  if (key === view.promptKey) return;
  view.promptKey = key;
  if (view.panel !== null) {
    view.panel.remove();
    view.panel = null;
  }
  if (prompt === null) return;
  view.panel = signInPanel(prompt);
  view.hd.after(view.panel);
  announce(prompt.code
    ? 'Sign-in required: open ' + prompt.url + ' and enter the code ' + prompt.code.split('').join(' ') + '.'
    : 'A device-code sign-in is required; see the step output.');
}

function signInPanel(prompt) {
  const box = el('div', { className: 'signin', role: 'group', 'aria-label': 'Sign-in required' },
    el('p', { className: 'signin-title' }, 'Sign in to continue'));
  if (prompt.code) {
    const address = prompt.link
      ? el('a', { href: prompt.url, target: '_blank', rel: 'noopener noreferrer' }, prompt.url)
      : el('span', {}, prompt.url);
    box.append(el('p', {}, 'Open ', address, ' and enter this code:'));
    const copy = el('button', { type: 'button', className: 'small' }, 'Copy code');
    copy.addEventListener('click', async () => {
      const ok = await copyText(prompt.code);
      copy.textContent = ok ? 'Copied' : 'Copy failed';
      announce(ok ? 'Code copied.' : 'The code could not be copied; select it and copy it by hand.');
      setTimeout(() => { copy.textContent = 'Copy code'; }, 2000);
    });
    box.append(el('div', { className: 'signin-code-row' }, el('code', { className: 'signin-code' }, prompt.code), copy));
  } else {
    box.append(el('p', {}, 'This step asks for a device-code sign-in: follow the instructions in its output below.'));
  }
  box.append(el('p', { className: 'signin-wait' }, el('span', { className: 'spinner', 'aria-hidden': 'true' }),
    'Waiting for you to sign in…'));
  return box;
}

// ---- Result card ----

// Plain words for a failure, from the kind and code the service gives it
// (errorKind and errorCode of a step, writeBackErrorKind and
// writeBackErrorCode of the write-back); error is the service's own text,
// shown as it is only for a kind the page has no words for.
function plainFailure(kind, code, error) {
  switch (kind) {
    case 'exit-status': {
      const shown = code >= 65536 ? '0x' + code.toString(16) : String(code);
      return 'the script ended with exit status ' + shown + (code === 127 ? ' (a command it runs was not found)' : '');
    }
    case 'signal': return 'the script was stopped by a signal';
    case 'cancelled': return 'you cancelled the run';
    case 'digest': return 'the downloaded script does not match its published SHA-256, so it was not run';
    case 'download': return 'the script could not be downloaded' + (code > 0 ? ' (HTTP ' + code + ')' : '');
    case 'http-status': return 'the platform refused the request (HTTP ' + code + ')';
    case 'unreachable': return 'the platform could not be reached';
    case 'unsupported-kind': return 'the catalog gives this step a kind the wizard does not know';
    case 'invalid-step': return 'the catalog does not give this step what it needs to run';
    case 'template': return 'a value in this step refers to itself without end';
    case 'start': return 'the program that runs this step could not be started';
    case 'file': return 'the step\'s files could not be written';
    default: return error;
  }
}

function plainStepError(view) {
  return plainFailure(view.errorKind, view.errorCode, view.error);
}

// The service's diagnosis of a failed step ({cause, fix}, each shown as it
// stands), or null when it gives none.
function diagnosisOf(value) {
  const d = asObject(value);
  const cause = textOf(d.cause);
  const fix = textOf(d.fix);
  return cause !== '' && fix !== '' ? { cause, fix } : null;
}

function diagnosisNode(diagnosis) {
  return el('div', { className: 'diagnosis' },
    el('p', { className: 'diagnosis-cause' }, el('strong', {}, 'Likely cause: '), diagnosis.cause),
    el('p', { className: 'diagnosis-fix' }, el('strong', {}, 'What to do: '), diagnosis.fix));
}

function showResult(reply) {
  const feature = RUN.feature;
  const name = featureName(feature);
  const ok = reply.status === 'success';
  if (ok) DONE.add(feature.id);
  const card = $('runDone');
  card.style.borderColor = ok ? 'var(--pass)' : 'var(--fail)';
  const parts = [];
  let spoken;
  const total = runTime();
  const timeLine = total === '' ? null : el('p', { className: 'help run-time' }, 'Total time: ' + total);
  if (ok) {
    const headline = '✓ ' + textOf(feature.name) + ' configured';
    parts.push(el('h3', { className: 'headline ok', id: 'runDoneTitle', tabIndex: -1 }, headline));
    spoken = headline + '.';
    const writeBack = writeBackOutcome(reply);
    if (writeBack !== null) {
      parts.push(writeBack.node);
      spoken += ' ' + writeBack.spoken;
    }
    for (const view of RUN.views) {
      if (view.status !== 'failed') continue;
      const line = 'Optional step “' + view.labelText + '” failed: ' + plainStepError(view) +
        '. Setup went on without it.';
      parts.push(el('p', { className: 'help explain' }, line));
      spoken += ' ' + line;
    }
    const results = resultsTable(reply);
    if (results !== null) parts.push(results);
    const todo = stillToDo(reply);
    if (todo !== null) {
      parts.push(todo.node);
      spoken += ' ' + todo.spoken;
    }
    parts.push(...runFacts(timeLine));
  } else {
    parts.push(el('h3', { className: 'headline err', id: 'runDoneTitle', tabIndex: -1 }, '✗ Setup did not complete'));
    spoken = 'Setup did not complete.';
    const failed = RUN.views.filter((v) => v.status === 'failed');
    const view = failed.find((v) => !v.optional) || failed[failed.length - 1];
    if (view) {
      offerRetry(RUN.runId, view.labelText);
      const line = 'Step “' + view.labelText + '” failed: ' + plainStepError(view) + '.';
      parts.push(problemNode(line, view.error, 'explain'));
      spoken += ' ' + line;
      if (view.diagnosis !== null) {
        parts.push(diagnosisNode(view.diagnosis));
        spoken += ' Likely cause: ' + view.diagnosis.cause + ' What to do: ' + view.diagnosis.fix;
      }
      view.cause = -1;
      if ((view.errorKind === 'exit-status' || view.errorKind === 'signal') && view.log !== null) {
        // The script's own last word on it, quoted as it printed it.
        view.cause = view.log.causeLine(view.error);
        if (view.cause >= 0) {
          const said = view.log.lineText(view.cause);
          parts.push(el('div', { className: 'cause' }, el('p', {}, 'The script said:'),
            el('pre', { className: 'cause-line', tabIndex: 0 }, said)));
          spoken += ' The script said: ' + said;
        }
      }
      if (view.log !== null) {
        const link = el('a', { href: '#' + view.log.pre.id }, 'Show the output of “' + view.labelText + '”');
        link.addEventListener('click', (ev) => {
          ev.preventDefault();
          if (!view.expanded) setExpanded(view, true);
          view.li.scrollIntoView({ block: 'start' });
          view.log.pre.focus({ preventScroll: true });
          if (view.cause >= 0) view.log.highlightLine(view.cause);
        });
        parts.push(el('p', { className: 'explain' }, link));
      }
      parts.push(doneBefore(view));
    }
    parts.push(...runFacts(timeLine));
  }
  const actions = [];
  if (!ok && RETRY_FROM !== '') {
    const retry = el('button', { type: 'button', id: 'doneRetryBtn' }, $('retryBtn').textContent);
    retry.addEventListener('click', retryRun);
    actions.push(retry);
  }
  // "Run again" fills the form with this run's inputs; it starts nothing.
  const again = el('button', { type: 'button', id: 'runAgainBtn', className: actions.length > 0 ? 'ghost' : '' },
    'Run again');
  again.addEventListener('click', runAgain);
  actions.push(again);
  parts.push(el('div', { className: 'row' }, ...actions));
  // "Back to features" stands beside the heading, the card's first button.
  const back = el('button', { type: 'button', id: 'doneBackBtn', className: 'ghost' }, 'Back to features');
  back.addEventListener('click', backToFeatures);
  parts[0] = el('div', { className: 'done-head' }, parts[0], back);
  card.replaceChildren(...parts);
  card.classList.remove('hidden');
  if (RUN.quiet) {
    // The latest run of a feature just opened: said in a few words, below the form.
    announce('Latest run: ' + (ok ? 'succeeded.' : 'did not complete.'));
    return;
  }
  setTitle((ok ? 'Done: ' : 'Failed: ') + name);
  announce(spoken);
  // The card comes into view with the focus on its heading, which a screen
  // reader reads out.
  card.scrollIntoView({ block: 'start' });
  $('runDoneTitle').focus({ preventScroll: true });
}

// ---- Summary of a run ----

// The keys of the feature's secret variables.
function secretKeys(feature) {
  return new Set(asList(feature.variables).map(asObject).filter(isSecretVariable).map((v) => textOf(v.key)));
}

// Whether a result must not be shown: it has a secret variable's key, the
// service masked a secret in it ("***"), or it holds a secret value the page
// sent.
function isSecretResult(key, value) {
  if (secretKeys(RUN.feature).has(key) || value.includes('***')) return true;
  return asList(RUN.inputs).some((i) => i.secret && i.value !== '' && value.includes(i.value));
}

// The results of the feature's write-back keys with their values (secrets as
// "***"), each value with a copy button; null when the run wrote nothing back.
function resultsTable(reply) {
  if (reply.writeBack !== 'sent' && reply.writeBack !== 'failed') return null;
  const wanted = new Set(asList(RUN.feature.writesBack).map(textOf));
  const results = asObject(reply.results);
  const keys = Object.keys(results).filter((k) => wanted.has(k));
  if (keys.length === 0) return null;
  const rows = keys.map((key) => {
    const value = textOf(results[key]);
    if (isSecretResult(key, value)) {
      return el('tr', { 'data-key': key }, el('th', { scope: 'row' }, key),
        el('td', {}, el('code', { className: 'result-value' }, '***')),
        el('td', {}, el('span', { className: 'help' }, 'Secret — not shown')));
    }
    // The button's name is its word and the result's key.
    const copy = el('button', { type: 'button', className: 'ghost small' });
    const say = (word) => {
      copy.textContent = word;
      copy.setAttribute('aria-label', word + ' ' + key);
    };
    say('Copy');
    copy.addEventListener('click', async () => {
      const copied = await copyText(value);
      say(copied ? 'Copied' : 'Copy failed');
      announce(copied ? key + ' copied.' : 'The value could not be copied; select it and copy it by hand.');
      setTimeout(() => say('Copy'), 2000);
    });
    return el('tr', { 'data-key': key }, el('th', { scope: 'row' }, key),
      el('td', {}, el('code', { className: 'result-value' }, value)), el('td', {}, copy));
  });
  const caption = reply.writeBack === 'sent' ? 'Results written back' : 'Results (not written back)';
  return el('table', { className: 'result-table' }, el('caption', {}, caption),
    el('thead', {}, el('tr', {}, el('th', { scope: 'col' }, 'Result'), el('th', { scope: 'col' }, 'Value'),
      el('th', { scope: 'col' }, el('span', { className: 'sr-only' }, 'Copy')))),
    el('tbody', {}, ...rows));
}

// "Still to do": the feature's manual steps, each with its instructions
// (without the result lines they may hold). Null when it has none.
function stillToDo(reply) {
  const catalogSteps = asList(RUN.feature.steps).map(asObject);
  const items = [];
  const labels = [];
  asList(reply.steps).map(asObject).forEach((s, i) => {
    if (s.kind !== 'manual') return;
    const defined = catalogSteps.find((c) => textOf(c.id) === textOf(s.id)) || asObject(catalogSteps[i]);
    const label = textOf(s.label) || textOf(defined.label);
    const text = textOf(defined.manualInstructions).split('\n')
      .filter((line) => !line.startsWith(RESULT_MARKER)).join('\n').trim();
    labels.push(label);
    items.push(el('li', {}, el('strong', { className: 'todo-label' }, label),
      text === '' ? null : el('p', { className: 'todo-text wrap-text' }, text)));
  });
  if (items.length === 0) return null;
  return {
    node: el('section', { className: 'summary-part', 'aria-labelledby': 'runTodoTitle' },
      el('h4', { id: 'runTodoTitle' }, 'Still to do'), el('ul', { className: 'todo' }, ...items)),
    spoken: 'Still to do: ' + labels.join(', ') + '.',
  };
}

// The run's id, start, time and inputs.
function runFacts(timeLine) {
  const starts = RUN.views.map((v) => v.serviceStart).filter((t) => !Number.isNaN(t));
  const facts = [el('p', { className: 'help run-id' }, 'Run id: ' + textOf(RUN.runId))];
  if (starts.length > 0) {
    const at = new Date(Math.min(...starts));
    facts.push(el('p', { className: 'help run-start' }, 'Started: ',
      el('time', { dateTime: at.toISOString() }, at.toLocaleString())));
  }
  if (timeLine !== null) facts.push(timeLine);
  const inputs = el('div', { className: 'run-inputs' });
  if (RUN.inputs !== null) fillInputs(inputs, RUN.inputs);
  else RUN.inputsRead = readInputs(RUN, inputs);
  return [el('section', { className: 'summary-part', 'aria-labelledby': 'runFactsTitle' },
    el('h4', { id: 'runFactsTitle' }, 'This run'), ...facts, el('h5', {}, 'Inputs'), inputs)];
}

function fillInputs(box, inputs) {
  if (inputs.length === 0) {
    box.replaceChildren(el('p', { className: 'help' }, 'None.'));
    return;
  }
  box.replaceChildren(el('dl', {}, ...inputs.map((i) => el('div', { 'data-key': i.key },
    el('dt', {}, i.label), el('dd', {}, shownInput(i))))));
}

// The inputs of a run this page did not start (it was reloaded since): the
// variables of the run's start record in the audit journal, which the service
// keeps with its secrets masked.
async function readInputs(run, box) {
  box.replaceChildren(el('p', { className: 'help' }, 'Reading the inputs…'));
  let given = null;
  try {
    const res = await localFetch('/local/run/journal?id=' + encodeURIComponent(run.runId), { cache: 'no-store' });
    const lines = res.ok ? (await res.text()).split('\n') : [];
    for (const line of lines) {
      if (line.trim() === '') continue;
      const record = asObject(JSON.parse(line));
      if (record.type === 'run-start') given = asObject(record.variables);
    }
  } catch (e) {
    given = null;
  }
  if (RUN !== run) return;
  if (given === null) {
    box.replaceChildren(el('p', { className: 'help' }, 'The inputs of this run are not known here.'));
    return;
  }
  const inputs = [];
  for (const item of asList(run.feature.variables)) {
    const v = asObject(item);
    const key = textOf(v.key);
    if (!Object.hasOwn(given, key)) continue;
    inputs.push({ key, label: textOf(v.label) || key, value: textOf(given[key]), secret: isSecretVariable(v) });
  }
  run.inputs = inputs;
  fillInputs(box, inputs);
}

// What the failed run did before the step that failed: its steps that
// succeeded, and those done in the run it carried on from.
function doneBefore(failed) {
  const done = RUN.views.filter((v) => v.index < failed.index && (v.status === 'success' || v.status === 'skipped'));
  const list = done.length === 0
    ? el('p', { className: 'help' }, 'Nothing was done before it.')
    : el('ul', { className: 'done-list' }, ...done.map((v) => el('li', {}, v.labelText,
      v.status === 'skipped' ? el('span', { className: 'help' }, ' (done in the previous run)') : null)));
  return el('section', { className: 'summary-part', 'aria-labelledby': 'runDoneBeforeTitle' },
    el('h4', { id: 'runDoneBeforeTitle' }, 'Done before it'), list);
}

// The run's time from the service's times: from the first step's start to the
// last step's end ('' without them).
function runTime() {
  const starts = RUN.views.map((v) => v.serviceStart).filter((t) => !Number.isNaN(t));
  const ends = RUN.views.map((v) => v.serviceEnd).filter((t) => !Number.isNaN(t));
  if (starts.length === 0 || ends.length === 0) return '';
  return formatDuration(Math.max(...ends) - Math.min(...starts));
}

// What became of the write-back, from the reply's writeBack members: the
// feature's write-back keys that had results, or the failure. Null when
// nothing was written back.
function writeBackOutcome(reply) {
  if (reply.writeBack === 'sent') {
    const wanted = new Set(asList(RUN.feature.writesBack).map(textOf));
    const keys = Object.keys(asObject(reply.results)).filter((k) => wanted.has(k));
    const saved = 'Results saved: ' + keys.join(', ');
    return { node: el('div', { className: 'help results' }, saved), spoken: saved + '.' };
  }
  if (reply.writeBack === 'failed') {
    const error = textOf(reply.writeBackError);
    const code = Number.isSafeInteger(reply.writeBackErrorCode) ? reply.writeBackErrorCode : 0;
    const plain = 'The results could not be written back to VELMO: ' +
      plainFailure(textOf(reply.writeBackErrorKind), code, error) + '.';
    return { node: problemNode(plain, error, 'err results-failed'), spoken: plain };
  }
  return null;
}

// The steps' output, then the run's records from the wizard's audit journal
// (left out when the journal cannot be read).
async function downloadRunLog() {
  if (RUN === null) return;
  const run = RUN;
  const parts = run.views.map((v) => '== ' + (v.index + 1) + '. ' + v.labelText + ' — ' + textOf(v.st.textContent) +
    ' ==\n' + (v.log !== null ? plainOutput(v.log.text) : ''));
  try {
    const res = await localFetch('/local/run/journal?id=' + encodeURIComponent(run.runId), { cache: 'no-store' });
    const records = res.ok ? await res.text() : '';
    if (records !== '') parts.push('== Audit journal records ==\n' + records);
  } catch (e) {
    // The output alone is still worth having.
  }
  downloadText('velmo-' + fileNamePart(run.feature.id) + '-' + fileNamePart(run.runId) + '.log', parts.join('\n'));
}

// "Retry from <step>" beside "Run setup": a new run that skips what the failed
// run did and starts at the step that failed.
function offerRetry(runId, label) {
  RETRY_FROM = textOf(runId);
  const button = $('retryBtn');
  button.textContent = 'Retry from ' + (label.trim() || 'the failed step');
  show('retryBtn');
}

function retryRun() {
  if (RETRY_FROM !== '') runFeature(RETRY_FROM);
}

// "Back to features" and "← All features": the picker, at its address.
function backToFeatures() {
  noteAddress(PICKER_ADDRESS, false);
  HISTORY.seq++;
  showPickerView();
}

function showPickerView() {
  clearProgress();
  VIEW_SEQ++;
  $('runBtn').disabled = false;
  hide('screen-feature');
  show('screen-features');
  renderFeatures();
  setTitle('Choose a feature');
  returnToOpenedCard();
}
