'use strict';
// lockhost's commissioning page. Everything from the installation is set as text, never as markup.
(function () {
  const kMaxRows = 10000;
  const state = {
    items: new Map(), nodes: {}, large: false, writes: false,
    telegrams: [], lastTelegram: 0, paused: false,
    sortKey: 'id', sortUp: true, socket: null, graphFor: null, pendingExplain: 0,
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
  }

  // Start: the state over HTTP tells whether a token is needed, then the WebSocket carries the rest.
  function start() {
    fetch('/api/state', {credentials: 'same-origin'}).then((response) => {
      if (response.status === 401) {
        $('login').hidden = false;
        $('views').hidden = true;
        return null;
      }
      return response.json();
    }).then((snapshot) => {
      if (!snapshot) return;
      $('login').hidden = true;
      $('views').hidden = false;
      openSocket();
    }).catch(() => setConnection('unreachable', 'bad'));
  }
  $('login-form').addEventListener('submit', (event) => {
    event.preventDefault();
    fetch('/login', {method: 'POST', body: $('login-token').value, credentials: 'same-origin'})
      .then((response) => {
        if (response.status === 204) {
          $('login-token').value = '';
          start();
        } else {
          $('login-error').textContent = 'That is not the token.';
        }
      });
  });

  function setConnection(text, cls) {
    const badge = $('connection');
    badge.textContent = text;
    badge.className = 'badge ' + (cls || '');
  }

  function openSocket() {
    const socket = new WebSocket('ws://' + location.host + '/ws');
    state.socket = socket;
    socket.addEventListener('open', () => setConnection('live', 'ok'));
    socket.addEventListener('close', () => {
      setConnection('disconnected', 'bad');
      state.socket = null;
      setTimeout(start, 2000);
    });
    socket.addEventListener('message', (event) => receive(JSON.parse(event.data)));
  }

  function receive(message) {
    switch (message.type) {
    case 'snapshot': takeSnapshot(message); break;
    case 'update': takeUpdate(message); break;
    case 'reload': if (state.socket) state.socket.close(); break;
    case 'explain': showExplanation(message); break;
    case 'set': if (message.error) $('dry-error').textContent = message.error; break;
    default: break;
    }
  }

  function takeSnapshot(message) {
    state.items.clear();
    for (const item of message.items) state.items.set(item.id, item);
    state.nodes = message.nodes;
    state.large = message.large;
    state.writes = message.writes;
    $('dry-set').hidden = !state.writes;
    fillLockers();
    renderItems();
    state.telegrams = [];
    $('mon-table').tBodies[0].textContent = '';
    addTelegrams(message.telegrams);
    showLink(message.link);
    showEngine(message.engine);
    $('log-lines').textContent = '';
    addLog(message.log);
    loadGraph();
  }

  function takeUpdate(message) {
    if (message.items) {
      for (const item of message.items) {
        state.items.set(item.id, item);
        updateItemRow(item);
        updateNode(item);
      }
      updateItemCount();
    }
    if (message.telegrams) addTelegrams(message.telegrams);
    if (message.link) showLink(message.link);
    if (message.engine) showEngine(message.engine);
    if (message.log) addLog(message.log);
  }

  // Items.
  function heldBy(item) {
    if (!item.held) return '';
    return item.held.lockers.map((h) => h.locker + ' (' + h.priority + ') = ' + h.value).join(', ') || 'free';
  }
  function addresses(item) {
    return [item.ga].concat(item.status || []).filter((a) => a).join(' ');
  }
  function timeText(ms) {
    if (!ms) return '';
    const d = new Date(ms);
    return d.toLocaleTimeString([], {hour12: false}) + '.' + String(d.getMilliseconds()).padStart(3, '0');
  }
  function cellsOf(item) {
    return [item.id, item.name || '', addresses(item), item.dpt || '', item.value === undefined ? '' : item.value,
      timeText(item.changed), item.source || '', heldBy(item)];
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
  function renderItems() {
    const filter = $('items-filter').value.trim().toLowerCase();
    const key = state.sortKey;
    const list = Array.from(state.items.values()).filter((item) => itemMatches(item, filter));
    list.sort((a, b) => {
      const x = sortValue(a, key), y = sortValue(b, key);
      const order = typeof x === 'number' && typeof y === 'number' ? x - y
        : String(x).localeCompare(String(y), undefined, {numeric: true});
      return state.sortUp ? order : -order;
    });
    const body = document.createElement('tbody');
    for (const item of list) body.appendChild(itemRow(item));
    $('items-table').replaceChild(body, $('items-table').tBodies[0]);
    updateItemCount();
  }
  function itemRow(item) {
    const row = document.createElement('tr');
    row.dataset.id = item.id;
    cellsOf(item).forEach((cell, i) => row.appendChild(el('td', cell, i === 4 ? 'value' : '')));
    return row;
  }
  function rowOf(id) {
    for (const row of $('items-table').tBodies[0].rows) if (row.dataset.id === id) return row;
    return null;
  }
  function updateItemRow(item) {
    const row = state.rowIndex ? state.rowIndex.get(item.id) : rowOf(item.id);
    if (!row) return;
    cellsOf(item).forEach((cell, i) => { row.cells[i].textContent = String(cell); });
  }
  function updateItemCount() {
    $('items-count').textContent = $('items-table').tBodies[0].rows.length + ' of ' + state.items.size + ' items';
    state.rowIndex = new Map();
    for (const row of $('items-table').tBodies[0].rows) state.rowIndex.set(row.dataset.id, row);
  }
  $('items-filter').addEventListener('input', renderItems);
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
  function telegramCells(t) {
    const dpt = t.items.map((id) => (state.items.get(id) || {}).dpt || '').filter((d) => d).join(' ');
    return [timeText(t.t), t.dir, t.src, t.ga, t.kind, t.items.map(nameOf).join(', '), dpt, t.value];
  }
  function monitorFilter() {
    return {
      address: $('mon-address').value.trim().toLowerCase(),
      sender: $('mon-sender').value.trim().toLowerCase(),
      name: $('mon-name').value.trim().toLowerCase(),
    };
  }
  function telegramMatches(t, f) {
    return (!f.address || t.ga.toLowerCase().includes(f.address))
      && (!f.sender || t.src.toLowerCase().includes(f.sender))
      && (!f.name || t.items.some((id) => nameOf(id).toLowerCase().includes(f.name) || id.toLowerCase().includes(f.name)));
  }
  function telegramRow(t) {
    const row = document.createElement('tr');
    row.className = t.dir;
    telegramCells(t).forEach((cell, i) => row.appendChild(el('td', cell, i === 7 ? 'value' : '')));
    return row;
  }
  function addTelegrams(rows) {
    const fresh = rows.filter((t) => t.n > state.lastTelegram);
    if (!fresh.length) return;
    state.lastTelegram = fresh[fresh.length - 1].n;
    for (const t of fresh) state.telegrams.push(t);
    if (state.telegrams.length > kMaxRows) state.telegrams.splice(0, state.telegrams.length - kMaxRows);
    for (const t of fresh) for (const id of t.items) markNodeValue(id);
    if (!state.paused) renderNewTelegrams(fresh);
    $('mon-count').textContent = state.telegrams.length + ' telegrams' + (state.paused ? ' (paused)' : '');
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
  }
  for (const id of ['mon-address', 'mon-sender', 'mon-name']) $(id).addEventListener('input', renderTelegrams);
  $('mon-pause').addEventListener('click', () => {
    state.paused = !state.paused;
    $('mon-pause').textContent = state.paused ? 'Resume' : 'Pause';
    if (!state.paused) renderTelegrams();
  });
  $('mon-clear').addEventListener('click', () => {
    state.telegrams = [];
    renderTelegrams();
  });
  // A cell that a spreadsheet would take for a formula is given as text.
  function csvCell(value) {
    let text = String(value);
    if (/^[=+\-@\t\r]/.test(text)) text = "'" + text;
    return '"' + text.replace(/"/g, '""') + '"';
  }
  $('mon-export').addEventListener('click', () => {
    const f = monitorFilter();
    const lines = [['time', 'dir', 'sender', 'address', 'service', 'item', 'dpt', 'value'].map(csvCell).join(',')];
    for (const t of state.telegrams) if (telegramMatches(t, f)) lines.push(telegramCells(t).map(csvCell).join(','));
    const url = URL.createObjectURL(new Blob([lines.join('\r\n') + '\r\n'], {type: 'text/csv'}));
    const link = el('a');
    link.href = url;
    link.download = 'group-monitor.csv';
    document.body.appendChild(link);
    link.click();
    link.remove();
    setTimeout(() => URL.revokeObjectURL(url), 1000);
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
    if (!link.bus) {
      showPairs('link-state', [['knxd', 'not used (no --knx)']]);
      return;
    }
    showPairs('link-state', [['knxd', link.url], ['state', link.connected ? 'connected' : 'not connected'],
      ['kept or waiting requests', link.unsent]]);
  }
  function showEngine(engine) {
    showPairs('engine-state', [['enabled', engine.enabled ? 'yes' : 'no'], ['idle', engine.idle ? 'yes' : 'no'],
      ['runs under way', engine.runs]]);
  }
  function addLog(records) {
    const list = $('log-lines');
    for (const record of records) list.insertBefore(el('li', record.line, 'level-' + record.level), list.firstChild);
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
    if (chosen) select.value = chosen;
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
    });
  }
  function showGraph(text, locker) {
    const parsed = new DOMParser().parseFromString(text, 'image/svg+xml');
    const svg = parsed.documentElement;
    if (svg.nodeName !== 'svg') {
      $('graph-note').textContent = 'No graph: dot gave no SVG';
      return;
    }
    for (const bad of svg.querySelectorAll('script, foreignObject')) bad.remove();
    const target = $('graph');
    target.textContent = '';
    target.appendChild(document.importNode(svg, true));
    $('graph-note').textContent = locker ? 'Neighbourhood of ' + locker : '';
    for (const item of state.items.values()) updateNode(item);
  }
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
      const box = node.getBBox();
      live = document.createElementNS('http://www.w3.org/2000/svg', 'text');
      live.setAttribute('class', 'live');
      live.setAttribute('x', String(box.x + box.width / 2));
      live.setAttribute('y', String(box.y + box.height + 11));
      live.setAttribute('text-anchor', 'middle');
      node.appendChild(live);
    }
    live.textContent = '= ' + (item.value === undefined ? '?' : item.value);
    const number = Number(item.value);
    node.classList.toggle('active', !!item.locker && Number.isInteger(number) && number >= 1);
    node.classList.toggle('holding', !!item.held && item.held.lockers.length > 0);
    let title = node.querySelector('title');
    if (title) title.textContent = item.held ? item.id + ' held by ' + heldBy(item) : item.id;
  }

  // The dry run: the same objects as the script's explain ITEM VALUE.
  $('dry-run').addEventListener('click', () => send('explain'));
  $('dry-set').addEventListener('click', () => send('set'));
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
  function showExplanation(message) {
    const list = $('dry-result');
    list.textContent = '';
    if (message.error) {
      $('dry-error').textContent = message.error;
      return;
    }
    for (const line of message.lines) list.appendChild(el('li', JSON.stringify(line)));
    list.dataset.done = String(message.id);
  }

  start();
})();
