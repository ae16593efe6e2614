// The page of plinthmark ui. It draws what the host sends (the plug-in's panels, the photos, their
// progress, the plug-in's alerts) and sends back what the user does; every decision stays with the
// host and the plug-in. Text from outside (names, messages, titles) is only ever set as text.
'use strict';

const state = {
  panels: { groups: [], error: null, busy: true, message: '' },
  photos: new Map(), // id -> photo, in the order the host added them
  selected: new Set(),
  batch: { running: false, photos: 0, published: 0, failed: 0 },
  alerts: [], // waiting to be shown, oldest first
  shownAlert: null,
  jobs: 1, // photos published at a time
};

const $ = (id) => document.getElementById(id);

function element(tag, className, text) {
  const node = document.createElement(tag);
  if (className) node.className = className;
  if (text !== undefined && text !== null) node.textContent = text;
  return node;
}

async function send(path, body) {
  const response = await fetch(path, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify(body),
    credentials: 'same-origin',
  });
  let answer = {};
  try {
    answer = await response.json();
  } catch {
    // Not JSON: the status says enough.
  }
  if (!response.ok) throw new Error(answer.error || `The host answered ${response.status}.`);
  return answer;
}

// ---------------------------------------------------------------------------------------------
// The plug-in's panels, drawn from its settings elements.

// The panels count as busy from the moment an edit is made until the host has drawn them again
// after it (its number is "applied"), so that nothing is done on a panel the plug-in has not seen yet.
const edits = { sending: 0, awaited: 0 };

function panelsSettled() {
  return !state.panels.busy && edits.sending === 0 && (state.panels.applied ?? 0) >= edits.awaited;
}

function markPanelsBusy() {
  $('panels').setAttribute('aria-busy', panelsSettled() ? 'false' : 'true');
}

function panelEdit(scope, id, edit) {
  edits.sending += 1;
  markPanelsBusy();
  return send(`/api/panels/${scope}/${encodeURIComponent(id)}`, edit)
    .then((answer) => {
      edits.awaited = Math.max(edits.awaited, answer.queued ?? 0);
    })
    .catch(showLocalAlert)
    .finally(() => {
      edits.sending -= 1;
      markPanelsBusy();
    });
}

// The words of a refused edit, beside the field they are about.
function refusalFor(scope, item) {
  const about = state.panels.message_for;
  if (!state.panels.message || !about || about.scope !== scope || about.id !== item.id) return null;
  const refusal = element('p', 'field-refusal', state.panels.message);
  refusal.id = `refusal-${scope}-${item.id}`;
  refusal.setAttribute('role', 'alert');
  return refusal;
}

function drawElement(scope, item, busy) {
  const wrapper = element('div', `element element-${item.kind}`);
  wrapper.dataset.id = item.id;
  const fieldId = `field-${scope}-${item.id}`;
  switch (item.kind) {
    case 'label': {
      if (item.title) wrapper.append(element('span', 'field-title', item.title));
      const value = element('p', 'value', item.value);
      if (item.id.endsWith('-hint')) value.classList.add('small');
      wrapper.append(value);
      break;
    }
    case 'button': {
      const button = element('button', 'secondary', item.title || item.id);
      button.type = 'button';
      button.disabled = busy;
      button.addEventListener('click', () => panelEdit(scope, item.id, { press: true }));
      wrapper.append(button);
      break;
    }
    case 'text': {
      const label = element('label', 'field-title', item.title || item.id);
      label.htmlFor = fieldId;
      const input = element('input');
      input.type = 'text';
      input.id = fieldId;
      input.value = item.value || '';
      input.dataset.drawn = input.value;
      input.spellcheck = false;
      input.autocomplete = 'off';
      input.disabled = busy;
      input.addEventListener('change', () => panelEdit(scope, item.id, { value: input.value }));
      wrapper.append(label, input);
      break;
    }
    case 'secure': {
      // The host never sends the secret: the field shows only whether one is kept.
      const label = element('label', 'field-title', item.title || item.id);
      label.htmlFor = fieldId;
      const row = element('div', 'secure-row');
      const input = element('input');
      input.type = 'password';
      input.id = fieldId;
      input.autocomplete = 'off';
      input.placeholder = item.stored ? 'Stored — type to replace' : 'Not set';
      input.dataset.drawn = '';
      input.disabled = busy;
      input.addEventListener('change', () => {
        if (input.value !== '') panelEdit(scope, item.id, { value: input.value });
      });
      row.append(input);
      if (item.stored) {
        const remove = element('button', 'secondary', 'Remove');
        remove.type = 'button';
        remove.disabled = busy;
        remove.setAttribute('aria-label', `Remove the ${item.title || item.id}`);
        remove.addEventListener('click', () => panelEdit(scope, item.id, { value: '' }));
        row.append(remove);
      }
      wrapper.append(label, row);
      break;
    }
    case 'list': {
      const label = element('label', 'field-title', item.title || item.id);
      label.htmlFor = fieldId;
      const select = element('select');
      select.id = fieldId;
      select.disabled = busy;
      if (item.value === null) select.append(element('option', '', 'Choose…'));
      item.options.forEach((option, index) => {
        const choice = element('option', '', option.title);
        choice.value = String(index);
        choice.selected = JSON.stringify(option.value) === JSON.stringify(item.value);
        select.append(choice);
      });
      select.addEventListener('change', () => {
        const option = item.options[Number(select.value)];
        if (option) panelEdit(scope, item.id, { value: option.value });
      });
      wrapper.append(label, select);
      break;
    }
    default:
      return null;
  }
  const refusal = refusalFor(scope, item);
  if (refusal) {
    wrapper.append(refusal);
    wrapper.querySelector('input, select')?.setAttribute('aria-describedby', refusal.id);
  }
  return wrapper;
}

function drawPanels() {
  const { groups, error, busy, message } = state.panels;
  const container = $('panels');
  // What the user is typing survives a redraw (the status may change while they type).
  const active = document.activeElement;
  const focused = active && active.id;
  const typing =
    active && active.tagName === 'INPUT' && active.dataset.drawn !== undefined && active.value !== active.dataset.drawn
      ? { value: active.value, start: active.selectionStart, end: active.selectionEnd }
      : null;
  container.replaceChildren();
  markPanelsBusy();
  for (const group of groups) {
    const panel = element('section', 'panel');
    panel.setAttribute('aria-busy', busy ? 'true' : 'false');
    const heading = element('h2', '', group.title || group.id);
    heading.id = `panel-${group.id}`;
    panel.setAttribute('aria-labelledby', heading.id);
    panel.append(heading);
    // Buttons side by side, as a settings screen shows them.
    let buttons = null;
    for (const item of group.elements) {
      const drawn = drawElement(group.scope, item, busy);
      if (!drawn) continue;
      if (item.kind === 'button') {
        if (!buttons) {
          buttons = element('div', 'buttons');
          panel.append(buttons);
        }
        buttons.append(drawn);
      } else {
        buttons = null;
        panel.append(drawn);
      }
    }
    if (busy && group.scope === 'account') panel.append(element('p', 'busy-note', 'Waiting for the plug-in…'));
    container.append(panel);
  }
  if (!groups.length && busy) container.append(element('p', 'busy-note', 'Asking the plug-in for its settings…'));
  const notice = $('panel-message');
  // A refusal shown beside its field is not repeated above the panels.
  const besideField = message && container.querySelector('.field-refusal');
  const text = (besideField ? '' : message) || error || '';
  notice.textContent = text;
  notice.hidden = !text;
  if (focused) {
    const again = document.getElementById(focused);
    if (again && typing) {
      again.value = typing.value;
      again.setSelectionRange?.(typing.start, typing.end);
    }
    if (again && !again.disabled) again.focus();
  }
}

// ---------------------------------------------------------------------------------------------
// Photos.

const stateWords = {
  ready: 'Ready',
  waiting: 'Waiting',
  rendering: 'Rendering',
  publishing: 'Publishing',
  retrying: 'Trying again',
  published: 'Published',
  failed: 'Failed',
  skipped: 'Not published',
};

function isWebAddress(text) {
  try {
    const url = new URL(text);
    return url.protocol === 'https:' || url.protocol === 'http:';
  } catch {
    return false;
  }
}

function photoCard(photo) {
  let card = document.querySelector(`.photo[data-id="${photo.id}"]`);
  if (!card) {
    card = $('photo-template').content.firstElementChild.cloneNode(true);
    card.dataset.id = String(photo.id);
    const check = card.querySelector('.photo-check');
    check.addEventListener('change', () => {
      if (check.checked) state.selected.add(photo.id);
      else state.selected.delete(photo.id);
      drawSelection();
    });
    const image = card.querySelector('.thumbnail');
    // A file the renderer cannot read still has its card; publishing it says why.
    image.addEventListener('error', () => {
      image.classList.add('unreadable');
      card.querySelector('.no-preview').hidden = false;
    });
    image.src = `/api/photos/${photo.id}/thumbnail`;
    $('photos').append(card);
  }
  return card;
}

function drawPhoto(photo) {
  const card = photoCard(photo);
  card.dataset.state = photo.state;
  card.querySelector('.photo-name').textContent = photo.name;
  card.querySelector('.photo-name').title = photo.name;
  card.querySelector('.thumbnail').alt = photo.name;
  card.querySelector('.photo-check').setAttribute('aria-label', `Select ${photo.name}`);
  card.querySelector('.photo-check').checked = state.selected.has(photo.id);
  card.querySelector('.badge').textContent = stateWords[photo.state] || photo.state;
  const detail = photo.state === 'published' ? photo.warning : photo.detail;
  card.querySelector('.detail').textContent = detail || '';
  const linkLine = card.querySelector('.photo-link');
  const link = linkLine.querySelector('a');
  // Only a web address becomes a link: a service could answer with anything.
  if (photo.state === 'published' && isWebAddress(photo.url)) {
    link.href = photo.url;
    link.setAttribute('aria-label', `Open ${photo.name} on Plinthmark`);
    linkLine.hidden = false;
  } else {
    link.removeAttribute('href');
    linkLine.hidden = true;
  }
}

function drawSelection() {
  const count = state.selected.size;
  const total = state.photos.size;
  $('selection-count').textContent = total ? `${count} of ${total} selected` : '';
  const all = $('select-all');
  all.checked = total > 0 && count === total;
  all.indeterminate = count > 0 && count < total;
  all.disabled = total === 0;
  const publish = $('publish');
  publish.disabled = count === 0 || state.batch.running;
  publish.textContent = state.batch.running
    ? 'Publishing…'
    : count === 0
      ? 'Publish'
      : `Publish ${count} ${count === 1 ? 'photo' : 'photos'}`;
  $('empty').hidden = total > 0;
}

function drawBatch() {
  const { running, photos, published, failed } = state.batch;
  const section = $('batch');
  section.hidden = photos === 0;
  const done = published + failed;
  const progress = $('batch-progress');
  progress.max = Math.max(photos, 1);
  progress.value = done;
  const noun = photos === 1 ? 'photo' : 'photos';
  const pace = state.jobs > 1 ? `, ${Math.min(state.jobs, photos)} at a time` : '';
  let text = running ? `Publishing ${photos} ${noun}${pace}: ${done} done` : `Done: ${photos} ${noun}`;
  text += ` — ${published} published`;
  if (failed) text += `, ${failed} failed`;
  $('batch-summary').textContent = text;
  drawSelection();
}

async function addFiles(files) {
  for (const file of files) {
    try {
      await fetch('/api/photos', {
        method: 'POST',
        headers: { 'Content-Type': 'application/octet-stream', 'X-File-Name': encodeURIComponent(file.name) },
        body: file,
        credentials: 'same-origin',
      }).then(async (response) => {
        if (!response.ok) {
          const answer = await response.json().catch(() => ({}));
          throw new Error(`${file.name}: ${answer.error || `the host answered ${response.status}.`}`);
        }
      });
    } catch (error) {
      showLocalAlert(error);
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Alerts: the plug-in's, one at a time, and the page's own (a refused request).

function showNextAlert() {
  if (state.shownAlert || !state.alerts.length) return;
  const alert = state.alerts.shift();
  state.shownAlert = alert;
  const dialog = $('alert');
  dialog.className = `alert ${alert.style || ''}`;
  $('alert-title').textContent = alert.title;
  $('alert-message').textContent = alert.message;
  dialog.showModal();
  $('alert-ok').focus();
}

function showLocalAlert(error) {
  state.alerts.push({ id: null, title: 'Plinthmark', message: error.message || String(error), style: 'warning' });
  showNextAlert();
}

$('alert').addEventListener('close', () => {
  const alert = state.shownAlert;
  state.shownAlert = null;
  if (alert && alert.id !== null) send(`/api/alerts/${alert.id}/dismiss`, {}).catch(() => {});
  showNextAlert();
});

function alertClosedElsewhere(id) {
  state.alerts = state.alerts.filter((alert) => alert.id !== id);
  if (state.shownAlert && state.shownAlert.id === id) {
    state.shownAlert = null;
    $('alert').close();
  }
}

// ---------------------------------------------------------------------------------------------
// Events from the host.

function applyState(snapshot) {
  state.panels = snapshot.panels;
  state.batch = snapshot.batch;
  state.jobs = snapshot.jobs;
  const known = new Set();
  for (const photo of snapshot.photos) {
    known.add(photo.id);
    state.photos.set(photo.id, photo);
    drawPhoto(photo);
  }
  for (const id of [...state.photos.keys()]) {
    if (!known.has(id)) {
      state.photos.delete(id);
      state.selected.delete(id);
      document.querySelector(`.photo[data-id="${id}"]`)?.remove();
    }
  }
  state.alerts = snapshot.alerts.filter((alert) => !state.shownAlert || alert.id !== state.shownAlert.id);
  drawPanels();
  drawBatch();
  showNextAlert();
}

function connect() {
  const events = new EventSource('/api/events');
  const connection = $('connection');
  const on = (type, handler) =>
    events.addEventListener(type, (event) => handler(JSON.parse(event.data)));
  events.addEventListener('open', () => {
    connection.textContent = 'Connected to plinthmark on this computer';
    connection.classList.remove('lost');
  });
  events.addEventListener('error', () => {
    connection.textContent =
      events.readyState === EventSource.CLOSED
        ? 'plinthmark has stopped; start plinthmark ui again'
        : 'Reconnecting to plinthmark…';
    connection.classList.add('lost');
  });
  on('state', applyState);
  on('panels', (panels) => {
    state.panels = panels;
    drawPanels();
  });
  on('photo', (photo) => {
    state.photos.set(photo.id, photo);
    drawPhoto(photo);
    drawSelection();
  });
  on('batch', (batch) => {
    state.batch = batch;
    drawBatch();
  });
  on('alert', (alert) => {
    state.alerts.push(alert);
    showNextAlert();
  });
  on('alert-closed', ({ id }) => alertClosedElsewhere(id));
}

// ---------------------------------------------------------------------------------------------
// What the user does.

$('select-all').addEventListener('change', (event) => {
  if (event.target.checked) for (const id of state.photos.keys()) state.selected.add(id);
  else state.selected.clear();
  for (const photo of state.photos.values()) drawPhoto(photo);
  drawSelection();
});

$('publish').addEventListener('click', () => {
  const ids = [...state.photos.keys()].filter((id) => state.selected.has(id));
  if (ids.length) send('/api/publish', { photos: ids }).catch(showLocalAlert);
});

$('add-photos').addEventListener('click', () => $('file-chooser').click());
$('file-chooser').addEventListener('change', (event) => {
  addFiles([...event.target.files]);
  event.target.value = '';
});

const area = $('photos-area');
let dragDepth = 0;
area.addEventListener('dragenter', (event) => {
  if (![...event.dataTransfer.types].includes('Files')) return;
  dragDepth += 1;
  $('drop-overlay').hidden = false;
});
area.addEventListener('dragleave', () => {
  dragDepth = Math.max(0, dragDepth - 1);
  if (dragDepth === 0) $('drop-overlay').hidden = true;
});
area.addEventListener('dragover', (event) => event.preventDefault());
area.addEventListener('drop', (event) => {
  event.preventDefault();
  dragDepth = 0;
  $('drop-overlay').hidden = true;
  addFiles([...event.dataTransfer.files]);
});

drawSelection();
connect();
