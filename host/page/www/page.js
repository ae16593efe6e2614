// The page of plinthmark ui. It draws what the host sends (the plug-in's panels, the photos, their
// progress, the batch, the plug-in's alerts) and sends back what the user does; every decision stays
// with the host and the plug-in. Text from outside (names, messages, titles) is only ever set as text.
//
// The page gets in with a session that only this tab holds: the one-time address carries a secret in
// its fragment, which the browser never sends; the page hands it over once for a session, keeps that
// in its sessionStorage (this origin's, this tab's) and sends it in a header with every call, the
// event stream and the thumbnails included. No cookie, so nothing of it goes to any other server.
'use strict';

const SESSION_HEADER = 'X-Plinthmark-Session';
const SESSION_KEY = 'plinthmark-session';

const state = {
  session: null,
  panels: { groups: [], error: null, busy: true, message: '' },
  photos: new Map(), // id -> photo, in the order the host added them
  selected: new Set(),
  batch: { running: false, stopping: false, photos: 0, published: 0, failed: 0, skipped: 0, done: 0, summary: null },
  alerts: [], // the banner, oldest first: the plug-in's and the page's own
  jobs: 1, // photos published at a time
  shutOut: null, // why nothing on the page works any more, once that is so
  waitingForRoom: false, // refused for now: as many tabs as the program serves are open
  rendering: null, // { raw, metadata }: what the next batch goes by, as the host decided it
};

const $ = (id) => document.getElementById(id);

// A control the user is on is never disabled under them, which would drop the focus to the page: it
// says it is unavailable and takes no press until it is available again, or until the user leaves it.
function setDisabled(control, disabled) {
  if (disabled && control === document.activeElement && !state.shutOut) {
    control.disabled = false;
    control.setAttribute('aria-disabled', 'true');
  } else {
    control.disabled = disabled;
    control.removeAttribute('aria-disabled');
  }
}
document.addEventListener(
  'click',
  (event) => {
    if (event.target.closest?.('[aria-disabled="true"]')) {
      event.preventDefault();
      event.stopImmediatePropagation();
    }
  },
  true,
);
document.addEventListener('focusout', (event) => {
  if (event.target.getAttribute?.('aria-disabled') === 'true') setDisabled(event.target, true);
});

// After an action takes away the control it was done with, the focus goes where the user goes on from.
function moveFocus(control) {
  if (control && !control.hidden) control.focus();
}

// What became of each photo, said once to a screen reader, politely: the batch's own line says how
// far it is, this what happened to which photo.
const announced = new Map(); // photo id -> the outcome said for it
function announceOutcome(before, photo) {
  const outcome = settledStates.has(photo.state) ? photo.state : null;
  if (!outcome) {
    announced.delete(photo.id);
    return;
  }
  if (announced.get(photo.id) === outcome || before === outcome) return;
  announced.set(photo.id, outcome);
  const words = {
    published: `${photo.name} is published.`,
    failed: `${photo.name} failed: ${photo.message}`,
    skipped: `${photo.name} was not published.`,
  }[outcome];
  const region = $('announcements');
  region.append(element('p', null, words));
  while (region.childElementCount > 20) region.firstElementChild.remove();
}

function element(tag, className, text) {
  const node = document.createElement(tag);
  if (className) node.className = className;
  if (text !== undefined && text !== null) node.textContent = text;
  return node;
}

// ---------------------------------------------------------------------------------------------
// Talking to the host.

class Refused extends Error {}

// Every call carries the session; a refused session shuts the page, a lost program stops it.
async function call(method, path, { body, headers = {} } = {}) {
  let response;
  try {
    response = await fetch(path, {
      method,
      headers: { [SESSION_HEADER]: state.session, ...headers },
      body,
      credentials: 'omit',
      cache: 'no-store',
    });
  } catch {
    programStopped();
    throw new Refused('plinthmark ui has stopped.');
  }
  // Only an answer in JSON is read here: a thumbnail or the event stream is the caller's to read.
  let answer = {};
  if ((response.headers.get('Content-Type') || '').startsWith('application/json')) {
    try {
      answer = await response.clone().json();
    } catch {
      // Cut short: the status says enough.
    }
  }
  if (response.status === 403) {
    shutOut('This tab is not let in', answer.error || 'plinthmark ui did not let this tab in.');
    throw new Refused(answer.error);
  }
  if (!response.ok) {
    const error = new Error(answer.error || `plinthmark ui answered ${response.status}.`);
    error.hint = answer.hint;
    error.status = response.status;
    throw error;
  }
  return { response, answer };
}

function send(path, body) {
  return call('POST', path, { body: JSON.stringify(body), headers: { 'Content-Type': 'application/json' } }).then(
    ({ answer }) => answer,
  );
}

// ---------------------------------------------------------------------------------------------
// The session.

async function claimSession() {
  const secret = new URLSearchParams(location.hash.slice(1)).get('secret');
  if (secret) {
    // Spent from now on: out of the address bar, and out of the history.
    history.replaceState(null, '', '/');
    try {
      const response = await fetch('/api/session', {
        method: 'POST',
        headers: { 'Content-Type': 'application/json' },
        body: JSON.stringify({ secret }),
        credentials: 'omit',
        cache: 'no-store',
      });
      const answer = await response.json().catch(() => ({}));
      if (response.ok && answer.session) {
        sessionStorage.setItem(SESSION_KEY, answer.session);
      } else if (!sessionStorage.getItem(SESSION_KEY)) {
        return shutOut('This tab is not let in', answer.error || 'The one-time address was refused.');
      }
    } catch {
      return programStopped();
    }
  }
  state.session = sessionStorage.getItem(SESSION_KEY);
  if (!state.session) {
    return shutOut(
      'This tab is not let in',
      'It was not opened through a one-time address of plinthmark ui. Run plinthmark ui again: it prints and opens a ' +
        'fresh address for the page that is running.',
    );
  }
  listen();
}

// Nothing on the page works any more: every control is disabled, and the page says why.
function shutOut(title, message) {
  if (state.shutOut) return;
  state.shutOut = { title, message };
  $('gate-title').textContent = title;
  $('gate-message').textContent = message;
  $('gate').hidden = false;
  document.body.classList.add('shut');
  const connection = $('connection');
  connection.textContent = title;
  connection.classList.add('lost');
  disableEverything();
}

function programStopped() {
  shutOut(
    'plinthmark ui has stopped',
    'Nothing on this page works any more. Run plinthmark ui again to go on publishing; photos dropped here were ' +
      'kept only while it ran.',
  );
}

function disableEverything() {
  if (!state.shutOut && !state.waitingForRoom) return;
  for (const control of document.querySelectorAll('button, input, select')) control.disabled = true;
}

// As many tabs as the program serves are open: this one says so, and comes in by itself as soon as
// one of them closes.
function waitForRoom() {
  state.waitingForRoom = true;
  // Only what the tab waits for: nothing of the page behind it, which it has not been given yet.
  $('gate-title').textContent = 'This tab waits for room';
  $('gate-message').textContent =
    'plinthmark ui is open in as many tabs as it serves. This one comes in by itself as soon as one of them closes.';
  $('gate').hidden = false;
  document.body.classList.add('waiting');
  const connection = $('connection');
  connection.textContent = 'Waiting for another tab to close';
  connection.classList.add('lost');
  disableEverything();
}

function roomFound() {
  if (!state.waitingForRoom) return;
  state.waitingForRoom = false;
  $('gate').hidden = true;
  document.body.classList.remove('waiting');
  // The controls the page does not draw again from the host's state.
  for (const id of ['add-photos', 'file-chooser', 'publish-failed', 'rendering-raw', 'rendering-metadata']) {
    $(id).disabled = false;
  }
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
      button.id = fieldId;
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
      input.addEventListener('change', () => {
        // Sent: from now on the plug-in's value is the one to show, though the user stays in the field.
        input.dataset.drawn = input.value;
        panelEdit(scope, item.id, { value: input.value });
      });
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
        if (input.value === '') return;
        input.dataset.drawn = input.value;
        panelEdit(scope, item.id, { value: input.value });
      });
      row.append(input);
      if (item.stored) {
        const remove = element('button', 'secondary', 'Remove');
        remove.type = 'button';
        remove.id = `${fieldId}-remove`;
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
      select.dataset.drawn = select.value;
      const choose = () => {
        const option = item.options[Number(select.value)];
        if (!option || select.value === select.dataset.drawn) return;
        select.dataset.drawn = select.value;
        panelEdit(scope, item.id, { value: option.value });
      };
      // Arrow keys and typing move through the list without choosing (a choice may be the portfolio
      // nobody should publish to by mistake): Enter chooses, as do the mouse and leaving the list.
      let moving = false;
      select.addEventListener('keydown', (event) => {
        if (event.key === 'Enter') {
          event.preventDefault();
          choose();
        } else if (event.key !== 'Tab' && event.key !== 'Escape') {
          moving = true;
        }
      });
      select.addEventListener('keyup', () => (moving = false));
      select.addEventListener('change', () => {
        if (!moving) choose();
      });
      select.addEventListener('blur', () => {
        if (!redrawingPanels) choose();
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

let redrawingPanels = false; // a control taken away by a redraw has not been left by the user

function drawPanels() {
  const { groups, error, busy, message } = state.panels;
  const container = $('panels');
  // What the user is typing survives a redraw (the status may change while they type).
  const active = document.activeElement;
  const focused = active && active.id;
  // Where in the panels the user is, should the control itself go (a Remove with nothing to remove).
  const place = container.contains(active) ? active.closest('.element')?.dataset.id ?? active.closest('.panel')?.id : null;
  const typing =
    active &&
    (active.tagName === 'INPUT' || active.tagName === 'SELECT') &&
    active.dataset.drawn !== undefined &&
    active.value !== active.dataset.drawn
      ? { value: active.value, start: active.selectionStart, end: active.selectionEnd }
      : null;
  redrawingPanels = true;
  container.replaceChildren();
  redrawingPanels = false;
  markPanelsBusy();
  let noted = false;
  for (const group of groups) {
    const panel = element('section', 'panel');
    panel.setAttribute('aria-busy', busy ? 'true' : 'false');
    const heading = element('h2', '', group.title || group.id);
    heading.id = `panel-${group.id}`;
    heading.tabIndex = -1;
    panel.append(heading);
    panel.setAttribute('aria-labelledby', heading.id);
    // What the host adds about the credential, right under the account's status.
    if (group.scope === 'account' && state.panels.account_note && !noted) {
      noted = true;
      const note = element('p', 'account-note', state.panels.account_note);
      note.setAttribute('role', 'alert');
      panel.append(note);
    }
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
      if (again.tagName === 'INPUT') again.setSelectionRange?.(typing.start, typing.end);
    }
    if (again) {
      // Busy or not, the control the user is on stays theirs.
      if (again.disabled && !state.shutOut) {
        again.disabled = false;
        again.setAttribute('aria-disabled', 'true');
      }
      again.focus();
    } else if (place) {
      const near = container.querySelector(`.element[data-id="${CSS.escape(place)}"]`)?.querySelector('input, select, button');
      moveFocus(near && !near.disabled ? near : container.querySelector('.panel h2'));
    }
  }
  disableEverything();
}

// ---------------------------------------------------------------------------------------------
// How photos are rendered: the host's own choices, beside the plug-in's panels.

const renderingChoices = { raw: 'rendering-raw', metadata: 'rendering-metadata' };
let renderingSent = 0; // choices sent and not yet answered: the host's word on them is still to come

function drawRendering(rendering) {
  if (!rendering) return;
  state.rendering = rendering;
  if (renderingSent > 0) return;
  // Only the value changes: the control, and the focus on it, stay.
  for (const [key, id] of Object.entries(renderingChoices)) {
    const select = $(id);
    if (select.value !== rendering[key]) select.value = rendering[key];
  }
}

function chooseRendering(key) {
  const select = $(renderingChoices[key]);
  if (state.rendering && select.value === state.rendering[key]) return;
  const message = $('rendering-message');
  renderingSent += 1;
  $('rendering').setAttribute('aria-busy', 'true');
  send('/api/rendering', { [key]: select.value })
    .then((answer) => {
      // The host's answer is what it now goes by, whether or not its event has come yet.
      if (answer && answer.raw) state.rendering = answer;
      message.hidden = true;
      select.removeAttribute('aria-invalid');
    })
    .catch((error) => {
      message.textContent = error.message;
      message.hidden = false;
      select.setAttribute('aria-invalid', 'true');
    })
    .finally(() => {
      renderingSent -= 1;
      if (renderingSent === 0) {
        $('rendering').setAttribute('aria-busy', 'false');
        drawRendering(state.rendering);
      }
    });
}

for (const key of Object.keys(renderingChoices)) {
  $(renderingChoices[key]).addEventListener('change', () => chooseRendering(key));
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
const busyStates = new Set(['waiting', 'rendering', 'publishing', 'retrying']);
const settledStates = new Set(['published', 'failed', 'skipped']);
const unpublishedStates = new Set(['failed', 'skipped']);

function isWebAddress(text) {
  try {
    const url = new URL(text);
    return url.protocol === 'https:' || url.protocol === 'http:';
  } catch {
    return false;
  }
}

// Thumbnails are fetched with the session, a few at a time (the host renders two at once), and shown
// from memory.
const thumbnails = { queue: [], loading: 0, urls: new Map() };

function loadThumbnails() {
  while (thumbnails.loading < 3 && thumbnails.queue.length) {
    const { id, image, card } = thumbnails.queue.shift();
    if (!state.photos.has(id)) continue;
    thumbnails.loading += 1;
    call('GET', `/api/photos/${id}/thumbnail`)
      .then(({ response }) => response.blob())
      .then((blob) => {
        if (!state.photos.has(id)) return;
        const url = URL.createObjectURL(blob);
        thumbnails.urls.set(id, url);
        // Shown once it has loaded: until then the frame is an empty placeholder, not a broken image.
        image.addEventListener('load', () => (image.hidden = false), { once: true });
        image.src = url;
      })
      .catch(() => {
        // A file the renderer cannot read still has its card; publishing it says why.
        image.classList.add('unreadable');
        card.querySelector('.no-preview').hidden = false;
      })
      .finally(() => {
        thumbnails.loading -= 1;
        loadThumbnails();
      });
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
    card.querySelector('.photo-remove').addEventListener('click', () => removePhoto(photo.id));
    $('photos').append(card);
    thumbnails.queue.push({ id: photo.id, image: card.querySelector('.thumbnail'), card });
    loadThumbnails();
  }
  return card;
}

// When a photo waiting for its retry is tried again: a time of day, which stays true however long the
// card is looked at, and which attempt that is.
function retryWords(photo) {
  const attempt = /attempt \d+(?: of \d+)?/.exec(photo.detail ?? '')?.[0];
  if (!photo.retry_at) return attempt ? `Waiting to be tried again (${attempt})` : 'Waiting to be tried again';
  const at = new Date(photo.retry_at).toLocaleTimeString([], { hour: '2-digit', minute: '2-digit', second: '2-digit' });
  return attempt ? `Tried again at ${at} (${attempt})` : `Tried again at ${at}`;
}

// What the card says under the badge.
function cardDetail(photo) {
  switch (photo.state) {
    case 'publishing':
    case 'rendering':
      return photo.detail;
    case 'retrying': {
      // The failure shows here, and only here, while it is tried again, with when that will be.
      const when = retryWords(photo);
      return photo.message ? `${photo.message}\n${when}` : when;
    }
    case 'published':
      return photo.warning || (photo.attempt > 1 ? `On attempt ${photo.attempt}.` : '');
    case 'failed':
    case 'skipped':
      return photo.message;
    default:
      return '';
  }
}

function drawPhoto(photo) {
  const card = photoCard(photo);
  card.dataset.state = photo.state;
  card.querySelector('.photo-name').textContent = photo.name;
  card.querySelector('.photo-name').title = photo.name;
  card.querySelector('.thumbnail').alt = photo.name;
  card.querySelector('.photo-check').setAttribute('aria-label', `Select ${photo.name}`);
  card.querySelector('.photo-check').checked = state.selected.has(photo.id);
  const remove = card.querySelector('.photo-remove');
  remove.setAttribute('aria-label', `Remove ${photo.name}`);
  // A photo the batch still works on stays until it is done.
  setDisabled(remove, busyStates.has(photo.state));
  card.querySelector('.badge').textContent = stateWords[photo.state] || photo.state;
  card.querySelector('.detail').textContent = cardDetail(photo) || '';
  // The service names no page of a photo's own: what it gives is the portfolio's, which the summary
  // links once for all.
  card.querySelector('.photo-link').hidden = photo.state !== 'published';
  if (photo.state === 'published' && isWebAddress(photo.url)) {
    // A watch has no summary: its box links the portfolio its photos went to.
    const link = $('watch-portfolio');
    link.href = photo.url;
    link.hidden = false;
  }
  disableEverything();
}

function forgetPhoto(id) {
  state.photos.delete(id);
  state.selected.delete(id);
  const card = document.querySelector(`.photo[data-id="${id}"]`);
  if (card?.contains(document.activeElement)) {
    // The focus goes to the photo beside it, else to adding photos: never to the top of the page.
    const next = card.nextElementSibling ?? card.previousElementSibling;
    moveFocus(next?.querySelector('.photo-check') ?? $('add-photos'));
  }
  card?.remove();
  const url = thumbnails.urls.get(id);
  if (url) URL.revokeObjectURL(url);
  thumbnails.urls.delete(id);
}

function removePhoto(id) {
  call('DELETE', `/api/photos/${id}`).catch(showLocalAlert);
}

function failedPhotos() {
  return [...state.photos.values()].filter((photo) => unpublishedStates.has(photo.state)).map((photo) => photo.id);
}

function drawSelection() {
  const count = state.selected.size;
  const total = state.photos.size;
  $('selection-count').textContent = total ? `${count} of ${total} selected` : '';
  const all = $('select-all');
  all.checked = total > 0 && count === total;
  all.indeterminate = count > 0 && count < total;
  setDisabled(all, total === 0);
  setDisabled($('select-failed'), failedPhotos().length === 0);
  const publish = $('publish');
  setDisabled(publish, count === 0 || state.batch.running);
  publish.textContent = state.batch.running
    ? 'Publishing…'
    : count === 0
      ? 'Publish'
      : `Publish ${count} ${count === 1 ? 'photo' : 'photos'}`;
  $('empty').hidden = total > 0;
  disableEverything();
}

function countsInWords({ published, failed, skipped }) {
  const parts = [`${published} published`];
  if (failed) parts.push(`${failed} failed`);
  if (skipped) parts.push(`${skipped} not published`);
  return parts.join(', ');
}

function drawBatch() {
  const batch = state.batch;
  const { running, stopping, photos, done } = batch;
  $('batch').hidden = !running;
  const stop = $('stop');
  const stopHadFocus = document.activeElement === stop;
  stop.hidden = !running;
  setDisabled(stop, stopping);
  stop.textContent = stopping ? 'Stopping…' : 'Stop';
  if (running) {
    const progress = $('batch-progress');
    progress.max = Math.max(photos, 1);
    progress.value = done;
    const noun = photos === 1 ? 'photo' : 'photos';
    const pace = Math.min(state.jobs, photos) > 1 ? `, ${Math.min(state.jobs, photos)} at a time` : '';
    const retrying = [...state.photos.values()].filter((photo) => photo.state === 'retrying').length;
    let text = stopping
      ? `Stopping: the photos in progress finish, no others start. ${done} of ${photos} done`
      : `Publishing ${photos} ${noun}${pace}: ${done} done`;
    text += ` — ${countsInWords(batch)}`;
    if (retrying) text += `, ${retrying} waiting to be tried again`;
    $('batch-progress-text').textContent = text;
  }
  drawSummary();
  drawSelection();
  // Publish gives way to Stop while the batch runs; Stop to the summary once it has ended.
  if (running && document.activeElement === $('publish')) moveFocus(stop);
  if (!running && stopHadFocus) moveFocus(batch.summary ? $('summary-heading') : $('photos-heading'));
}

const outcomeWords = { published: 'published', failed: 'failed', skipped: 'not published' };

// The photos of a batch that did not go, and are still on the page.
function unpublishedOf(summary) {
  return summary.photos.filter((photo) => photo.outcome !== 'published' && state.photos.has(photo.id));
}

// When a batch has ended: what happened to each of its photos, and where they went.
function drawSummary() {
  const summary = state.batch.running ? null : state.batch.summary;
  const section = $('summary');
  // "Publish again" gives way to the Stop of the batch it started.
  if (!summary && section.contains(document.activeElement)) moveFocus(state.batch.running ? $('stop') : $('photos-heading'));
  section.hidden = !summary;
  if (!summary) return;
  const total = summary.photos.length;
  const noun = total === 1 ? 'photo' : 'photos';
  $('summary-heading').textContent = `Done: ${total} ${noun} — ${countsInWords(state.batch)}`;
  const gaveUp = $('summary-gave-up');
  gaveUp.textContent = summary.gave_up ?? '';
  gaveUp.hidden = !summary.gave_up;
  const link = $('summary-portfolio');
  if (summary.portfolio && isWebAddress(summary.portfolio)) {
    link.href = summary.portfolio;
    link.hidden = false;
  } else {
    link.removeAttribute('href');
    link.hidden = true;
  }
  const list = $('summary-photos');
  list.replaceChildren();
  for (const photo of summary.photos) {
    const item = element('li', `summary-photo outcome-${photo.outcome}`);
    const badge = element('span', 'badge', outcomeWords[photo.outcome]);
    item.append(element('span', 'summary-name', photo.name), ' ', badge);
    const said = photo.outcome === 'published' ? photo.warning : photo.message;
    if (said) item.append(element('span', 'summary-detail', said));
    else if (photo.outcome === 'published' && photo.attempts > 1)
      item.append(element('span', 'summary-detail', `On attempt ${photo.attempts}.`));
    list.append(item);
  }
  const again = unpublishedOf(summary);
  const button = $('publish-failed');
  if (again.length === 0 && document.activeElement === button) moveFocus($('summary-heading'));
  button.hidden = again.length === 0;
  button.textContent = `Publish the ${again.length} unpublished again`;
  disableEverything();
}

async function addFiles(files) {
  for (const file of files) {
    try {
      await call('POST', '/api/photos', {
        body: file,
        // Percent-encoded, so that any name travels in a header; the host decodes it once.
        headers: { 'Content-Type': 'application/octet-stream', 'X-File-Name': encodeURIComponent(file.name) },
      });
    } catch (error) {
      showLocalAlert(error);
    }
  }
}

// ---------------------------------------------------------------------------------------------
// The banner: the plug-in's alerts and the page's own refusals, none of which waits for an answer.

function drawBanner() {
  const banner = $('banner');
  // A message that comes while the user is on another's Dismiss leaves them there.
  const focused = banner.contains(document.activeElement) ? document.activeElement.closest('.banner-item')?.alert : null;
  banner.replaceChildren();
  for (const alert of state.alerts) {
    const item = $('banner-template').content.firstElementChild.cloneNode(true);
    item.classList.add(alert.style || 'warning');
    if (alert.style === 'critical') item.setAttribute('role', 'alert');
    item.alert = alert;
    item.querySelector('.banner-title').textContent = alert.title;
    // A failure says which photo it is about.
    item.querySelector('.banner-message').textContent = alert.photo ? `${alert.photo}: ${alert.message}` : alert.message;
    const close = item.querySelector('.banner-close');
    close.setAttribute('aria-label', `Dismiss: ${alert.title}`);
    close.addEventListener('click', () => dismissAlert(alert));
    banner.append(item);
    // The same message, though drawn afresh from the host after a reconnection.
    if (focused && (alert === focused || (alert.id !== null && alert.id === focused.id))) close.focus();
  }
  banner.hidden = state.alerts.length === 0;
  disableEverything();
}

function dismissAlert(alert) {
  // The focus goes to the next message's Dismiss, else the one before, else the photos.
  const index = state.alerts.indexOf(alert);
  state.alerts = state.alerts.filter((each) => each !== alert);
  drawBanner();
  const closes = $('banner').querySelectorAll('.banner-close');
  moveFocus(closes[Math.min(index, closes.length - 1)] ?? $('photos-heading'));
  // Closed in every tab.
  if (alert.id !== null) send(`/api/alerts/${alert.id}/dismiss`, {}).catch(() => {});
}

function showLocalAlert(error) {
  if (error instanceof Refused) return;
  const message = [error.message || String(error), error.hint].filter(Boolean).join(' ');
  const last = state.alerts.at(-1);
  if (last && last.id === null && last.message === message) return;
  state.alerts.push({ id: null, title: 'Plinthmark', message, style: 'warning' });
  drawBanner();
}

// ---------------------------------------------------------------------------------------------
// Events from the host, read from a stream that carries the session (EventSource cannot).

function applyBatch(batch) {
  const ended = state.batch.running && !batch.running;
  state.batch = batch;
  // What went is done with: only what is left stays selected, for another go.
  if (ended && batch.summary) {
    for (const photo of batch.summary.photos) {
      if (photo.outcome === 'published') state.selected.delete(photo.id);
    }
    for (const photo of state.photos.values()) drawPhoto(photo);
  }
  drawBatch();
}

// The folders plinthmark ui --watch watches: how each is watched, the running count, the files left
// alone. Hidden when the program watches none.
const watchHeadings = {
  starting: 'Starting to watch',
  waiting: 'Waiting to watch',
  watching: 'Watching',
  stopping: 'Stopping the watch…',
  stopped: 'Watch stopped',
};

function watchCountInWords(view) {
  if (view.phase === 'stopped' && view.totals) {
    const { published, failed, left } = view.totals;
    const parts = [`${published} published`];
    if (failed) parts.push(`${failed} failed`);
    if (left) parts.push(`${left} left for the next start`);
    return parts.join(', ');
  }
  const count = view.count;
  const parts = [`${count.published} published`];
  if (count.failed) parts.push(`${count.failed} failed`);
  if (count.at_work) parts.push(`${count.at_work} at work`);
  if (count.left_alone) parts.push(`${count.left_alone} left alone`);
  return parts.join(', ');
}

function drawWatch(view) {
  const section = $('watch');
  section.hidden = !view;
  if (!view) return;
  section.dataset.phase = view.phase;
  $('watch-heading').textContent = watchHeadings[view.phase] ?? 'Watching';
  $('watch-count').textContent = watchCountInWords(view);
  const message = $('watch-message');
  message.textContent = view.message;
  message.hidden = !view.message;
  const stop = $('watch-stop');
  if (view.phase === 'stopped' && document.activeElement === stop) moveFocus($('watch-heading'));
  stop.hidden = view.phase === 'stopped';
  setDisabled(stop, view.phase === 'stopping');
  $('watch-folders').replaceChildren(
    ...view.folders.map((folder) => {
      const item = element('li', null, folder.line);
      item.dataset.state = folder.state;
      return item;
    }),
  );
  $('watch-left-alone').hidden = view.left_alone.length === 0;
  $('watch-left-alone-list').replaceChildren(
    ...view.left_alone.map((file) => {
      const item = element('li');
      item.title = file.path;
      item.append(element('span', 'left-alone-name', file.name), `: ${file.why}`);
      return item;
    }),
  );
  disableEverything();
}

function applyState(snapshot) {
  state.panels = snapshot.panels;
  drawWatch(snapshot.watch);
  state.jobs = snapshot.jobs;
  drawRendering(snapshot.rendering);
  const known = new Set();
  for (const photo of snapshot.photos) {
    known.add(photo.id);
    state.photos.set(photo.id, photo);
  }
  for (const id of [...state.photos.keys()]) if (!known.has(id)) forgetPhoto(id);
  for (const photo of state.photos.values()) drawPhoto(photo);
  state.alerts = [...state.alerts.filter((alert) => alert.id === null), ...snapshot.alerts];
  drawPanels();
  applyBatch(snapshot.batch);
  drawBanner();
}

const handlers = {
  state: applyState,
  panels: (panels) => {
    state.panels = panels;
    drawPanels();
  },
  photo: (photo) => {
    const before = state.photos.get(photo.id)?.state;
    state.photos.set(photo.id, photo);
    announceOutcome(before, photo);
    drawPhoto(photo);
    drawSelection();
  },
  'photo-removed': ({ id }) => {
    forgetPhoto(id);
    drawSummary();
    drawSelection();
  },
  batch: applyBatch,
  watch: drawWatch,
  rendering: drawRendering,
  alert: (alert) => {
    state.alerts.push(alert);
    drawBanner();
  },
  'alert-closed': ({ id }) => {
    state.alerts = state.alerts.filter((alert) => alert.id !== id);
    drawBanner();
  },
  stopped: programStopped,
};

// One event of the stream: "id:", "event:" and "data:" lines.
function parseEvent(block) {
  const event = { type: 'message', data: [] };
  for (const line of block.split('\n')) {
    if (line.startsWith(':')) continue;
    const colon = line.indexOf(':');
    const field = colon < 0 ? line : line.slice(0, colon);
    const value = colon < 0 ? '' : line.slice(colon + 1).replace(/^ /, '');
    if (field === 'id') event.id = value;
    else if (field === 'event') event.type = value;
    else if (field === 'data') event.data.push(value);
  }
  return event;
}

async function listen() {
  const connection = $('connection');
  let lastId = null;
  for (;;) {
    let response;
    try {
      const headers = { Accept: 'text/event-stream' };
      if (lastId !== null) headers['Last-Event-ID'] = lastId;
      ({ response } = await call('GET', '/api/events', { headers }));
    } catch (error) {
      if (error.status === 503) {
        waitForRoom();
        await new Promise((resolve) => setTimeout(resolve, 2000));
        continue;
      }
      // Refused, or gone: the page has said so.
      if (!(error instanceof Refused)) shutOut('This tab is not served', error.message);
      return;
    }
    roomFound();
    connection.textContent = 'Connected to plinthmark on this computer';
    connection.classList.remove('lost');
    const reader = response.body.pipeThrough(new TextDecoderStream()).getReader();
    let buffer = '';
    try {
      for (;;) {
        const { value, done } = await reader.read();
        if (done) break;
        buffer += value.replaceAll('\r\n', '\n');
        let end;
        while ((end = buffer.indexOf('\n\n')) >= 0) {
          const event = parseEvent(buffer.slice(0, end));
          buffer = buffer.slice(end + 2);
          if (event.id !== undefined) lastId = event.id;
          const handler = handlers[event.type];
          if (handler && event.data.length) handler(JSON.parse(event.data.join('\n')));
          if (state.shutOut) return;
        }
      }
    } catch {
      // The connection broke: try again below, which finds out whether the program is still there.
    }
    if (state.shutOut) return;
    connection.textContent = 'Reconnecting to plinthmark…';
    connection.classList.add('lost');
  }
}

// ---------------------------------------------------------------------------------------------
// What the user does.

function publishPhotos(ids) {
  if (ids.length) send('/api/publish', { photos: ids }).catch(showLocalAlert);
}

$('select-all').addEventListener('change', (event) => {
  if (event.target.checked) for (const id of state.photos.keys()) state.selected.add(id);
  else state.selected.clear();
  for (const photo of state.photos.values()) drawPhoto(photo);
  drawSelection();
});

$('select-failed').addEventListener('click', () => {
  state.selected = new Set(failedPhotos());
  for (const photo of state.photos.values()) drawPhoto(photo);
  drawSelection();
});

$('publish').addEventListener('click', () => {
  publishPhotos([...state.photos.keys()].filter((id) => state.selected.has(id)));
});

$('publish-failed').addEventListener('click', () => {
  const summary = state.batch.summary;
  if (!summary) return;
  publishPhotos(unpublishedOf(summary).map((photo) => photo.id));
});

$('stop').addEventListener('click', () => {
  send('/api/stop', {}).catch(showLocalAlert);
});

$('watch-stop').addEventListener('click', () => {
  send('/api/watch/stop', {}).catch(showLocalAlert);
});

$('add-photos').addEventListener('click', () => $('file-chooser').click());
$('file-chooser').addEventListener('change', (event) => {
  addFiles([...event.target.files]);
  event.target.value = '';
});

const area = $('photos-area');
let dragDepth = 0;
area.addEventListener('dragenter', (event) => {
  if (state.shutOut || ![...event.dataTransfer.types].includes('Files')) return;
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
  if (!state.shutOut) addFiles([...event.dataTransfer.files]);
});

// A fresh one-time address pasted into this tab changes only what follows the '#', which loads
// nothing by itself: take it as the address it is.
window.addEventListener('hashchange', () => {
  if (new URLSearchParams(location.hash.slice(1)).get('secret')) location.reload();
});

drawSelection();
drawBanner();
claimSession();
