// The calendar: every account's events in a month, week or day view, the event dialog
// (create, change, delete, join its meeting) and the .ics import and export.
import { call } from './bridge.js';
import { h, t, clear, modal, errorLine, currentLanguage, enterSubmits } from './ui.js';
import {
  field, accountSelect, accountName, chooseAccount, confirmed, statusLine, dayKey, toLocalInput,
  fromLocalInput, addDays, meetingUrl, meetingButton,
} from './forms.js';

const kDefaultColor = '#2563EB';
const state = { view: 'month', cursor: new Date(), events: [], shown: [], app: null, root: null };
const ui = {};

function locale() {
  return currentLanguage() === 'de' ? 'de-DE' : 'en-GB';
}

function startOfDay(d) {
  return new Date(d.getFullYear(), d.getMonth(), d.getDate());
}

// Weeks start on Monday in both languages.
function startOfWeek(d) {
  const s = startOfDay(d);
  s.setDate(s.getDate() - ((s.getDay() + 6) % 7));
  return s;
}

function plusDays(d, n) {
  const x = new Date(d);
  x.setDate(x.getDate() + n);
  return x;
}

function localDate(key) {
  const m = /^(\d{4})-(\d{2})-(\d{2})/.exec(String(key));
  return m ? new Date(Number(m[1]), Number(m[2]) - 1, Number(m[3])) : new Date(NaN);
}

// An occurrence's time as a local instant: all-day ones as the local day of their date.
function instantOf(e, text) {
  return e.allDay ? localDate(text) : new Date(text);
}

// The occurrences the backend expanded for the shown days, as {event, start, end, title};
// a changed occurrence carries its own title.
function shownOccurrences(events) {
  const out = [];
  for (const e of events) {
    for (const o of e.occurrences || []) {
      const start = instantOf(e, o.startUtc);
      let end = instantOf(e, o.endUtc);
      if (Number.isNaN(start.getTime())) continue;
      if (!(end > start)) end = e.allDay ? plusDays(start, 1) : new Date(start.getTime() + 1);
      out.push({ event: e, start, end, title: o.title || e.title });
    }
  }
  return out.sort((a, b) => a.start - b.start);
}

function eventsOn(day) {
  const from = startOfDay(day);
  const to = plusDays(from, 1);
  return state.shown.filter((o) => o.start < to && o.end > from);
}

function timeText(o) {
  if (o.event.allDay) return t('calendar.allDay');
  const f = new Intl.DateTimeFormat(locale(), { hour: '2-digit', minute: '2-digit' });
  return o.end - o.start > 1 ? `${f.format(o.start)}–${f.format(o.end)}` : f.format(o.start);
}

function eventChip(o, withTime) {
  const e = o.event;
  const chip = h('button', {
    type: 'button', class: 'cv-event', 'data-event-id': e.id, title: e.title,
    onclick: () => editEvent(e),
  }, withTime ? h('span', { class: 'cv-event-time' }, timeText(o)) : null,
  h('span', { class: 'cv-event-title' }, (e.rrule ? '↻ ' : '') + (o.title || e.title || t('calendar.untitled'))));
  chip.style.borderLeftColor = /^#[0-9a-fA-F]{6}$/.test(e.color || '') ? e.color : kDefaultColor;
  return chip;
}

function heading() {
  const d = state.cursor;
  if (state.view === 'month') return new Intl.DateTimeFormat(locale(), { month: 'long', year: 'numeric' }).format(d);
  if (state.view === 'day') return new Intl.DateTimeFormat(locale(), { dateStyle: 'full' }).format(d);
  const first = startOfWeek(d);
  const f = new Intl.DateTimeFormat(locale(), { dateStyle: 'medium' });
  return `${f.format(first)} – ${f.format(plusDays(first, 6))}`;
}

function weekdayNames() {
  const f = new Intl.DateTimeFormat(locale(), { weekday: 'short' });
  const monday = startOfWeek(new Date(2026, 0, 5));
  return Array.from({ length: 7 }, (_, i) => f.format(plusDays(monday, i)));
}

function dayCell(day, { inMonth = true, withTime = false } = {}) {
  const today = dayKey(day) === dayKey(new Date());
  return h('div', {
    class: 'cv-day' + (inMonth ? '' : ' cv-day-other') + (today ? ' cv-today' : ''),
    'data-day': dayKey(day),
    ondblclick: (ev) => { if (ev.target === ev.currentTarget) newEvent(day); },
  },
  h('button', { type: 'button', class: 'cv-day-number', title: t('calendar.showDay'), onclick: () => { state.view = 'day'; state.cursor = day; load(); } }, String(day.getDate())),
  eventsOn(day).map((o) => eventChip(o, withTime)));
}

function monthView() {
  const first = new Date(state.cursor.getFullYear(), state.cursor.getMonth(), 1);
  const start = startOfWeek(first);
  const cells = Array.from({ length: 42 }, (_, i) => plusDays(start, i));
  return h('div', { class: 'cv-cal-grid cv-cal-month', id: 'calendar-grid' },
    weekdayNames().map((n) => h('div', { class: 'cv-weekday' }, n)),
    cells.map((d) => dayCell(d, { inMonth: d.getMonth() === first.getMonth() })));
}

function weekView() {
  const start = startOfWeek(state.cursor);
  const days = Array.from({ length: 7 }, (_, i) => plusDays(start, i));
  const f = new Intl.DateTimeFormat(locale(), { weekday: 'short', day: 'numeric', month: 'numeric' });
  return h('div', { class: 'cv-cal-grid cv-cal-week', id: 'calendar-grid' },
    days.map((d) => h('div', { class: 'cv-weekday' }, f.format(d))),
    days.map((d) => dayCell(d, { withTime: true })));
}

function dayView() {
  const day = startOfDay(state.cursor);
  const list = eventsOn(day);
  return h('div', { class: 'cv-cal-day', id: 'calendar-grid', 'data-day': dayKey(day) },
    list.length ? list.map((o) => h('div', { class: 'cv-day-row' }, eventChip(o, true),
      o.event.location ? h('span', { class: 'cv-muted' }, o.event.location) : null,
      meetingUrl(o.event.url) ? meetingButton(meetingUrl(o.event.url), o.event.title, ui.status) : null))
      : h('p', { class: 'cv-muted' }, t('calendar.noEvents')));
}

function move(step) {
  const d = new Date(state.cursor);
  if (state.view === 'month') d.setMonth(d.getMonth() + step, 1);
  else d.setDate(d.getDate() + (state.view === 'week' ? 7 : 1) * step);
  state.cursor = d;
  load();
}

// The first shown day and the number of days of the view.
function shownDays() {
  if (state.view === 'month') {
    return { from: startOfWeek(new Date(state.cursor.getFullYear(), state.cursor.getMonth(), 1)), days: 42 };
  }
  if (state.view === 'week') return { from: startOfWeek(state.cursor), days: 7 };
  return { from: startOfDay(state.cursor), days: 1 };
}

function render() {
  if (!state.root) return;
  ui.title.textContent = heading();
  for (const b of ui.views) b.classList.toggle('cv-selected', b.dataset.view === state.view);
  const view = state.view === 'month' ? monthView() : state.view === 'week' ? weekView() : dayView();
  clear(ui.body, view);
}

// The events of the shown days with their occurrences there, as the backend expands
// them; a day more on either side, so that day events are found in every zone. Only the
// answer to the latest request is drawn.
let loads = 0;
async function load() {
  const mine = ++loads;
  const { from, days } = shownDays();
  let events;
  try {
    events = await call('list_events', { from: plusDays(from, -1).toISOString(), to: plusDays(from, days + 1).toISOString() });
  } catch (e) {
    events = [];
    ui.status.error(e);
  }
  if (mine !== loads) return;
  state.events = events;
  state.shown = shownOccurrences(events);
  render();
}

function writableAccounts() {
  return state.app.accounts().filter((a) => a.enabled !== false);
}

function newEvent(day = startOfDay(state.cursor)) {
  const start = new Date(day);
  start.setHours(9, 0, 0, 0);
  const end = new Date(start);
  end.setHours(10);
  const accounts = writableAccounts();
  editEvent({
    id: '', accountId: accounts[0]?.id || '', remoteHref: null, title: '', description: '', location: '',
    startUtc: fromLocalInput(toLocalInput(start.toISOString())), endUtc: fromLocalInput(toLocalInput(end.toISOString())),
    allDay: false, color: kDefaultColor, calendarSlug: null, rrule: null, attendeesJson: null,
    categoriesJson: null, reminderMinutes: null, showAs: null, organizer: null, url: null, isPrivate: false,
  });
}

function editEvent(event) {
  const isNew = !event.id;
  const problem = h('div', { class: 'cv-form-status' });
  const accounts = state.app.accounts();
  const f = {
    accountId: accountSelect(isNew ? writableAccounts() : accounts, { selected: event.accountId }),
    title: h('input', { name: 'title', value: event.title || '', required: true }),
    allDay: h('input', { type: 'checkbox', name: 'allDay', checked: !!event.allDay }),
    start: h('input', { name: 'start' }),
    end: h('input', { name: 'end' }),
    location: h('input', { name: 'location', value: event.location || '' }),
    url: h('input', { name: 'url', type: 'url', value: event.url || '' }),
    description: h('textarea', { name: 'description', rows: 4, value: event.description || '' }),
    color: h('input', { name: 'color', type: 'color', value: /^#[0-9a-fA-F]{6}$/.test(event.color || '') ? event.color.toLowerCase() : kDefaultColor.toLowerCase() }),
    reminderMinutes: h('input', { name: 'reminderMinutes', type: 'number', min: 0, value: event.reminderMinutes ?? '' }),
    isPrivate: h('input', { type: 'checkbox', name: 'isPrivate', checked: !!event.isPrivate }),
  };
  if (!isNew) f.accountId.disabled = true;
  // The date inputs follow the all-day switch; an all-day end is shown as its last day.
  const setKinds = (fromEvent) => {
    const all = f.allDay.checked;
    let s;
    let e;
    if (fromEvent) {
      if (all) {
        s = String(event.startUtc).slice(0, 10);
        const after = String(event.endUtc).slice(0, 10);
        e = after > s ? addDays(after, -1) : s;
      } else {
        s = toLocalInput(event.startUtc);
        e = toLocalInput(event.endUtc);
      }
    } else if (all) {
      s = f.start.value.slice(0, 10);
      e = f.end.value.slice(0, 10) || s;
    } else {
      s = (f.start.value.slice(0, 10) || dayKey(new Date())) + 'T09:00';
      e = (f.end.value.slice(0, 10) || s.slice(0, 10)) + 'T10:00';
    }
    f.start.type = all ? 'date' : 'datetime-local';
    f.end.type = all ? 'date' : 'datetime-local';
    f.start.value = s;
    f.end.value = e;
  };
  setKinds(true);
  f.allDay.addEventListener('change', () => setKinds(false));

  const collect = () => {
    const title = f.title.value.trim();
    if (!title) throw new Error(t('calendar.titleRequired'));
    let startUtc;
    let endUtc;
    if (f.allDay.checked) {
      const s = f.start.value;
      const last = f.end.value || s;
      if (!/^\d{4}-\d{2}-\d{2}$/.test(s) || !/^\d{4}-\d{2}-\d{2}$/.test(last)) throw new Error(t('calendar.invalidTime'));
      if (last < s) throw new Error(t('calendar.endBeforeStart'));
      startUtc = s + 'T00:00:00Z';
      endUtc = addDays(last, 1) + 'T00:00:00Z';
    } else {
      startUtc = fromLocalInput(f.start.value);
      endUtc = fromLocalInput(f.end.value);
      if (!startUtc || !endUtc) throw new Error(t('calendar.invalidTime'));
      if (new Date(endUtc) < new Date(startUtc)) throw new Error(t('calendar.endBeforeStart'));
    }
    const reminder = f.reminderMinutes.value.trim();
    if (reminder && !/^\d+$/.test(reminder)) throw new Error(t('calendar.invalidReminder'));
    if (!f.accountId.value) throw new Error(t('groupware.noAccount'));
    return {
      ...event,
      accountId: isNew ? f.accountId.value : event.accountId,
      title,
      description: f.description.value,
      location: f.location.value.trim(),
      startUtc,
      endUtc,
      allDay: f.allDay.checked,
      color: f.color.value.toUpperCase(),
      url: f.url.value.trim() || null,
      reminderMinutes: reminder ? Number(reminder) : null,
      isPrivate: f.isPrivate.checked,
    };
  };
  const save = async () => {
    problem.replaceChildren();
    let answer;
    try {
      answer = await call('save_event', { event: collect() });
    } catch (e) {
      problem.append(errorLine(e));
      return false;
    }
    // A change the calendar or address book server did not take is kept here and sent
    // again; the user is told why it is not there yet.
    if (answer && answer.syncError) ui.status.error(t('savedPending', { reason: answer.syncError }));
    else ui.status.ok(t('saved'));
    await load();
    return true;
  };
  const remove = async () => {
    problem.replaceChildren();
    if (!(await confirmed(t('calendar.deleteEvent'), t('calendar.confirmDelete', { title: event.title || t('calendar.untitled') })))) return false;
    try {
      await call('delete_event', { id: event.id });
    } catch (e) {
      problem.append(errorLine(e));
      return false;
    }
    ui.status.ok(t('calendar.deleted'));
    await load();
    return true;
  };
  const meeting = meetingUrl(event.url) || meetingUrl(event.location);
  // Events of a JMAP calendar are not written back there: shown, not changed.
  const readOnly = !isNew && !!event.remoteHref && String(event.id).startsWith(`jmap-${event.accountId}-`);
  const buttons = [{ label: t('cancel') }];
  if (!isNew && !readOnly) buttons.push({ label: t('delete'), action: 'delete', onclick: remove });
  if (!readOnly) buttons.push({ label: t('save'), primary: true, action: 'save', onclick: save });
  return modal(isNew ? t('calendar.newEvent') : t('calendar.editEvent'),
    enterSubmits(h('form', { class: 'cv-form', id: 'event-form', onsubmit: (e) => e.preventDefault() },
      field(t('account'), f.accountId), field(t('calendar.eventTitle'), f.title), field(t('calendar.allDay'), f.allDay),
      field(t('calendar.start'), f.start), field(t('calendar.end'), f.end),
      field(t('calendar.location'), f.location), field(t('calendar.url'), f.url),
      field(t('calendar.description'), f.description), field(t('calendar.color'), f.color),
      field(t('calendar.reminderMinutes'), f.reminderMinutes), field(t('calendar.private'), f.isPrivate),
      !isNew && event.rrule ? h('p', { class: 'cv-muted' }, t('calendar.recurring')) : null,
      readOnly ? h('p', { class: 'cv-muted', id: 'event-read-only' }, t('calendar.readOnly')) : null,
      !isNew ? h('p', { class: 'cv-muted' }, accountName(accounts, event.accountId)) : null,
      meeting ? meetingButton(meeting, event.title, ui.status) : null,
      problem)), buttons);
}

async function importIcs() {
  ui.status.clear();
  const accountId = await chooseAccount(t('calendar.import'), state.app.accounts(), (a) => a.enabled !== false);
  if (!accountId) return;
  try {
    const n = await call('pick_and_import_ics', { accountId });
    if (n === null) return;
    // Items the program could not read are counted, and the answer then carries its own
    // summary of what was left out.
    if (typeof n === 'object') ui.status.error(n.text);
    else ui.status.ok(t('calendar.imported', { count: n }));
  } catch (e) {
    ui.status.error(e);
  }
  await load();
}

async function exportIcs() {
  ui.status.clear();
  try {
    const n = await call('pick_and_export_ics');
    if (n !== null) ui.status.ok(t('calendar.exported', { count: n }));
  } catch (e) {
    ui.status.error(e);
  }
}

function mount(root, app) {
  state.app = app;
  state.root = root;
  ui.title = h('h2', { class: 'cv-area-title', id: 'calendar-title' });
  ui.status = statusLine('calendar-status');
  ui.views = ['month', 'week', 'day'].map((v) => h('button', { type: 'button', 'data-view': v, id: 'calendar-view-' + v, onclick: () => { state.view = v; load(); } }, t('calendar.' + v)));
  ui.body = h('div', { class: 'cv-cal-body' });
  clear(root, h('section', { class: 'cv-area-page', id: 'calendar' },
    h('div', { class: 'cv-toolbar' },
      h('button', { type: 'button', id: 'calendar-prev', 'aria-label': t('previous'), onclick: () => move(-1) }, '‹'),
      h('button', { type: 'button', id: 'calendar-today', onclick: () => { state.cursor = new Date(); load(); } }, t('calendar.today')),
      h('button', { type: 'button', id: 'calendar-next', 'aria-label': t('next'), onclick: () => move(1) }, '›'),
      ui.title, h('span', { class: 'cv-views' }, ui.views),
      h('button', { type: 'button', id: 'calendar-new', class: 'cv-primary', onclick: () => newEvent() }, t('calendar.newEvent')),
      h('button', { type: 'button', id: 'calendar-import', onclick: importIcs }, t('calendar.import')),
      h('button', { type: 'button', id: 'calendar-export', onclick: exportIcs }, t('calendar.export'))),
    ui.status.el, ui.body));
  render();
  return load();
}

function unmount() {
  state.root = null;
}

function onEvent(m) {
  // A synchronisation may have brought events from the account's calendar.
  if (state.root && (m.event === 'mail:updated' || m.event === 'accounts:changed')) load();
}

export default { id: 'calendar', label: () => t('calendar.title'), mount, unmount, onEvent };
