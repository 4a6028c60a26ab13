// ---- Status requests ----------------------------------------------------------
//
// Each status request names, per step, how many bytes of output the page has
// (`since`), and the service answers with only what came after: `output` from
// `outputOffset` on, and `outputLength`, the whole output's length. A poll that
// finds nothing new is small whatever the output's size. The first reply of a
// run shown afresh (after a reload, say) may still carry megabytes, so a worker
// reads and parses the replies and hands over each step's output as
// `outputAppend` (text to add) and `outputReset` (true when the text does not
// continue what was handed over and starts the output afresh). Without worker
// support the page does the same itself.

// Turns a status reply into one whose steps carry outputAppend/outputReset
// instead of output, and outputAppendLines, the number of line feeds in
// outputAppend. `lengths` holds the bytes of each step's output handed over so
// far and is updated. Runs in the worker as well, so it uses nothing from
// outside.
function statusDelta(lengths, reply) {
  const out = reply !== null && typeof reply === 'object' && !Array.isArray(reply) ? Object.assign({}, reply) : {};
  const steps = Array.isArray(out.steps) ? out.steps : [];
  out.steps = steps.map((item, i) => {
    const s = item !== null && typeof item === 'object' && !Array.isArray(item) ? Object.assign({}, item) : {};
    const output = s.output === undefined || s.output === null ? '' : String(s.output);
    const have = lengths[i] === undefined ? 0 : lengths[i];
    const offset = Number.isSafeInteger(s.outputOffset) ? s.outputOffset : 0;
    const length = Number.isSafeInteger(s.outputLength) ? s.outputLength : offset;
    delete s.output;
    s.outputAppend = '';
    s.outputReset = false;
    if (offset === have || offset === 0) {
      // What follows the text handed over, or the output from its start.
      s.outputAppend = output;
      s.outputReset = offset !== have;
      lengths[i] = length;
    } else {
      // An older picture, or one that does not line up: the output starts
      // afresh, and the next request asks for all of it.
      s.outputReset = true;
      lengths[i] = 0;
    }
    let lines = 0;
    for (let at = s.outputAppend.indexOf('\n'); at !== -1; at = s.outputAppend.indexOf('\n', at + 1)) lines++;
    s.outputAppendLines = lines;
    return s;
  });
  return out;
}

// The status address with the byte counts the page has.
function statusUrl(base, lengths) {
  return base + '&since=' + lengths.map((n) => (n === undefined ? 0 : n)).join(',');
}

// The worker's side: {url, seq, token} in, {seq, ok, reply, forbidden} out
// (forbidden: the wizard refused the token).
function statusWorkerMain() {
  const lengths = [];
  self.onmessage = async (ev) => {
    const { url, seq, token } = ev.data;
    let reply;
    try {
      const headers = token === null ? {} : { 'X-Velmo-Token': token };
      const res = await fetch(statusUrl(url, lengths), { cache: 'no-store', headers });
      if (!res.ok) {
        self.postMessage({ seq, ok: false, forbidden: res.status === 403 });
        return;
      }
      reply = await res.json();
    } catch (e) {
      self.postMessage({ seq, ok: false });
      return;
    }
    self.postMessage({ seq, ok: true, reply: statusDelta(lengths, reply) });
  };
}

// Status requests of the whole page under way: polls wait while one is out,
// so that the page never has two at once, even while one poller replaces
// another.
let STATUS_IN_FLIGHT = 0;

// Fetches a run's status, one request at a time. fetch() resolves with the
// reply in delta form, or null when the request failed or the reply was no 2xx
// JSON. close() ends the worker and any request still out.
class StatusSource {
  constructor(runId) {
    this.url = new URL('/local/run/status?id=' + encodeURIComponent(runId), location.href).href;
    this.lengths = [];
    this.pending = new Map();
    this.seq = 0;
    this.worker = null;
    this.restart = false;  // the next reply here starts every output afresh
    this.closed = false;
    this.inFlight = 0;
    try {
      const source = statusDelta.toString() + '\n' + statusUrl.toString() + '\n(' +
        statusWorkerMain.toString() + ')();\n';
      const blobUrl = URL.createObjectURL(new Blob([source], { type: 'text/javascript' }));
      this.worker = new Worker(blobUrl);
      setTimeout(() => URL.revokeObjectURL(blobUrl), 10000);
      this.worker.onmessage = (ev) => {
        if (ev.data.forbidden) showTokenScreen();
        this.settle(ev.data.seq, ev.data.ok ? ev.data.reply : null);
        if (this.closed) this.close();
      };
      this.worker.onerror = () => this.fallBack();
    } catch (e) {
      this.worker = null;
    }
  }

  fetch() {
    if (this.closed) return Promise.resolve(null);
    const seq = ++this.seq;
    return new Promise((resolve) => {
      this.pending.set(seq, resolve);
      this.inFlight++;
      STATUS_IN_FLIGHT++;
      if (this.worker !== null) this.worker.postMessage({ url: this.url, seq, token: TOKEN });
      else this.fetchHere(seq);
    });
  }

  async fetchHere(seq) {
    let reply = null;
    try {
      const res = await localFetch(statusUrl(this.url, this.lengths), { cache: 'no-store' });
      if (res.ok) reply = statusDelta(this.lengths, await res.json());
      if (reply !== null && this.restart) {
        this.restart = false;
        for (const s of reply.steps) s.outputReset = true;
      }
    } catch (e) {
      reply = null;
    }
    this.settle(seq, reply);
  }

  settle(seq, reply) {
    if (this.inFlight > 0) {
      this.inFlight--;
      STATUS_IN_FLIGHT--;
    }
    const resolve = this.pending.get(seq);
    this.pending.delete(seq);
    if (resolve) resolve(this.closed ? null : reply);
  }

  // A worker that cannot run: the requests it had are asked again here.
  fallBack() {
    if (this.worker === null) return;
    this.worker.terminate();
    this.worker = null;
    this.lengths = [];
    this.restart = true;
    for (const seq of this.pending.keys()) this.fetchHere(seq);
  }

  // Ends the requests: whatever they answer from now on is dropped. A request
  // still out is let finish (and still counts as in flight), and the worker
  // ends after it.
  close() {
    this.closed = true;
    for (const resolve of this.pending.values()) resolve(null);
    this.pending.clear();
    if (this.worker !== null && this.inFlight <= 0) {
      this.worker.terminate();
      this.worker = null;
    }
  }
}
