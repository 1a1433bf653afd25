'use strict';
// lockhost's commissioning page. Everything from the installation is set as text, never as markup.
(function () {
  const kMaxRows = 10000;
  // The item table renders what is in view and a margin, never more than this many rows.
  const kMaxRenderedRows = 200;
  const kRowHeight = 24;
  const kFilterDelay = 150;
  const kRetryFirst = 500;
  const kRetryMost = 30000;
  const kSvg = 'http://www.w3.org/2000/svg';
  // Graph units below a node for its value's text.
  const kValueRoom = 14;
  // The units of the common datapoint types, by main and sub number.
  const kUnits = {
    '5.001': '%', '5.003': '°', '5.004': '%', '6.001': '%', '7.007': 'h', '7.012': 'mA', '7.013': 'lx',
    '9.001': '°C', '9.002': 'K', '9.004': 'lx', '9.005': 'm/s', '9.006': 'Pa', '9.007': '%', '9.008': 'ppm',
    '9.020': 'mV', '9.021': 'mA', '9.024': 'kW', '9.025': 'l/h', '9.026': 'l/m²', '9.027': '°F', '9.028': 'km/h',
    '12.001': '', '13.010': 'Wh', '13.013': 'kWh', '14.019': 'A', '14.027': 'V', '14.056': 'W', '14.065': 'm/s',
    '14.068': '°C', '14.076': 'm³',
  };
  const state = {
    items: new Map(), nodes: {}, large: false, writes: false, start: 0,
    telegrams: [], lastTelegram: 0, paused: false, loaded: false,
    sortKey: 'id', sortUp: true, socket: null, graphFor: null, pendingExplain: 0,
    shown: [], retries: 0, retryTimer: 0, ready: false, view: null,
  };
  const $ = (id) => document.getElementById(id);
  const el = (tag, text, cls) => {
    const e = document.createElement(tag);
    if (text !== undefined && text !== null) e.textContent = String(text);
    if (cls) e.className = cls;
    return e;
  };

  // Tabs.
  for (const button of document.querySelectorAll('#tabs button')) {
    button.addEventListener('click', () => showView(button.dataset.view));
  }
  function showView(name) {
    for (const button of document.querySelectorAll('#tabs button'))
      button.classList.toggle('current', button.dataset.view === name);
    for (const view of document.querySelectorAll('.view'))
      view.hidden = view.id !== 'view-' + name;
    if (name === 'items') renderWindow();
  }

  // The connection: the WebSocket alone carries the state; one snapshot per load. It tells as well when a token is
  // needed (closed as "unauthorized") and why a tab is refused.
  function start() {
    clearTimeout(state.retryTimer);
    openSocket();
  }
  $('login-form').addEventListener('submit', (event) => {
    event.preventDefault();
    fetch('/login', {method: 'POST', body: $('login-token').value, credentials: 'same-origin'})
      .then((response) => {
        if (response.status === 204) {
          $('login-token').value = '';
          $('login-error').textContent = '';
          start();
        } else {
          $('login-error').textContent = 'That is not the token.';
        }
      }).catch(() => { $('login-error').textContent = 'lockhost is not reachable.'; });
  });

  function setConnection(text, cls, title) {
    const badge = $('connection');
    badge.textContent = text;
    badge.className = 'badge ' + (cls || '');
    badge.title = title || '';
  }

  function retryLater(text) {
    // Back-off after any loss, never given up: 0.5 s, 1 s, 2 s, … up to 30 s, a little spread.
    const delay = Math.min(kRetryMost, kRetryFirst * Math.pow(2, state.retries)) * (0.8 + 0.4 * Math.random());
    state.retries += 1;
    setConnection(text + ', again in ' + Math.round(delay / 1000) + ' s', 'bad', text);
    state.retryTimer = setTimeout(start, delay);
  }

  function openSocket() {
    let socket;
    try {
      socket = new WebSocket((location.protocol === 'https:' ? 'wss://' : 'ws://') + location.host + '/ws');
    } catch (e) {
      retryLater('unreachable');
      return;
    }
    state.socket = socket;
    setConnection('connecting');
    socket.addEventListener('open', () => {
      state.retries = 0;
      setConnection('live', 'ok');
    });
    socket.addEventListener('close', (event) => {
      if (state.socket === socket) state.socket = null;
      if (event.code === 1008 && event.reason === 'unauthorized') {
        setConnection('token needed', 'bad');
        $('login').hidden = false;
        $('views').hidden = true;
        return;
      }
      if (event.code === 1008 && event.reason) {
        retryLater('refused: ' + event.reason);
        return;
      }
      if (event.code === 4000) {
        // The installation was reloaded: a new snapshot at once.
        start();
        return;
      }
      retryLater(event.code === 1006 && !event.wasClean ? 'unreachable' : 'disconnected');
    });
    socket.addEventListener('message', (event) => receive(JSON.parse(event.data)));
  }

  function receive(message) {
    switch (message.type) {
    case 'snapshot': takeSnapshot(message); break;
    case 'update': takeUpdate(message); break;
    case 'reload': if (state.socket) state.socket.close(4000, 'reload'); break;
    case 'explain': showExplanation(message); break;
    case 'set': if (message.error) $('dry-error').textContent = message.error; break;
    default: break;
    }
  }

  function takeSnapshot(message) {
    $('login').hidden = true;
    $('views').hidden = false;
    state.items.clear();
    for (const item of message.items) state.items.set(item.id, item);
    state.nodes = message.nodes || {};
    state.large = !!message.large;
    state.writes = !!message.writes;
    state.start = message.start || 0;
    $('dry-set').hidden = !state.writes;
    fillLockers();
    fillNames();
    renderItems();
    if (!state.loaded) {
      state.telegrams = [];
      state.lastTelegram = 0;
      $('mon-table').tBodies[0].textContent = '';
      addTelegrams(message.telegrams || []);
    }
    showLink(message.link);
    showEngine(message.engine);
    $('log-lines').textContent = '';
    addLog(message.log || []);
    loadGraph();
    if (!state.ready) {
      state.ready = true;
      // The first rows are shown and the WebSocket is open: the page can be used.
      requestAnimationFrame(() => performance.mark('ready'));
    }
  }

  function takeUpdate(message) {
    if (message.items) {
      for (const item of message.items) {
        state.items.set(item.id, item);
        updateItemRow(item);
        updateNode(item);
      }
    }
    if (message.telegrams) addTelegrams(message.telegrams);
    if (message.link) showLink(message.link);
    if (message.engine) showEngine(message.engine);
    if (message.log) addLog(message.log);
  }

  // Items.
  function heldBy(item) {
    if (!item.held) return '';
    const lockers = item.held.lockers.map((h, i) => h.locker + ' (' + h.priority + ') = ' + h.value
      + (i === 0 ? ' effective' : '') + (h.release_pending ? ' release pending' : ''));
    let text = lockers.join(', ') || 'free';
    if (item.held.overridden) text += '; overridden';
    return text;
  }
  function addresses(item) {
    return [item.ga].concat(item.status || []).filter((a) => a).join(' ');
  }
  function unitOf(item) {
    if (!item.dpt) return '';
    const parts = String(item.dpt).replace(/^DPS?T-?/i, '').split(/[.-]/);
    if (parts.length < 2) return '';
    return kUnits[Number(parts[0]) + '.' + String(Number(parts[1])).padStart(3, '0')] || '';
  }
  function valueText(item) {
    if (item.value === undefined) return '';
    const unit = unitOf(item);
    return unit ? item.value + ' ' + unit : String(item.value);
  }
  function timeText(ms) {
    if (!ms) return '';
    const d = new Date(ms);
    return d.toLocaleTimeString([], {hour12: false}) + '.' + String(d.getMilliseconds()).padStart(3, '0');
  }
  function dateTimeText(ms) {
    if (!ms) return '';
    const d = new Date(ms);
    const day = d.getFullYear() + '-' + String(d.getMonth() + 1).padStart(2, '0') + '-'
      + String(d.getDate()).padStart(2, '0');
    return day + ' ' + timeText(ms);
  }
  function cellsOf(item) {
    return [item.id, item.name || '', addresses(item), item.dpt || '', valueText(item), timeText(item.changed),
      item.source || '', heldBy(item)];
  }
  function sortValue(item, key) {
    if (key === 'ga') return addresses(item);
    if (key === 'heldBy') return heldBy(item);
    if (key === 'changed') return item.changed || 0;
    const v = item[key];
    return v === undefined ? '' : v;
  }
  function itemMatches(item, filter) {
    if (!filter) return true;
    return cellsOf(item).some((cell) => String(cell).toLowerCase().includes(filter));
  }
  // Filters and sorts the list; only the rows in view are built.
  function renderItems() {
    const filter = $('items-filter').value.trim().toLowerCase();
    const key = state.sortKey;
    const list = Array.from(state.items.values()).filter((item) => itemMatches(item, filter));
    const collator = new Intl.Collator(undefined, {numeric: true});
    list.sort((a, b) => {
      const x = sortValue(a, key), y = sortValue(b, key);
      const order = typeof x === 'number' && typeof y === 'number' ? x - y : collator.compare(String(x), String(y));
      return state.sortUp ? order : -order;
    });
    state.shown = list;
    $('items-count').textContent = list.length + ' of ' + state.items.size + ' items';
    state.window = null;
    $('items-scroll').scrollTop = Math.min($('items-scroll').scrollTop, list.length * kRowHeight);
    renderWindow();
  }
  function spacer(height) {
    const row = el('tr', null, 'spacer');
    const cell = el('td');
    cell.colSpan = 8;
    cell.style.height = height + 'px';
    row.appendChild(cell);
    return row;
  }
  function renderWindow() {
    const scroller = $('items-scroll');
    const visible = Math.ceil((scroller.clientHeight || 600) / kRowHeight);
    const margin = Math.min(40, Math.floor((kMaxRenderedRows - visible) / 2));
    const first = Math.max(0, Math.floor(scroller.scrollTop / kRowHeight) - margin);
    const last = Math.min(state.shown.length, first + Math.min(kMaxRenderedRows, visible + 2 * margin));
    if (state.window && state.window.first === first && state.window.last === last) return;
    state.window = {first, last};
    const body = document.createElement('tbody');
    if (first > 0) body.appendChild(spacer(first * kRowHeight));
    for (let i = first; i < last; ++i) body.appendChild(itemRow(state.shown[i]));
    if (last < state.shown.length) body.appendChild(spacer((state.shown.length - last) * kRowHeight));
    $('items-table').replaceChild(body, $('items-table').tBodies[0]);
    state.rowIndex = new Map();
    for (const row of body.rows) if (row.dataset.id) state.rowIndex.set(row.dataset.id, row);
  }
  function itemRow(item) {
    const row = document.createElement('tr');
    row.dataset.id = item.id;
    cellsOf(item).forEach((cell, i) => row.appendChild(el('td', cell, i === 4 ? 'value' : '')));
    return row;
  }
  function updateItemRow(item) {
    const row = state.rowIndex ? state.rowIndex.get(item.id) : null;
    if (!row) return;
    cellsOf(item).forEach((cell, i) => { row.cells[i].textContent = String(cell); });
  }
  $('items-scroll').addEventListener('scroll', () => requestAnimationFrame(renderWindow), {passive: true});
  let filterTimer = 0;
  $('items-filter').addEventListener('input', () => {
    clearTimeout(filterTimer);
    filterTimer = setTimeout(() => {
      performance.mark('filter-start');
      renderItems();
      $('items-filter').dataset.applied = $('items-filter').value;
      requestAnimationFrame(() => performance.mark('filter-shown'));
    }, kFilterDelay);
  });
  for (const th of document.querySelectorAll('#items-table th')) {
    th.addEventListener('click', () => {
      state.sortUp = state.sortKey === th.dataset.key ? !state.sortUp : true;
      state.sortKey = th.dataset.key;
      renderItems();
    });
  }

  // Group monitor.
  function nameOf(id) {
    const item = state.items.get(id);
    return item && item.name ? item.name : id;
  }
  function telegramTime(t) {
    if (t.t) return dateTimeText(t.t);
    return t.t_ms === undefined ? '' : '+' + (t.t_ms / 1000).toFixed(3) + ' s';
  }
  function telegramCells(t) {
    const dpt = t.items.map((id) => (state.items.get(id) || {}).dpt || '').filter((d) => d).join(' ');
    const value = t.kind === 'read' ? '' : t.value;
    return [telegramTime(t), t.dir, t.src, t.ga, t.kind, t.items.map(nameOf).join(', '), dpt, value,
      (t.raw || '').toUpperCase().replace(/(..)(?=.)/g, '$1 ')];
  }
  // A group address as one number (main/middle/sub, main/sub or a plain number); NaN for anything else.
  function addressNumber(text) {
    const parts = text.trim().split('/');
    if (parts.some((p) => !/^\d+$/.test(p))) return NaN;
    const n = parts.map(Number);
    if (n.length === 3) return n[0] * 2048 + n[1] * 256 + n[2];
    if (n.length === 2) return n[0] * 2048 + n[1];
    return n.length === 1 ? n[0] : NaN;
  }
  // One pattern of a filter: "1/0/1-1/0/9" (a range), "1/*/3" (a wildcard), or a part of the text.
  function patternOf(text) {
    const range = text.split('-');
    if (range.length === 2 && !Number.isNaN(addressNumber(range[0])) && !Number.isNaN(addressNumber(range[1]))) {
      const low = Math.min(addressNumber(range[0]), addressNumber(range[1]));
      const high = Math.max(addressNumber(range[0]), addressNumber(range[1]));
      return (value) => { const n = addressNumber(value); return n >= low && n <= high; };
    }
    if (text.includes('*') || text.includes('?')) {
      const source = text.replace(/[.+^${}()|[\]\\]/g, '\\$&').replace(/\*/g, '[^/.]*').replace(/\?/g, '[^/.]');
      const expression = new RegExp('^' + source + '$', 'i');
      return (value) => expression.test(value);
    }
    const part = text.toLowerCase();
    return (value) => value.toLowerCase().includes(part);
  }
  function patternsOf(text) {
    const list = text.split(',').map((p) => p.trim()).filter((p) => p).map(patternOf);
    return list.length ? (value) => list.some((p) => p(value)) : null;
  }
  function monitorFilter() {
    return {
      address: patternsOf($('mon-address').value),
      sender: patternsOf($('mon-sender').value),
      name: $('mon-name').value.trim().toLowerCase(),
    };
  }
  function telegramMatches(t, f) {
    return (!f.address || f.address(t.ga))
      && (!f.sender || f.sender(t.src))
      && (!f.name || t.items.some((id) => nameOf(id).toLowerCase().includes(f.name) || id.toLowerCase().includes(f.name)));
  }
  function telegramRow(t) {
    const row = document.createElement('tr');
    row.className = t.dir + (t.loaded ? ' loaded' : '');
    telegramCells(t).forEach((cell, i) => row.appendChild(el('td', cell, i >= 7 ? 'value' : '')));
    return row;
  }
  function addTelegrams(rows) {
    const fresh = rows.filter((t) => t.n > state.lastTelegram);
    if (!fresh.length) return;
    state.lastTelegram = fresh[fresh.length - 1].n;
    for (const t of fresh) for (const id of t.items) markNodeValue(id);
    if (state.loaded) return;
    for (const t of fresh) state.telegrams.push(t);
    if (state.telegrams.length > kMaxRows) state.telegrams.splice(0, state.telegrams.length - kMaxRows);
    if (!state.paused) renderNewTelegrams(fresh);
    showTelegramCount();
  }
  function showTelegramCount() {
    $('mon-count').textContent = state.telegrams.length + ' telegrams'
      + (state.loaded ? ' (a loaded recording: Clear returns to the bus)' : state.paused ? ' (paused)' : '');
  }
  function renderNewTelegrams(fresh) {
    const body = $('mon-table').tBodies[0];
    const f = monitorFilter();
    const fragment = document.createDocumentFragment();
    for (let i = fresh.length - 1; i >= 0; --i)
      if (telegramMatches(fresh[i], f)) fragment.appendChild(telegramRow(fresh[i]));
    body.insertBefore(fragment, body.firstChild);
    while (body.rows.length > kMaxRows) body.deleteRow(body.rows.length - 1);
  }
  function renderTelegrams() {
    const body = document.createElement('tbody');
    const f = monitorFilter();
    for (let i = state.telegrams.length - 1; i >= 0; --i)
      if (telegramMatches(state.telegrams[i], f)) body.appendChild(telegramRow(state.telegrams[i]));
    $('mon-table').replaceChild(body, $('mon-table').tBodies[0]);
    showTelegramCount();
  }
  let monitorTimer = 0;
  for (const id of ['mon-address', 'mon-sender', 'mon-name']) {
    $(id).addEventListener('input', () => {
      clearTimeout(monitorTimer);
      monitorTimer = setTimeout(renderTelegrams, kFilterDelay);
    });
  }
  $('mon-pause').addEventListener('click', () => {
    state.paused = !state.paused;
    $('mon-pause').textContent = state.paused ? 'Resume' : 'Pause';
    if (!state.paused) renderTelegrams();
    showTelegramCount();
  });
  $('mon-clear').addEventListener('click', () => {
    state.telegrams = [];
    state.loaded = false;
    renderTelegrams();
  });
  function download(text, type, name) {
    const url = URL.createObjectURL(new Blob([text], {type}));
    const link = el('a');
    link.href = url;
    link.download = name;
    document.body.appendChild(link);
    link.click();
    link.remove();
    setTimeout(() => URL.revokeObjectURL(url), 1000);
  }
  // A cell that a spreadsheet would take for a formula is given as text.
  function csvCell(value) {
    let text = String(value);
    if (/^[=+\-@\t\r]/.test(text)) text = "'" + text;
    return '"' + text.replace(/"/g, '""') + '"';
  }
  $('mon-export').addEventListener('click', () => {
    const f = monitorFilter();
    const lines = [['time', 'dir', 'sender', 'address', 'service', 'item', 'dpt', 'value', 'raw'].map(csvCell)
      .join(',')];
    for (const t of state.telegrams) if (telegramMatches(t, f)) lines.push(telegramCells(t).map(csvCell).join(','));
    download(lines.join('\r\n') + '\r\n', 'text/csv', 'group-monitor.csv');
  });
  // A recording: the heard telegrams as lockhost --json prints them, one line per item, with the raw payload.
  function recordingLines(list) {
    const lines = [];
    for (const t of list) {
      if (t.dir !== 'rx') continue;
      const at = t.t_ms !== undefined ? t.t_ms : Math.max(0, t.t - state.start);
      for (const item of t.items.length ? t.items : [null]) {
        const line = {t_ms: at, rx: t.ga, src: t.src, item, value: t.kind === 'read' ? null : t.value};
        if (t.kind !== 'write') line.kind = t.kind;
        line.raw = t.raw || '';
        lines.push(JSON.stringify(line));
      }
    }
    return lines;
  }
  $('mon-save').addEventListener('click', () => {
    const f = monitorFilter();
    const lines = recordingLines(state.telegrams.filter((t) => telegramMatches(t, f)));
    download(lines.map((l) => l + '\n').join(''), 'application/x-ndjson', 'group-monitor.jsonl');
  });
  // The lines of one telegram come together: they share time, address, sender and payload.
  function readRecording(text) {
    const rows = [];
    let line = 0;
    for (const raw of text.split('\n')) {
      line += 1;
      if (!raw.trim()) continue;
      let o;
      try {
        o = JSON.parse(raw);
      } catch (e) {
        throw new Error('line ' + line + ' is no JSON');
      }
      if (typeof o !== 'object' || o === null || typeof o.rx !== 'string' || typeof o.src !== 'string'
          || typeof o.t_ms !== 'number')
        throw new Error('line ' + line + ' is no telegram heard (t_ms, rx, src, item, value, raw)');
      const last = rows[rows.length - 1];
      if (last && last.t_ms === o.t_ms && last.ga === o.rx && last.src === o.src && last.raw === (o.raw || '')) {
        if (o.item) last.items.push(String(o.item));
        continue;
      }
      rows.push({n: 0, t_ms: o.t_ms, dir: 'rx', src: o.src, ga: o.rx, kind: o.kind || 'write',
        items: o.item ? [String(o.item)] : [], value: o.value === null || o.value === undefined ? '' : String(o.value),
        raw: typeof o.raw === 'string' ? o.raw : '', loaded: true});
    }
    return rows;
  }
  $('mon-load').addEventListener('change', () => {
    const file = $('mon-load').files[0];
    if (!file) return;
    file.text().then((text) => {
      let rows;
      try {
        rows = readRecording(text);
      } catch (e) {
        $('mon-count').textContent = file.name + ': ' + e.message + '; nothing loaded';
        return;
      }
      state.loaded = true;
      state.telegrams = rows.slice(-kMaxRows);
      renderTelegrams();
      $('mon-table').dataset.loaded = String(rows.length);
    });
    $('mon-load').value = '';
  });

  // Link, engine, log.
  function showPairs(list, pairs) {
    const target = $(list);
    target.textContent = '';
    for (const [name, value] of pairs) {
      target.appendChild(el('dt', name));
      target.appendChild(el('dd', value));
    }
  }
  function showLink(link) {
    const badge = $('bus');
    if (!link || !link.bus) {
      badge.textContent = 'no bus';
      badge.className = 'badge';
      showPairs('link-state', [['knxd', 'not used (no --knx)']]);
      return;
    }
    badge.textContent = link.connected ? 'bus connected' : 'bus down';
    badge.className = 'badge ' + (link.connected ? 'ok' : 'bad');
    badge.title = link.url + (link.unsent ? ', ' + link.unsent + ' requests waiting' : '');
    showPairs('link-state', [['knxd', link.url], ['state', link.connected ? 'connected' : 'not connected'],
      ['kept or waiting requests', link.unsent]]);
  }
  function showEngine(engine) {
    if (!engine) return;
    showPairs('engine-state', [['enabled', engine.enabled ? 'yes' : 'no'], ['idle', engine.idle ? 'yes' : 'no'],
      ['runs under way', engine.runs]]);
  }
  function addLog(records) {
    const list = $('log-lines');
    for (const record of records) {
      const line = el('li', null, 'level-' + record.level);
      line.appendChild(el('span', dateTimeText(record.t), 'time'));
      line.appendChild(document.createTextNode(record.line));
      list.insertBefore(line, list.firstChild);
    }
    while (list.children.length > 50) list.removeChild(list.lastChild);
  }

  // The lock graph.
  function lockers() {
    return Array.from(state.items.values()).filter((item) => item.locker).map((item) => item.id).sort();
  }
  function fillLockers() {
    const select = $('dry-locker');
    const chosen = select.value;
    select.textContent = '';
    for (const id of lockers()) {
      const option = el('option', nameOf(id) === id ? id : nameOf(id) + ' (' + id + ')');
      option.value = id;
      select.appendChild(option);
    }
    if (chosen && state.items.has(chosen)) select.value = chosen;
  }
  function fillNames() {
    const list = $('graph-names');
    list.textContent = '';
    // A long list helps nobody; the search takes any id or name all the same.
    if (state.items.size > 2000) return;
    for (const item of state.items.values()) {
      const option = el('option');
      option.value = item.id;
      if (item.name) option.label = item.name;
      list.appendChild(option);
    }
  }
  $('dry-locker').addEventListener('change', () => { if (state.large) loadGraph(); });
  function loadGraph() {
    const locker = state.large ? $('dry-locker').value : '';
    if (state.large && !locker) {
      $('graph-note').textContent = 'The graph is large: choose a locker to see its neighbourhood.';
      return;
    }
    $('graph-note').textContent = 'Laying out the graph…';
    state.graphFor = locker;
    const url = '/api/graph.svg' + (locker ? '?locker=' + encodeURIComponent(locker) : '');
    fetch(url, {credentials: 'same-origin'}).then((response) => {
      if (response.status === 202) {
        setTimeout(() => { if (state.graphFor === locker) loadGraph(); }, 300);
        return null;
      }
      return response.text().then((text) => ({ok: response.ok, text}));
    }).then((result) => {
      if (!result || state.graphFor !== locker) return;
      if (!result.ok) {
        $('graph-note').textContent = 'No graph: ' + result.text;
        return;
      }
      showGraph(result.text, locker);
    }).catch(() => { $('graph-note').textContent = 'No graph: lockhost is not reachable.'; });
  }
  function showGraph(text, locker) {
    const parsed = new DOMParser().parseFromString(text, 'image/svg+xml');
    const svg = parsed.documentElement;
    if (svg.nodeName !== 'svg') {
      $('graph-note').textContent = 'No graph: dot gave no SVG';
      return;
    }
    for (const bad of svg.querySelectorAll('script, foreignObject')) bad.remove();
    // dot's own legend, the graph's label, would pan and zoom with the nodes under their values: the page's
    // legend stands beside the graph instead.
    for (const label of svg.querySelectorAll('g.graph > text')) label.remove();
    const target = $('graph');
    target.textContent = '';
    const shown = document.importNode(svg, true);
    // The box sets the size; the view box alone zooms and pans.
    const box = shown.viewBox && shown.viewBox.baseVal && shown.viewBox.baseVal.width
      ? shown.viewBox.baseVal : {x: 0, y: 0, width: parseFloat(shown.getAttribute('width')) || 100,
        height: parseFloat(shown.getAttribute('height')) || 100};
    // Room below the lowest nodes for their values, so that the fitted view shows them whole.
    state.view = {full: {x: box.x, y: box.y, width: box.width, height: box.height + kValueRoom}};
    shown.removeAttribute('width');
    shown.removeAttribute('height');
    shown.setAttribute('preserveAspectRatio', 'xMidYMid meet');
    target.appendChild(shown);
    fitGraph();
    $('graph-note').textContent = locker ? 'Neighbourhood of ' + locker : '';
    $('graph').dataset.layouts = String(Number($('graph').dataset.layouts || 0) + 1);
    for (const item of state.items.values()) updateNode(item);
  }
  function graphSvg() { return $('graph').querySelector('svg'); }
  function setViewBox(v) {
    const svg = graphSvg();
    if (!svg || !state.view) return;
    state.view.current = v;
    svg.setAttribute('viewBox', v.x + ' ' + v.y + ' ' + v.width + ' ' + v.height);
  }
  function fitGraph() {
    if (!state.view) return;
    const f = state.view.full;
    setViewBox({x: f.x, y: f.y, width: f.width, height: f.height});
  }
  // Zooms by factor about the point (px, py) in graph units; in is a factor below 1.
  function zoomGraph(factor, px, py) {
    if (!state.view || !state.view.current) return;
    const v = state.view.current;
    const f = state.view.full;
    // From a node's size up to twice the whole graph.
    const width = Math.max(20, Math.min(2 * Math.max(f.width, f.height), v.width * factor));
    const scale = width / v.width;
    const cx = px === undefined ? v.x + v.width / 2 : px;
    const cy = py === undefined ? v.y + v.height / 2 : py;
    setViewBox({x: cx - (cx - v.x) * scale, y: cy - (cy - v.y) * scale, width, height: v.height * scale});
  }
  // A point of the box in graph units.
  function graphPoint(clientX, clientY) {
    const svg = graphSvg();
    const matrix = svg.getScreenCTM();
    if (!matrix) return null;
    const point = svg.createSVGPoint();
    point.x = clientX;
    point.y = clientY;
    return point.matrixTransform(matrix.inverse());
  }
  $('graph').addEventListener('wheel', (event) => {
    if (!graphSvg()) return;
    event.preventDefault();
    const p = graphPoint(event.clientX, event.clientY);
    zoomGraph(event.deltaY < 0 ? 0.8 : 1.25, p ? p.x : undefined, p ? p.y : undefined);
  }, {passive: false});
  let pan = null;
  $('graph').addEventListener('pointerdown', (event) => {
    if (!graphSvg() || !state.view || event.button !== 0) return;
    pan = {x: event.clientX, y: event.clientY, view: Object.assign({}, state.view.current)};
    $('graph').classList.add('panning');
    $('graph').setPointerCapture(event.pointerId);
  });
  $('graph').addEventListener('pointermove', (event) => {
    if (!pan) return;
    const svg = graphSvg();
    const scale = pan.view.width / Math.max(1, svg.clientWidth);
    setViewBox({x: pan.view.x - (event.clientX - pan.x) * scale, y: pan.view.y - (event.clientY - pan.y) * scale,
      width: pan.view.width, height: pan.view.height});
  });
  const endPan = () => { pan = null; $('graph').classList.remove('panning'); };
  $('graph').addEventListener('pointerup', endPan);
  $('graph').addEventListener('pointercancel', endPan);
  $('graph-zoom-in').addEventListener('click', () => zoomGraph(0.6));
  $('graph-zoom-out').addEventListener('click', () => zoomGraph(1 / 0.6));
  $('graph-fit').addEventListener('click', fitGraph);
  // Finds an item by id, or by a part of its name, in the graph: centred, zoomed to be read, marked.
  function findInGraph(text) {
    const wanted = text.trim().toLowerCase();
    for (const node of $('graph').querySelectorAll('g.node.found')) node.classList.remove('found');
    if (!wanted) {
      $('graph-found').textContent = '';
      return;
    }
    let id = null;
    for (const item of state.items.values()) {
      if (item.id.toLowerCase() === wanted) { id = item.id; break; }
    }
    if (!id) {
      for (const item of state.items.values()) {
        if (nodeOf(item.id) && (item.name || '').toLowerCase().includes(wanted)) { id = item.id; break; }
      }
    }
    const node = id ? nodeOf(id) : null;
    if (!node) {
      const hint = id && state.large ? ' (not in this neighbourhood: choose one of its lockers)' : '';
      $('graph-found').textContent = (id || text) + ' is not in the graph' + hint;
      return;
    }
    node.classList.add('found');
    // In the view box's units: dot's own transform lies between the node and the root.
    const r = node.getBoundingClientRect();
    const a = graphPoint(r.left, r.top);
    const b = graphPoint(r.right, r.bottom);
    if (!a || !b) return;
    const box = {x: a.x, y: a.y, width: b.x - a.x, height: b.y - a.y};
    const f = state.view.full;
    const width = Math.min(f.width, Math.max(box.width * 8, 300));
    const svg = graphSvg();
    const height = width * (svg.clientHeight || 1) / (svg.clientWidth || 1);
    setViewBox({x: box.x + box.width / 2 - width / 2, y: box.y + box.height / 2 - height / 2, width, height});
    $('graph-found').textContent = nameOf(id) === id ? id : nameOf(id) + ' (' + id + ')';
  }
  let searchTimer = 0;
  $('graph-search').addEventListener('input', () => {
    clearTimeout(searchTimer);
    searchTimer = setTimeout(() => findInGraph($('graph-search').value), kFilterDelay);
  });
  $('graph-search').addEventListener('keydown', (event) => {
    if (event.key === 'Enter') findInGraph($('graph-search').value);
  });
  function nodeOf(id) {
    const name = state.nodes[id];
    return name ? document.getElementById(name) : null;
  }
  function markNodeValue(id) {
    const item = state.items.get(id);
    if (item) updateNode(item);
  }
  function updateNode(item) {
    const node = nodeOf(item.id);
    if (!node) return;
    let live = node.querySelector('text.live');
    if (!live) {
      // Beside the node, inside its own group: it moves with it and covers no other node.
      const box = node.getBBox();
      live = document.createElementNS(kSvg, 'text');
      live.setAttribute('class', 'live');
      live.setAttribute('x', String(box.x + box.width / 2));
      live.setAttribute('y', String(box.y + box.height + kValueRoom - 3));
      live.setAttribute('text-anchor', 'middle');
      node.appendChild(live);
    }
    live.textContent = '= ' + (item.value === undefined ? '?' : valueText(item));
    const number = Number(item.value);
    node.classList.toggle('active', !!item.locker && Number.isInteger(number) && number >= 1);
    node.classList.toggle('holding', !!item.held && item.held.lockers.length > 0);
    let title = node.querySelector('title');
    if (title) title.textContent = item.held ? item.id + ' held by ' + heldBy(item) : item.id;
  }

  // The dry run: the same objects as the script's explain ITEM VALUE, as a timeline and, behind a toggle, as JSON.
  $('dry-run').addEventListener('click', () => send('explain'));
  $('dry-set').addEventListener('click', () => send('set'));
  $('dry-json').addEventListener('change', () => {
    $('dry-result').hidden = !$('dry-json').checked;
    $('dry-timeline').hidden = $('dry-json').checked;
  });
  function send(type) {
    $('dry-error').textContent = '';
    if (!state.socket || state.socket.readyState !== WebSocket.OPEN) {
      $('dry-error').textContent = 'Not connected.';
      return;
    }
    state.pendingExplain += 1;
    state.socket.send(JSON.stringify({type, id: state.pendingExplain, item: $('dry-locker').value,
      value: $('dry-value').value}));
  }
  const kStepTexts = {
    change: 'change', request: 'request', skipped: 'skipped: not in the store', not_realtime: 'sent, no value kept',
    unchanged: 'unchanged: lock does not fire', not_integer: 'no integer: nothing', no_pairs: 'no pairs on this side',
    cycle: 'cycle: not sent', no_locker: 'no locker: nothing follows', same_value: 'same value: nothing follows',
    disabled: 'engine disabled', too_long: 'too long: stopped', release_overrides_lock: 'release overrides a lock',
    too_many_restarts: 'too many restarts: lock stops', held_back: 'held back', held: 'held', end: 'end',
  };
  function timelineRow(line) {
    const row = document.createElement('tr');
    const time = line.t_ms === undefined ? '' : '+' + line.t_ms + ' ms';
    const holder = line.kind === 'held_back' ? (line.holder || []).join(', ') : '';
    const cycle = line.kind === 'cycle' ? (line.chain || []).join(' → ') : '';
    let what = kStepTexts[line.kind] || line.kind;
    if (line.kind === 'end') what = 'end: ' + line.requests + (line.requests === 1 ? ' request' : ' requests');
    if (line.kind === 'change') what = 'change (was ' + (line.previous || '?') + ')';
    const depth = line.depth ? '\u00a0\u00a0'.repeat(line.depth) : '';
    for (const cell of [time, depth + what + (line.in_flight ? ' [in flight]' : ''), line.locker || '',
      line.item || '', line.value === undefined ? '' : line.value, holder, cycle])
      row.appendChild(el('td', cell));
    row.className = 'step-' + line.kind;
    return row;
  }
  function showExplanation(message) {
    const list = $('dry-result');
    const timeline = $('dry-timeline').tBodies[0];
    list.textContent = '';
    timeline.textContent = '';
    if (message.error) {
      $('dry-error').textContent = message.error;
      return;
    }
    for (const line of message.lines) {
      list.appendChild(el('li', JSON.stringify(line)));
      timeline.appendChild(timelineRow(line));
    }
    $('dry-json-toggle').hidden = false;
    $('dry-timeline').hidden = $('dry-json').checked;
    list.hidden = !$('dry-json').checked;
    list.dataset.done = String(message.id);
  }

  start();
})();
