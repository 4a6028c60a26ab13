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
$('runBtn').addEventListener('click', runFeature);
$('runLogBtn').addEventListener('click', downloadRunLog);
$('fForm').addEventListener('submit', (ev) => ev.preventDefault());
setTitle('Connect');
