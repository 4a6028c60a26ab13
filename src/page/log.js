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
// line, "[ERROR]" tags, shells, PowerShell error records and Write-Error,
// Python tracebacks. Leading blanks do not matter.
const FAILURE_LINE = new RegExp([
  '^\\s*(ERROR|FATAL|Error|Fatal|error|fatal)\\b\\s*:',
  '^\\s*\\[(ERROR|FATAL|Error|Fatal|error|fatal)\\]',
  '^\\s*[A-Za-z.]*(Error|Exception)\\s*:',
  '^\\s*Write-Error\\b',
  ': (command not found|No such file or directory|Permission denied)$',
  '^Traceback \\(most recent call last\\)',
  '^At (line:\\d+ char:\\d+|[^\\n]*:\\d+ char:\\d+)$',
  '^\\s+\\+ (CategoryInfo|FullyQualifiedErrorId)\\s*:',
].join('|'));
const WARNING_LINE = /^\s*((WARNING|Warning|warning)\b\s*:|\[(WARNING|WARN|Warning|Warn|warning|warn)\]|Write-Warning\b)/;
// What every line that FAILURE_LINE or WARNING_LINE marks holds somewhere:
// lines without it are never classified one by one.
// (Spelled out by case: a case-blind search costs several times as much.)
const MARK_HINT = /ERROR|[Ee]rror|FATAL|[Ff]atal|Exception|WARN|[Ww]arn|not found|No such file|Permission denied|Traceback|char:|CategoryInfo/g;
// A script's own failure line, the one a failed step's card quotes: the last
// line that says ERROR, Error:, [ERROR], FATAL or Exception, or that belongs
// to a PowerShell error record.
const CAUSE_LINE = /\bERROR\b|\bError:|\[ERROR\]|\bFATAL\b|Exception\b|^\s*Write-Error\b|^\s+\+ (CategoryInfo|FullyQualifiedErrorId)\s*:|^At (line:\d+ char:\d+|[^\n]*:\d+ char:\d+)$/;
// A note of the wizard's own in a step's output ("[script SHA256 verified]").
const NOTE_LINE = /^\[[^\]\n]*\]$/;

// ---- Terminal text ----
//
// Scripts colour their output with SGR escapes (ESC [ … m) and redraw a line
// with carriage returns (progress bars). A line is shown as a terminal shows
// it: the text after its last carriage return, in the colours its escapes
// ask for; Copy and Download give the text without escapes.

// Escape sequences: CSI (ESC [ params final), OSC (ESC ] … BEL or ESC \), and
// any other ESC with the character after it.
const ESCAPES = /\x1b\[[0-9;:?<=>]*[ -\/]*[@-~]|\x1b\][^\x07\x1b]*(?:\x07|\x1b\\)?|\x1b[^\[\]]?/g;

// The line as a terminal leaves it: the text after its last carriage return
// (a carriage return that ends the line, as in CR LF, counts for nothing).
function afterLastReturn(line) {
  let end = line.length;
  while (end > 0 && line.charCodeAt(end - 1) === 13) end--;
  const cr = line.lastIndexOf('\r', end - 1);
  return cr < 0 ? line.slice(0, end) : line.slice(cr + 1, end);
}

function stripEscapes(text) {
  return text.includes('\x1b') ? text.replace(ESCAPES, '') : text;
}

// What a line shows, as plain text.
function shownText(line) {
  if (!line.includes('\r') && !line.includes('\x1b')) return line;
  let end = line.length;
  while (end > 0 && line.charCodeAt(end - 1) === 13) end--;
  const cr = line.lastIndexOf('\r', end - 1);
  return stripEscapes(cr < 0 ? line.slice(0, end) : line.slice(cr + 1, end));
}

// The output as plain text, for Copy and Download: escapes removed, each line
// as it shows.
function plainOutput(text) {
  if (!text.includes('\x1b') && !text.includes('\r')) return text;
  return text.split('\n').map(shownText).join('\n');
}

function newSgrState() {
  return { fg: -1, bg: -1, bold: false, italic: false, underline: false, inverse: false };
}

// Applies the parameters of one SGR escape to the state.
function applySgr(state, params) {
  const codes = params === '' ? [0] : params.split(/[;:]/).map((p) => (p === '' ? 0 : Number(p)));
  for (let i = 0; i < codes.length; i++) {
    const c = codes[i];
    if (c === 0) Object.assign(state, newSgrState());
    else if (c === 1) state.bold = true;
    else if (c === 3) state.italic = true;
    else if (c === 4) state.underline = true;
    else if (c === 7) state.inverse = true;
    else if (c === 22) state.bold = false;
    else if (c === 23) state.italic = false;
    else if (c === 24) state.underline = false;
    else if (c === 27) state.inverse = false;
    else if (c >= 30 && c <= 37) state.fg = c - 30;
    else if (c >= 90 && c <= 97) state.fg = c - 90 + 8;
    else if (c === 39) state.fg = -1;
    else if (c >= 40 && c <= 47) state.bg = c - 40;
    else if (c >= 100 && c <= 107) state.bg = c - 100 + 8;
    else if (c === 49) state.bg = -1;
    else if (c === 38 || c === 48) {
      // 256 colours (5;n) take the 16 basic ones as they are and the others
      // as the default; true colours (2;r;g;b) likewise.
      const target = c === 38 ? 'fg' : 'bg';
      if (codes[i + 1] === 5) {
        const n = codes[i + 2];
        state[target] = n >= 0 && n < 16 ? n : -1;
        i += 2;
      } else if (codes[i + 1] === 2) {
        state[target] = -1;
        i += 4;
      }
    }
  }
}

function sgrClass(state) {
  const names = [];
  if (state.inverse) names.push('a-inv');
  else if (state.bg >= 0) names.push('a-b' + state.bg);
  else if (state.fg >= 0) names.push('a-f' + state.fg);
  if (state.bold) names.push('a-bold');
  if (state.italic) names.push('a-it');
  if (state.underline) names.push('a-ul');
  return names.join(' ');
}

// The nodes of a line with escapes: runs of text, each in a span with the
// classes of its colours and styles (addresses as links). state holds the
// colours the line starts in (as the lines before it left them) and is left
// as the line ends.
function terminalNodes(line, state) {
  let end = line.length;
  while (end > 0 && line.charCodeAt(end - 1) === 13) end--;
  const cr = line.lastIndexOf('\r', end - 1);
  if (cr >= 0) {
    // The escapes before the last return still set the colours after it.
    for (const m of line.slice(0, cr).matchAll(/\x1b\[([0-9;:]*)m/g)) applySgr(state, m[1]);
  }
  const text = line.slice(cr + 1, end);
  const nodes = [];
  let at = 0;
  const add = (piece) => {
    if (piece === '') return;
    const cls = sgrClass(state);
    const parts = piece.includes('://') ? linkedText(piece) : null;
    if (cls === '' && parts === null) nodes.push(piece);
    else if (cls === '') nodes.push(...parts);
    else nodes.push(el('span', { className: cls }, ...(parts || [piece])));
  };
  for (const m of text.matchAll(ESCAPES)) {
    add(text.slice(at, m.index));
    at = m.index + m[0].length;
    const sgr = /^\x1b\[([0-9;:]*)m$/.exec(m[0]);
    if (sgr !== null) applySgr(state, sgr[1]);
  }
  add(text.slice(at));
  return nodes;
}

// The kind of mark a line gets: 'err', 'warn' or ''.
function lineMark(shown) {
  if (FAILURE_LINE.test(shown)) return 'err';
  if (WARNING_LINE.test(shown)) return 'warn';
  return '';
}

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
// sgr: the terminal colours the line starts in, or null for none; updated
// to those it ends in.
function specialLine(line, sgr) {
  const coloured = sgr !== null || line.includes('\x1b');
  const terminal = coloured || line.includes('\r');
  const shown = terminal ? shownText(line) : line;
  const result = parseResultMarker(shown);
  if (result !== null) {
    if (sgr !== null) for (const m of line.matchAll(/\x1b\[([0-9;:]*)m/g)) applySgr(sgr, m[1]);
    return el('span', { className: 'chip result', title: shown }, 'result: ' + result.key + ' = ' + result.value);
  }
  const mark = lineMark(shown);
  const className = mark === 'err' ? 'line-err' : mark === 'warn' ? 'line-warn' : '';
  if (terminal) return el('span', { className }, ...(coloured ? terminalNodes(line, sgr) : [shown]));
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
    this.sgr = null;       // the terminal colours the lines so far leave, or null for none
    this.errorLines = [];  // numbers (from 0) of the complete lines marked as errors
    this.warnings = 0;     // complete lines marked as warnings
    this.onMarks = null;   // called when the counts change
    this.highlighted = null;  // the highlighted line's node
    this.wanted = -1;      // a line to highlight once it is in the document, or -1
    this.jumpAt = -1;      // the error line Jump to error went to last

    this.pre = el('pre', { role: 'log', tabIndex: 0, 'aria-label': 'Output of ' + title, 'aria-live': 'off' });
    this.pre.addEventListener('scroll', () => this.onScroll());
    this.noteText = el('span');
    const showAll = el('button', { type: 'button', className: 'ghost small' }, 'Show all lines');
    showAll.addEventListener('click', () => this.showAll());
    this.note = el('p', { className: 'trim-note help hidden' }, this.noteText, showAll);

    const copy = el('button', { type: 'button', className: 'ghost small' }, 'Copy');
    copy.addEventListener('click', async () => {
      const ok = await copyText(plainOutput(this.text));
      copy.textContent = ok ? 'Copied' : 'Copy failed';
      announce(ok ? 'Output copied.' : 'The output could not be copied.');
      setTimeout(() => { copy.textContent = 'Copy'; }, 2000);
    });
    const download = el('button', { type: 'button', className: 'ghost small' }, 'Download');
    download.addEventListener('click', () => downloadText(this.fileName, plainOutput(this.text)));
    this.jumpBtn = el('button', { type: 'button', className: 'ghost small hidden jump' }, 'Jump to error');
    this.jumpBtn.addEventListener('click', () => this.jumpToError());
    this.followBtn = el('button', { type: 'button', className: 'ghost small follow', 'aria-pressed': 'true' },
      'Follow output');
    this.followBtn.addEventListener('click', () => this.setFollow(!this.follow));
    this.tools = el('div', { className: 'out-tools', role: 'toolbar', 'aria-label': 'Output of ' + title },
      copy, download, this.jumpBtn, this.followBtn);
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
    this.countMarks(complete, this.lines);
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
      const first = this.lines - this.queueLines;
      this.queue = this.queue.slice(end);
      this.queueLines -= count;
      const frag = document.createDocumentFragment();
      this.renderLines(slice, frag, first);
      if (this.partial !== null) this.pre.insertBefore(frag, this.partial);
      else this.pre.append(frag);
      this.trim();
    }
    if (this.queue === '') this.showTail();
    this.updateNote();
    if (this.queue === '' && this.wanted >= 0) {
      const line = this.wanted;
      this.wanted = -1;
      this.highlightLine(line);
    }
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
    this.partial.textContent = shownText(this.tail);
  }

  // Adds lines (each ending in a line feed) to frag as segments: blocks of at
  // most LOG_SEGMENT_LINES plain lines, or one line shown differently. Each
  // segment is a block of its own, so that lines added later do not make the
  // browser lay out the earlier ones again.
  renderLines(text, frag, first) {
    let plain = '';
    let plainLines = 0;
    let lineNo = first;      // the number of the line at hand
    let plainFirst = first;  // the number of the first line in plain
    const flush = () => {
      if (plainLines === 0) return;
      const node = el('span', { className: 'seg' }, plain);
      frag.append(node);
      this.segments.push({ node, lines: plainLines, first: plainFirst });
      this.domLines += plainLines;
      plain = '';
      plainLines = 0;
    };
    for (let start = 0; start < text.length;) {
      const end = text.indexOf('\n', start);
      const line = text.slice(start, end);
      start = end + 1;
      const no = lineNo++;
      // Colours an escape sets last until one resets them, over lines too.
      const sgr = this.sgr !== null || line.includes('\x1b') ? (this.sgr || newSgrState()) : null;
      const special = specialLine(line, sgr);
      this.sgr = sgr !== null && sgrClass(sgr) !== '' ? sgr : null;
      if (special === null) {
        if (plainLines === 0) plainFirst = no;
        plain += line + '\n';
        if (++plainLines >= LOG_SEGMENT_LINES) flush();
        continue;
      }
      flush();
      const node = el('span', { className: 'seg' }, special, '\n');
      frag.append(node);
      this.segments.push({ node, lines: 1, first: no });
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
  showAll(focus) {
    const text = this.text;
    this.reset();
    this.limit = Infinity;
    this.append(text);
    if (focus !== false) this.pre.focus();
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
    this.errorLines = [];
    this.warnings = 0;
    this.sgr = null;
    this.highlighted = null;
    this.pre.replaceChildren();
    this.updateMarks();
    this.updateNote();
  }

  // Counts the error and warning lines among complete lines of text, the
  // first of which is line number `first`. Only lines that hold a hint of a
  // mark are looked at one by one.
  countMarks(text, first) {
    let lineNo = first;
    let counted = 0;   // where the line numbers have been counted up to
    let next = 0;      // where the next line not yet classified starts
    let changed = false;
    for (const m of text.matchAll(MARK_HINT)) {
      if (m.index < next) continue;
      const start = text.lastIndexOf('\n', m.index) + 1;
      let end = text.indexOf('\n', m.index);
      if (end < 0) break;  // the unfinished last line is counted when it ends
      for (let at = text.indexOf('\n', counted); at !== -1 && at < start; at = text.indexOf('\n', at + 1)) lineNo++;
      counted = start;
      next = end + 1;
      const mark = lineMark(shownText(text.slice(start, end)));
      if (mark === 'err') this.errorLines.push(lineNo);
      else if (mark === 'warn') this.warnings++;
      if (mark !== '') changed = true;
    }
    if (changed) this.updateMarks();
  }

  updateMarks() {
    this.jumpBtn.classList.toggle('hidden', this.errorLines.length === 0);
    if (this.onMarks !== null) this.onMarks(this.errorLines.length, this.warnings);
  }

  // The number of the line that says why the step failed: the script's last
  // failure line, else its last line; the wizard's own last line, which
  // repeats the step's error (ownLine), and its notes are passed over. -1 when
  // there is none.
  causeLine(ownLine) {
    let end = this.text.endsWith('\n') ? this.text.length - 1 : this.text.length;
    let lineNo = this.text.endsWith('\n') ? this.lines - 1 : this.lines;
    let fallback = -1;
    let last = true;
    while (end >= 0 && lineNo >= 0) {
      const start = this.text.lastIndexOf('\n', end - 1) + 1;
      const shown = shownText(this.text.slice(start, end));
      const own = last && ownLine !== '' && shown.includes(ownLine);
      last = false;
      if (!own && shown.trim() !== '' && !NOTE_LINE.test(shown)) {
        if (CAUSE_LINE.test(shown)) return lineNo;
        if (fallback < 0) fallback = lineNo;
      }
      if (start === 0) break;
      end = start - 1;
      lineNo--;
    }
    return fallback;
  }

  // The text of a line as shown.
  lineText(lineNo) {
    let at = 0;
    for (let i = 0; i < lineNo && at !== -1; i++) at = this.text.indexOf('\n', at) + 1 || -1;
    if (at === -1) return '';
    const end = this.text.indexOf('\n', at);
    return shownText(this.text.slice(at, end < 0 ? this.text.length : end));
  }

  // Highlights a line and brings it into view; a line no longer in the
  // document brings the whole output back first.
  highlightLine(lineNo) {
    if (lineNo < 0) return;
    if (this.queue !== '') {
      this.wanted = lineNo;
      return;
    }
    const segment = this.segments.find((g) => lineNo >= g.first && lineNo < g.first + g.lines);
    if (segment === undefined) {
      if (lineNo >= this.lines) return;
      this.showAll(false);
      this.wanted = lineNo;
      return;
    }
    if (this.highlighted !== null) this.highlighted.classList.remove('line-here');
    let node = segment.node;
    if (segment.lines > 1) {
      // One line out of a block of plain lines: the block is split around it.
      const lines = segment.node.textContent.split('\n');
      const i = lineNo - segment.first;
      node = el('span', { className: 'seg-line' }, lines[i] + '\n');
      const before = lines.slice(0, i).join('\n');
      const after = lines.slice(i + 1, segment.lines).join('\n');
      segment.node.replaceChildren(...[before === '' ? '' : before + '\n', node, after === '' ? '' : after + '\n']
        .filter((x) => x !== ''));
    }
    node.classList.add('line-here');
    this.highlighted = node;
    this.setFollow(false);
    const top = node.getBoundingClientRect().top - this.pre.getBoundingClientRect().top + this.pre.scrollTop;
    this.pre.scrollTop = Math.max(0, top - this.pre.clientHeight / 3);
  }

  // Goes to the next line marked as an error after the one gone to last
  // (back to the first after the last).
  jumpToError() {
    if (this.errorLines.length === 0) return;
    const next = this.errorLines.find((n) => n > this.jumpAt);
    this.jumpAt = next === undefined ? this.errorLines[0] : next;
    const which = this.errorLines.indexOf(this.jumpAt) + 1;
    this.highlightLine(this.jumpAt);
    this.jumpBtn.setAttribute('aria-label', 'Jump to error: ' + which + ' of ' + this.errorLines.length);
    announce('Error ' + which + ' of ' + this.errorLines.length + ': ' + this.lineText(this.jumpAt));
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
