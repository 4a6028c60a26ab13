// ---- Status requests ----------------------------------------------------------
//
// A status reply carries every step's whole output. Reading and parsing a reply
// of megabytes would hold the page's thread for too long, so a worker does it
// and hands over each step's output as what is new since its previous reply:
// `outputAppend` (text to add) and `outputReset` (true when the output no longer
// continues what was handed over, which then starts afresh). Without worker
// support the page does the same itself.

// Turns a status reply into one whose steps carry outputAppend/outputReset
// instead of output, and outputAppendLines, the number of line feeds in
// outputAppend. `shown` holds the outputs handed over so far, per step, and is
// updated. Runs in the worker as well, so it uses nothing from outside.
function statusDelta(shown, reply) {
  const out = reply !== null && typeof reply === 'object' && !Array.isArray(reply) ? Object.assign({}, reply) : {};
  const steps = Array.isArray(out.steps) ? out.steps : [];
  out.steps = steps.map((item, i) => {
    const s = item !== null && typeof item === 'object' && !Array.isArray(item) ? Object.assign({}, item) : {};
    const output = s.output === undefined || s.output === null ? '' : String(s.output);
    const before = shown[i] === undefined ? '' : shown[i];
    delete s.output;
    s.outputAppend = '';
    s.outputReset = false;
    if (output === before || before.startsWith(output)) {
      // Nothing new, or an older picture of the same output.
    } else if (output.startsWith(before)) {
      s.outputAppend = output.slice(before.length);
      shown[i] = output;
    } else {
      s.outputAppend = output;
      s.outputReset = true;
      shown[i] = output;
    }
    let lines = 0;
    for (let at = s.outputAppend.indexOf('\n'); at !== -1; at = s.outputAppend.indexOf('\n', at + 1)) lines++;
    s.outputAppendLines = lines;
    return s;
  });
  return out;
}

// The worker's side: {url, seq} in, {seq, ok, reply} out.
function statusWorkerMain() {
  const shown = [];
  self.onmessage = async (ev) => {
    const { url, seq } = ev.data;
    let reply;
    try {
      const res = await fetch(url, { cache: 'no-store', credentials: 'same-origin' });
      if (!res.ok) {
        self.postMessage({ seq, ok: false });
        return;
      }
      reply = await res.json();
    } catch (e) {
      self.postMessage({ seq, ok: false });
      return;
    }
    self.postMessage({ seq, ok: true, reply: statusDelta(shown, reply) });
  };
}

// Fetches a run's status, one request at a time. fetch() resolves with the
// reply in delta form, or null when the request failed or the reply was no 2xx
// JSON. close() ends the worker and any request still out.
class StatusSource {
  constructor(runId) {
    this.url = new URL('/local/run/status?id=' + encodeURIComponent(runId), location.href).href;
    this.shown = [];
    this.pending = new Map();
    this.seq = 0;
    this.worker = null;
    this.restart = false;  // the next reply here starts every output afresh
    this.closed = false;
    this.inFlight = 0;
    try {
      const source = statusDelta.toString() + '\n(' + statusWorkerMain.toString() + ')();\n';
      const blobUrl = URL.createObjectURL(new Blob([source], { type: 'text/javascript' }));
      this.worker = new Worker(blobUrl);
      setTimeout(() => URL.revokeObjectURL(blobUrl), 10000);
      this.worker.onmessage = (ev) => {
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
      if (this.worker !== null) this.worker.postMessage({ url: this.url, seq });
      else this.fetchHere(seq);
    });
  }

  async fetchHere(seq) {
    let reply = null;
    try {
      const res = await fetch(this.url, { cache: 'no-store' });
      if (res.ok) reply = statusDelta(this.shown, await res.json());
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
    this.inFlight--;
    const resolve = this.pending.get(seq);
    this.pending.delete(seq);
    if (resolve) resolve(this.closed ? null : reply);
  }

  // A worker that cannot run: the requests it had are asked again here.
  fallBack() {
    if (this.worker === null) return;
    this.worker.terminate();
    this.worker = null;
    this.shown = [];
    this.restart = true;
    for (const seq of this.pending.keys()) this.fetchHere(seq);
  }

  // Ends the requests: whatever they answer from now on is dropped. A request
  // still out is let finish, and the worker ends after it.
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
