// ---- Start-up -----------------------------------------------------------------

$('connectHelp').textContent = 'Paste an organization API key (' + CONFIG.portalName +
  ' → Connections → API Keys). The wizard uses it to load the feature catalog and write results back to your org.';
$('apiBase').value = CONFIG.defaultApiBase;
$('apiKey').placeholder = CONFIG.keyPrefix + '...';
$('connectForm').addEventListener('submit', connect);
$('cancelConnectBtn').addEventListener('click', cancelConnect);
$('quitBtn').addEventListener('click', quit);
$('featSearch').addEventListener('input', () => applySearch(true));
$('backBtn').addEventListener('click', backToFeatures);
$('runBtn').addEventListener('click', () => runFeature());
$('checkBtn').addEventListener('click', () => {
  openFoldedForm();
  checkFeature();
});
$('formFoldBtn').addEventListener('click', toggleFoldedForm);
$('retryBtn').addEventListener('click', retryRun);
$('cancelRunBtn').addEventListener('click', cancelRun);
$('changeConnBtn').addEventListener('click', showConnect);
$('runLogBtn').addEventListener('click', downloadRunLog);
$('fForm').addEventListener('submit', (ev) => ev.preventDefault());
// Back, Forward and links to a view's address. Moving between two entries
// of this document fires both; the second finds its view shown.
window.addEventListener('popstate', onAddressChange);
window.addEventListener('hashchange', onAddressChange);
setTitle('Connect');

// Leaving the page while a run is running asks first; the run itself would go
// on in the service.
window.addEventListener('beforeunload', (ev) => {
  if (QUITTING || runningRuns() === 0) return;
  ev.preventDefault();
  ev.returnValue = '';
});

// While the picker shows runs that are running, their badges follow the list.
const RUNS_WATCH = setInterval(() => {
  const picker = $('screen-features');
  if (picker === null) {
    clearInterval(RUNS_WATCH);  // the wizard is closed
    return;
  }
  if (!picker.classList.contains('hidden') && runningRuns() > 0) refreshRuns();
}, POLL_MS);

// After a reload the page comes back connected when the service is: the kept
// catalog and the runs so far. The document is marked ready once that is
// settled either way.
async function restore() {
  try {
    const res = await localFetch('/local/catalog', { cache: 'no-store' });
    // The body is read either way, so that the request ends.
    const body = await res.text();
    if (res.ok) {
      const catalog = JSON.parse(body);
      await refreshRuns(true);
      if (CATALOG === null && CONNECTING === null && !$('screen-connect').classList.contains('hidden')) {
        showPicker(catalog);
      }
    }
  } catch (e) {
    // Not connected, or the service is not answering: the connect screen stays.
  }
  document.documentElement.dataset.ready = 'true';
}

// A tab without the wizard's token (opened on the bare address, from a
// bookmark, or holding the token of an earlier start) cannot use the wizard;
// it says where the way in is. Final, like the closed screen.
let TOKEN_SCREEN = false;
function showTokenScreen() {
  if (TOKEN_SCREEN || $('screen-token') === null) return;
  TOKEN_SCREEN = true;
  stopPoll();
  for (const section of document.querySelectorAll('[id^="screen-"]')) section.classList.add('hidden');
  $('tokenOrigin').textContent = location.origin + '/?token=';
  show('screen-token');
  setTitle('Open the address from the console');
  focusElement($('tokenTitle'));
}

if (TOKEN === null) {
  showTokenScreen();
  document.documentElement.dataset.ready = 'true';
} else {
  restore();
}
