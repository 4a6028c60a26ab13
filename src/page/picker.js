// ---- Feature picker -----------------------------------------------------------

// More features than this get a search box above the grid.
const SEARCH_FROM = 9;
// Set once "Finish & close" has been confirmed: leaving the page then asks
// nothing more.
let QUITTING = false;
// Position in the grid of the card whose feature view is open, so that leaving
// the view returns to it.
let OPENED_CARD = -1;
let SEARCH_TIMER = 0;

function renderFeatures() {
  const grid = $('featGrid');
  const features = catalogFeatures();
  grid.replaceChildren();
  features.forEach((item, index) => {
    const f = asObject(item);
    const card = el('li', { className: 'feat', 'data-index': index });
    let badgeId = null;
    // The latest run of the feature says how it stands.
    const run = RUNS.get(f.id);
    if (run && !run.done) {
      badgeId = 'featBadge' + index;
      card.append(el('span', { className: 'badge badge-run', id: badgeId }, 'Running…'));
    } else if (run && run.status !== 'success') {
      badgeId = 'featBadge' + index;
      card.append(run.cancelled ? el('span', { className: 'badge badge-cancelled', id: badgeId }, '⊘ Cancelled')
        : el('span', { className: 'badge badge-failed', id: badgeId }, '✗ Failed'));
    } else if ((run && run.status === 'success') || DONE.has(f.id)) {
      badgeId = 'featBadge' + index;
      card.append(el('span', { className: 'badge badge-done', id: badgeId }, '✓ Done'));
    } else if (isSet(f.recommended)) {
      badgeId = 'featBadge' + index;
      card.append(el('span', { className: 'badge badge-rec', id: badgeId }, 'Recommended'));
    }
    const descId = 'featDesc' + index;
    const name = textOf(f.name);
    // A long name is cut after two lines; its title holds it whole.
    const open = el('button', {
      type: 'button', className: 'feat-open', title: name,
      'aria-describedby': (badgeId ? badgeId + ' ' : '') + descId,
    }, el('span', { className: 'feat-name' }, name));
    if (name.trim() === '') open.setAttribute('aria-label', 'Unnamed feature ' + (index + 1));
    card.append(
      el('div', { className: 'icon', 'aria-hidden': 'true' }, isSet(f.icon) ? textOf(f.icon) : GEAR),
      el('h3', {}, open),
      el('p', { id: descId, title: textOf(f.description) }, textOf(f.description)),
      el('div', { className: 'meta' }, ...chipNodes(f, ' login')));
    const id = f.id;
    // The whole card opens the feature; the button inside gives it a keyboard stop.
    card.addEventListener('click', () => openFeatureCard(id, index));
    grid.append(card);
  });
  const searchable = features.length >= SEARCH_FROM;
  $('featSearchRow').classList.toggle('hidden', !searchable);
  if (!searchable) $('featSearch').value = '';
  applySearch(false);
}

// Shows the cards whose name or description holds every word of the search
// text, in any letter case.
function applySearch(announceCount) {
  const words = $('featSearch').value.toLowerCase().split(/\s+/).filter((w) => w !== '');
  const features = catalogFeatures();
  let shown = 0;
  for (const card of $('featGrid').children) {
    const f = asObject(features[Number(card.dataset.index)]);
    const text = (textOf(f.name) + '\n' + textOf(f.description)).toLowerCase();
    const match = words.every((w) => text.includes(w));
    card.classList.toggle('hidden', !match);
    if (match) shown++;
  }
  let summary = '';
  if (words.length > 0) {
    summary = shown === 0 ? 'No feature matches “' + $('featSearch').value.trim() + '”.'
      : shown + ' of ' + features.length + ' features match.';
  }
  $('featCount').textContent = summary;
  if (announceCount && summary !== '') {
    clearTimeout(SEARCH_TIMER);
    SEARCH_TIMER = setTimeout(() => announce(summary), 600);
  }
}

// After leaving a feature view: the card that was opened gets the focus and
// comes into view.
function returnToOpenedCard() {
  const card = $('featGrid').children[OPENED_CARD];
  if (!card || card.classList.contains('hidden')) {
    focusElement($('pickTitle'));
    return;
  }
  card.querySelector('.feat-open').focus({ preventScroll: true });
  card.scrollIntoView({ block: 'center' });
}

// Asks the service for its runs and takes them in: the whole list for the
// run history, the latest run of each feature, and, with takeDone (when the
// page comes back after a reload), the features with a successful run.
// Re-renders the grid when the picker shows and a badge changed. False when
// the list could not be had. A call while a request is out is answered by
// one more request after it (one for all such calls), so that no change is
// missed.
let RUNS_BUSY = false;
// The answer to the calls made while a request was out, and its resolver.
let RUNS_AGAIN = null;
let RUNS_AGAIN_RESOLVE = null;
// How many runs the last list showed running.
let LISTED_RUNNING = 0;
async function refreshRuns(takeDone) {
  if (RUNS_BUSY) {
    if (RUNS_AGAIN === null) {
      RUNS_AGAIN = new Promise((resolve) => { RUNS_AGAIN_RESOLVE = resolve; });
    }
    return RUNS_AGAIN;
  }
  RUNS_BUSY = true;
  const answer = await fetchRuns(takeDone);
  RUNS_BUSY = false;
  if (RUNS_AGAIN !== null) {
    const resolve = RUNS_AGAIN_RESOLVE;
    RUNS_AGAIN = null;
    refreshRuns(takeDone).then(resolve);
  }
  return answer;
}

async function fetchRuns(takeDone) {
  let list = null;
  try {
    const res = await localFetch('/local/runs', { cache: 'no-store' });
    const body = await res.text();
    if (res.ok) list = asList(asObject(JSON.parse(body)).runs);
  } catch (e) {
    list = null;
  }
  if (list === null) return false;
  LISTED_RUNNING = list.filter((r) => !isSet(asObject(r).done)).length;
  const before = JSON.stringify([...RUNS]) + [...DONE].join('\n');
  // The list holds the runs in the order they started, so the last of a
  // feature's runs is its latest.
  const listed = new Set(list.map((item) => textOf(asObject(item).id)));
  for (const item of list) {
    const r = asObject(item);
    const featureId = r.featureId;
    const known = RUNS.get(featureId);
    // A run this page started after the list was made stays.
    if (known && !known.done && !listed.has(known.id)) continue;
    RUNS.set(featureId, { id: textOf(r.id), done: isSet(r.done), status: textOf(r.status), cancelled: isSet(r.cancelled) });
    if (takeDone && r.status === 'success') DONE.add(featureId);
  }
  takeRunList(list);
  const after = JSON.stringify([...RUNS]) + [...DONE].join('\n');
  const picker = $('screen-features');
  if (before !== after && picker !== null && !picker.classList.contains('hidden')) {
    const focused = document.activeElement;
    const index = focused && focused.closest('.feat') ? focused.closest('.feat').dataset.index : null;
    renderFeatures();
    if (index !== null) $('featGrid').children[Number(index)]?.querySelector('.feat-open')?.focus();
  }
  return true;
}

// How many runs are still running, as far as the page knows.
function runningRuns() {
  let n = 0;
  for (const r of RUNS.values()) if (!r.done) n++;
  return n;
}

async function quit() {
  // Runs still going are cancelled by the quit: the operator says so first.
  const running = (await refreshRuns()) ? LISTED_RUNNING : runningRuns();
  if (running > 0 && !window.confirm((running === 1 ? '1 run is still running and will be cancelled.'
    : running + ' runs are still running and will be cancelled.') + ' Finish and close anyway?')) return;
  QUITTING = true;
  $('quitBtn').disabled = true;
  try {
    await localFetch('/local/quit', { method: 'POST' });
  } catch (e) {
    // The service may already be gone; the tab is finished either way.
  }
  stopPoll();
  const heading = el('h1', { className: 'sec', tabIndex: -1 }, 'Setup wizard closed.');
  document.body.replaceChildren(el('main', { className: 'wrap' },
    el('div', { className: 'card' }, heading, el('p', { className: 'help' }, 'You can close this tab.'))));
  setTitle('Closed');
  heading.focus();
}
