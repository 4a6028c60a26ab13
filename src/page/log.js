// ---- Step output --------------------------------------------------------------
//
// A step's output only ever grows, so its block only ever appends: text that is
// already shown is never rebuilt, and a selection in it survives every poll.
// Only the last LOG_KEEP_LINES lines stay in the document; the whole text stays
// in memory for "Show all", Copy and Download.

const LOG_KEEP_LINES = 2000;
// Plain lines are kept in blocks of at most this many lines, the unit in which
// old lines leave the document.
const LOG_SEGMENT_LINES = 100;
// Lines put into the document in one task.
const LOG_RENDER_LINES = 200;
const RESULT_MARKER = '##VELMO-RESULT##';
const ADDRESS = /https?:\/\/[^\s"'<>`]+/g;
// Lines that read like a failure on standard error: the wizard's own "ERROR: "
// line, shells, PowerShell error records, Python tracebacks.
const FAILURE_LINE = new RegExp([
  '^(ERROR|FATAL|Error|Fatal|error|fatal)\\b\\s*:',
  '^[A-Za-z.]*(Error|Exception)\\s*:',
  ': (command not found|No such file or directory|Permission denied)$',
  '^Traceback \\(most recent call last\\)',
  '^At (line:\\d+ char:\\d+|[^\\n]*:\\d+ char:\\d+)$',
  '^\\s+\\+ (CategoryInfo|FullyQualifiedErrorId)\\s*:',
].join('|'));
const WARNING_LINE = /^(WARNING|Warning|warning)\b\s*:/;
// Texts that ask for a device-code sign-in.
const SIGNIN_WORDS = /enter the code|devicelogin|user_code|devicecode/i;

function isHttps(address) {
  try {
    return new URL(address).protocol === 'https:';
  } catch (e) {
    return false;
  }
}

function trimAddress(address) {
  return address.replace(/[.,;:!?)\]}'"]+$/, '');
}

// The device-code sign-in that a line asks for: {url, code, link} when the line
// names an address and a code ("… open the page https://… and enter the code
// ABCD-1234 to authenticate."), {url: null, code: null} when it only mentions a
// device-code sign-in, null otherwise. link tells whether the address may be
// offered as a link (https only).
function parseSignIn(line) {
  const address = /https?:\/\/[^\s"'<>`]+/.exec(line);
  const code = /\bcode:?\s+([A-Z0-9]{3,}(?:-[A-Z0-9]{2,})*)(?![\w-])/.exec(line);
  if (address && code && code[1].length >= 4) {
    const url = trimAddress(address[0]);
    return { url, code: code[1], link: isHttps(url) };
  }
  return SIGNIN_WORDS.test(line) ? { url: null, code: null, link: false } : null;
}

// A result marker line as the service reads it: {key, value}, or null.
function parseResultMarker(line) {
  if (!line.startsWith(RESULT_MARKER)) return null;
  const rest = line.slice(RESULT_MARKER.length).trim();
  const sep = rest.indexOf('=');
  if (sep <= 0) return null;
  return { key: rest.slice(0, sep).trim(), value: rest.slice(sep + 1).trim() };
}

// The text of a line with its http(s) addresses as links.
function linkedText(line) {
  const parts = [];
  let at = 0;
  for (const m of line.matchAll(ADDRESS)) {
    const url = trimAddress(m[0]);
    let valid = false;
    try { valid = /^https?:$/.test(new URL(url).protocol); } catch (e) { valid = false; }
    if (!valid) continue;
    if (m.index > at) parts.push(line.slice(at, m.index));
    parts.push(el('a', { href: url, target: '_blank', rel: 'noopener noreferrer' }, url));
    at = m.index + url.length;
  }
  if (parts.length === 0) return null;
  if (at < line.length) parts.push(line.slice(at));
  return parts;
}

// The node for a line that is shown differently from plain text, or null.
function specialLine(line) {
  const result = parseResultMarker(line);
  if (result !== null) {
    return el('span', { className: 'chip result', title: line }, 'result: ' + result.key + ' = ' + result.value);
  }
  let className = '';
  if (FAILURE_LINE.test(line)) className = 'line-err';
  else if (WARNING_LINE.test(line)) className = 'line-warn';
  const links = line.includes('://') ? linkedText(line) : null;
  if (className === '' && links === null) return null;
  return el('span', { className }, ...(links || [line]));
}

// Banner lines that the PowerShell wrapper prints around a sign-in
// ("== Ensuring Azure CLI login ==").
const BANNER_LINE = /^== .* ==$/;
// What every line that parseSignIn reads as a sign-in holds (and more): lines
// without it are passed over quickly.
const SIGNIN_HINT = /enter the code|devicelogin|user_code|devicecode|\bcode:?\s+[A-Z0-9]{3}/gi;

// Whether a line, after a sign-in prompt, shows that the sign-in went
// through: any line but a blank one, a banner or another sign-in line. (The
// sign-in commands wait for the operator, so whatever the step prints next
// comes after the sign-in.)
function isPastSignIn(line) {
  const text = line.trim();
  return text !== '' && !BANNER_LINE.test(text) && parseSignIn(line) === null;
}

// The sign-in prompt that stands after the lines of text, given the one that
// stood before them (null for none): a sign-in line sets it, and it stays
// until a later line shows that the sign-in went through. A sign-in line
// without an address and code does not replace one with them.
function signInAfter(prompt, text) {
  let state = prompt;
  let from = 0;  // where the text not yet looked at starts
  for (const m of text.matchAll(SIGNIN_HINT)) {
    const start = text.lastIndexOf('\n', m.index - 1) + 1;
    if (start < from) continue;  // a line already read
    let end = text.indexOf('\n', m.index);
    if (end < 0) end = text.length;
    const parsed = parseSignIn(text.slice(start, end));
    if (parsed === null) continue;
    if (state !== null && hasLinePastSignIn(text, from, start)) state = null;
    state = parsed.code === null && state !== null && state.code !== null ? state : parsed;
    from = end + 1;
  }
  if (state !== null && hasLinePastSignIn(text, from, text.length)) state = null;
  return state;
}

// Whether a line of text between from and to shows that a sign-in went
// through (see isPastSignIn).
function hasLinePastSignIn(text, from, to) {
  while (from < to) {
    let end = text.indexOf('\n', from);
    if (end < 0 || end > to) end = to;
    if (isPastSignIn(text.slice(from, end))) return true;
    from = end + 1;
  }
  return false;
}

function countLines(text) {
  let n = 0;
  for (let i = text.indexOf('\n'); i !== -1; i = text.indexOf('\n', i + 1)) n++;
  return n;
}

// Where the last `count` lines of text (which ends with a line feed) begin.
function startOfLastLines(text, count) {
  let at = text.length - 1;
  for (let i = 0; i < count; i++) {
    at = text.lastIndexOf('\n', at - 1);
    if (at < 0) return 0;
  }
  return at + 1;
}

function formatCount(n) {
  return String(n).replace(/\B(?=(\d{3})+(?!\d))/g, ',');
}

// The node under the operator's text selection, kept up to date from
// selection changes so that appending never has to ask the selection (which
// would make the browser lay the page out).
let SELECTED_NODE = null;
document.addEventListener('selectionchange', () => {
  const sel = document.getSelection();
  SELECTED_NODE = sel !== null && sel.rangeCount > 0 && !sel.isCollapsed ? sel.anchorNode : null;
});

class StepLog {
  constructor(title, fileName) {
    this.text = '';        // the whole output received
    this.lines = 0;        // complete lines in it
    this.queue = '';       // complete lines received but not yet in the document
    this.queueLines = 0;
    this.tail = '';        // an unfinished last line
    this.partial = null;   // its text node
    this.segments = [];    // [{node, lines}] in document order
    this.domLines = 0;     // complete lines in the document
    this.limit = LOG_KEEP_LINES;
    this.rendering = false;
    this.follow = true;
    this.signIn = null;    // the sign-in prompt standing after the complete lines, or null
    this.prompt = null;    // the one to show: the same, or as the unfinished last line changes it
    this.fileName = fileName;

    this.pre = el('pre', { role: 'log', tabIndex: 0, 'aria-label': 'Output of ' + title, 'aria-live': 'off' });
    this.pre.addEventListener('scroll', () => this.onScroll());
    this.noteText = el('span');
    const showAll = el('button', { type: 'button', className: 'ghost small' }, 'Show all lines');
    showAll.addEventListener('click', () => this.showAll());
    this.note = el('p', { className: 'trim-note help hidden' }, this.noteText, showAll);

    const copy = el('button', { type: 'button', className: 'ghost small' }, 'Copy');
    copy.addEventListener('click', async () => {
      const ok = await copyText(this.text);
      copy.textContent = ok ? 'Copied' : 'Copy failed';
      announce(ok ? 'Output copied.' : 'The output could not be copied.');
      setTimeout(() => { copy.textContent = 'Copy'; }, 2000);
    });
    const download = el('button', { type: 'button', className: 'ghost small' }, 'Download');
    download.addEventListener('click', () => downloadText(this.fileName, this.text));
    this.followBtn = el('button', { type: 'button', className: 'ghost small follow', 'aria-pressed': 'true' },
      'Follow output');
    this.followBtn.addEventListener('click', () => this.setFollow(!this.follow));
    this.tools = el('div', { className: 'out-tools', role: 'toolbar', 'aria-label': 'Output of ' + title },
      copy, download, this.followBtn);
    this.root = el('div', { className: 'out' }, this.tools, this.note, this.pre);
  }

  // Adds new output text at the end; `lineFeeds`, when known, is the number of
  // line feeds in it. The text reaches the document in slices of
  // LOG_RENDER_LINES lines, one slice per task, so that no single task holds
  // the page for long however much arrives at once.
  append(chunk, lineFeeds) {
    if (chunk === '') return;
    this.text += chunk;
    const work = this.tail + chunk;
    const lastBreak = work.lastIndexOf('\n');
    const complete = work.slice(0, lastBreak + 1);
    this.tail = work.slice(lastBreak + 1);
    const added = typeof lineFeeds === 'number' ? lineFeeds : countLines(complete);
    this.lines += added;
    if (added >= this.limit) {
      // Everything shown or waiting so far would be dropped again at once.
      this.queue = complete.slice(startOfLastLines(complete, this.limit));
      this.queueLines = this.limit;
      this.clearDocument();
    } else {
      this.queue += complete;
      this.queueLines += added;
    }
    this.signIn = signInAfter(this.signIn, complete);
    this.prompt = this.tail === '' ? this.signIn : signInAfter(this.signIn, this.tail);
    this.updateNote();
    this.scheduleSlice();
  }

  scheduleSlice() {
    if (this.rendering) return;
    this.rendering = true;
    setTimeout(() => {
      this.rendering = false;
      this.renderSlice();
    }, 0);
  }

  renderSlice() {
    if (this.queue !== '') {
      const count = Math.min(this.queueLines, LOG_RENDER_LINES);
      const end = count === this.queueLines ? this.queue.length : this.endOfFirstLines(count);
      const slice = this.queue.slice(0, end);
      this.queue = this.queue.slice(end);
      this.queueLines -= count;
      const frag = document.createDocumentFragment();
      this.renderLines(slice, frag);
      if (this.partial !== null) this.pre.insertBefore(frag, this.partial);
      else this.pre.append(frag);
      this.trim();
    }
    if (this.queue === '') this.showTail();
    this.updateNote();
    if (this.follow) this.pre.scrollTop = this.pre.scrollHeight;
    if (this.queue !== '') this.scheduleSlice();
  }

  // Where the first `count` lines of the queue end.
  endOfFirstLines(count) {
    let at = -1;
    for (let i = 0; i < count; i++) {
      const next = this.queue.indexOf('\n', at + 1);
      if (next < 0) break;
      at = next;
    }
    return at + 1;
  }

  showTail() {
    if (this.tail === '') {
      if (this.partial !== null) this.partial.remove();
      this.partial = null;
      return;
    }
    if (this.partial === null) {
      this.partial = el('span', { className: 'seg' });
      this.pre.append(this.partial);
    }
    this.partial.textContent = this.tail;
  }

  // Adds lines (each ending in a line feed) to frag as segments: blocks of at
  // most LOG_SEGMENT_LINES plain lines, or one line shown differently. Each
  // segment is a block of its own, so that lines added later do not make the
  // browser lay out the earlier ones again.
  renderLines(text, frag) {
    let plain = '';
    let plainLines = 0;
    const flush = () => {
      if (plainLines === 0) return;
      const node = el('span', { className: 'seg' }, plain);
      frag.append(node);
      this.segments.push({ node, lines: plainLines });
      this.domLines += plainLines;
      plain = '';
      plainLines = 0;
    };
    for (let start = 0; start < text.length;) {
      const end = text.indexOf('\n', start);
      const line = text.slice(start, end);
      start = end + 1;
      const special = specialLine(line);
      if (special === null) {
        plain += line + '\n';
        if (++plainLines >= LOG_SEGMENT_LINES) flush();
        continue;
      }
      flush();
      const node = el('span', { className: 'seg' }, special, '\n');
      frag.append(node);
      this.segments.push({ node, lines: 1 });
      this.domLines += 1;
    }
    flush();
  }

  // Drops the oldest lines beyond the limit, unless the operator has text of
  // this output selected.
  trim() {
    if (this.domLines <= this.limit) return;
    if (SELECTED_NODE !== null && this.pre.contains(SELECTED_NODE)) return;
    const heightBefore = this.follow ? 0 : this.pre.scrollHeight;
    while (this.segments.length > 0 && this.domLines - this.segments[0].lines >= this.limit) {
      const segment = this.segments.shift();
      segment.node.remove();
      this.domLines -= segment.lines;
    }
    if (!this.follow) this.pre.scrollTop -= heightBefore - this.pre.scrollHeight;
  }

  clearDocument() {
    for (const segment of this.segments) segment.node.remove();
    this.segments = [];
    this.domLines = 0;
  }

  // Lines received but not in the document, waiting ones included.
  hiddenLines() {
    return this.lines - this.domLines - this.queueLines;
  }

  updateNote() {
    const hidden = this.hiddenLines();
    this.note.classList.toggle('hidden', hidden <= 0);
    if (hidden > 0) {
      this.noteText.textContent = 'Showing the last ' + formatCount(this.lines - hidden) + ' of ' +
        formatCount(this.lines) + ' lines.';
    }
  }

  // Puts the whole output into the document, slice by slice, and keeps it all.
  showAll() {
    const text = this.text;
    this.reset();
    this.limit = Infinity;
    this.append(text);
    this.pre.focus();
  }

  reset() {
    this.text = '';
    this.lines = 0;
    this.queue = '';
    this.queueLines = 0;
    this.tail = '';
    this.clearDocument();
    this.partial = null;
    this.limit = LOG_KEEP_LINES;
    this.signIn = null;
    this.prompt = null;
    this.pre.replaceChildren();
    this.updateNote();
  }

  setFollow(follow) {
    this.follow = follow;
    this.followBtn.setAttribute('aria-pressed', String(follow));
    if (follow) this.pre.scrollTop = this.pre.scrollHeight;
  }

  // Scrolling away from the end stops following; scrolling back resumes it.
  onScroll() {
    const pre = this.pre;
    if (pre.clientHeight === 0) return;
    const atEnd = pre.scrollTop + pre.clientHeight >= pre.scrollHeight - 4;
    if (atEnd !== this.follow) this.setFollow(atEnd);
  }
}
