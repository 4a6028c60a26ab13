// What the page itself asks for, counted inside the page as it happens, so a
// test can say "nothing more was asked" after a known event instead of
// waiting for a while: the page's fetch() calls by path, its status requests
// (made through the status worker or by fetch), the interval timers it set
// up, whether each ever asked for a status and whether it was cleared, and
// the workers it ended. Counted from the moment watchPageCalls is called in
// the current document (a reload starts afresh).

export async function watchPageCalls(page) {
  await page.evaluate(() => {
    if (window.__pageCalls) return;
    const state = { fetches: {}, statusAsks: 0, intervals: new Map(), workersEnded: 0 };
    window.__pageCalls = state;
    const pathOf = (url) => new URL(String(url), location.href).pathname;
    const isStatus = (url) => pathOf(url) === '/local/run/status';

    const fetchOriginal = window.fetch;
    window.fetch = function (input, init) {
      const path = pathOf(input instanceof Request ? input.url : input);
      state.fetches[path] = (state.fetches[path] ?? 0) + 1;
      if (path === '/local/run/status') state.statusAsks++;
      return fetchOriginal.call(this, input, init);
    };
    const postOriginal = Worker.prototype.postMessage;
    Worker.prototype.postMessage = function (message, ...rest) {
      if (message && typeof message.url === 'string' && isStatus(message.url)) state.statusAsks++;
      return postOriginal.call(this, message, ...rest);
    };
    const terminateOriginal = Worker.prototype.terminate;
    Worker.prototype.terminate = function () {
      state.workersEnded++;
      return terminateOriginal.call(this);
    };
    const setOriginal = window.setInterval;
    const clearOriginal = window.clearInterval;
    window.setInterval = function (fn, delay, ...args) {
      const entry = { delay, asked: false, cleared: false };
      const id = setOriginal.call(window, function () {
        const before = state.statusAsks;
        if (typeof fn === 'function') fn.apply(this, args);
        if (state.statusAsks > before) entry.asked = true;
      }, delay);
      state.intervals.set(id, entry);
      return id;
    };
    window.clearInterval = function (id) {
      const entry = state.intervals.get(id);
      if (entry) entry.cleared = true;
      return clearOriginal.call(window, id);
    };
  });
}

// The counts so far: fetches (path -> calls), statusAsks, pollers (the
// interval timers that asked for a status at least once, each { cleared }),
// workersEnded. Lets the page finish the task it is in first.
export async function pageCalls(page) {
  await page.evaluate(() => new Promise((resolve) => setTimeout(resolve, 0)));
  return page.evaluate(() => {
    const state = window.__pageCalls;
    return {
      fetches: { ...state.fetches },
      statusAsks: state.statusAsks,
      pollers: [...state.intervals.values()].filter((e) => e.asked).map((e) => ({ cleared: e.cleared })),
      workersEnded: state.workersEnded,
    };
  });
}
