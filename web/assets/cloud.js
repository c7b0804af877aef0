// Cloud files of the server accounts: their file spaces and folders, uploads (picked files,
// or files dropped on the list), downloads into a file the user picks, and the picker with
// which a compose window attaches files from a space.
import { call } from './bridge.js';
import { h, t, clear, modal, formatDate, formatSize, errorLine } from './ui.js';
import { field, accountSelect, isServerAccount, statusLine } from './forms.js';
import { isMounted } from './area_mount.js';

const kMaxDropBytes = 25 * 1024 * 1024;

function listOf(answer, ...keys) {
  if (Array.isArray(answer)) return answer;
  for (const k of keys) if (answer && Array.isArray(answer[k])) return answer[k];
  return [];
}

function joinPath(folder, name) {
  return (folder.replace(/\/+$/, '') + '/' + name).replace(/^\/*/, '/');
}

export function isFolder(entry) {
  return entry.isFolder === true || entry.isDirectory === true || entry.type === 'folder' ||
    entry.type === 'directory' || entry.kind === 'folder';
}

function entryPath(entry, folder) {
  return typeof entry.path === 'string' && entry.path ? entry.path : joinPath(folder, String(entry.name || ''));
}

export function downloadPath(spaceId, path) {
  return '/api/files/download?space=' + encodeURIComponent(spaceId) + '&path=' + encodeURIComponent(path);
}

// A browser over the spaces and folders of the server accounts. `options.actions(entry)`
// gives the buttons of a file row; `options.onChange()` runs after every listing.
export function cloudBrowser(accounts, options = {}) {
  const servers = accounts.filter(isServerAccount);
  const s = { accountId: servers[0]?.id || '', spaces: [], spaceId: '', folder: '/', entries: [] };
  const status = statusLine(options.statusId || 'cloud-status');
  const account = accountSelect(servers, { selected: s.accountId });
  const space = h('select', { name: 'spaceId', 'aria-label': t('cloud.space') });
  const crumbs = h('div', { class: 'cv-crumbs', id: 'cloud-path' });
  const list = h('ul', { class: 'cv-files', id: options.listId || 'cloud-files' });

  const api = (path) => call('cv_api_request', { accountId: s.accountId, method: 'GET', path, body: null });

  async function loadSpaces() {
    s.spaces = [];
    s.spaceId = '';
    space.replaceChildren();
    if (!s.accountId) return;
    try {
      s.spaces = listOf(await api('/api/files/spaces'), 'spaces').filter((x) => x && typeof x.id === 'string');
    } catch (e) {
      status.error(e);
    }
    for (const x of s.spaces) space.append(h('option', { value: x.id }, String(x.name || x.title || x.id)));
    const personal = s.spaces.find((x) => x.kind === 'personal') || s.spaces[0];
    if (personal) {
      s.spaceId = personal.id;
      space.value = personal.id;
    }
  }

  function renderCrumbs() {
    const parts = s.folder.split('/').filter(Boolean);
    const items = [h('button', { type: 'button', class: 'cv-crumb', 'data-path': '/', onclick: () => open('/') }, t('cloud.root'))];
    parts.forEach((p, i) => {
      const path = '/' + parts.slice(0, i + 1).join('/');
      items.push(' / ', h('button', { type: 'button', class: 'cv-crumb', 'data-path': path, onclick: () => open(path) }, p));
    });
    clear(crumbs, items);
  }

  function render() {
    // The listing of an area left meanwhile, or of a picker closed, is drawn nowhere.
    if (!isMounted(list)) return;
    renderCrumbs();
    if (!s.accountId) return clear(list, h('li', { class: 'cv-muted' }, t('cloud.noServerAccount')));
    if (!s.spaceId) return clear(list, h('li', { class: 'cv-muted' }, t('cloud.noSpace')));
    if (s.entries.length === 0) return clear(list, h('li', { class: 'cv-muted' }, t('cloud.empty')));
    const sorted = [...s.entries].sort((a, b) => (isFolder(b) - isFolder(a)) || String(a.name).localeCompare(String(b.name)));
    return clear(list, sorted.map((e) => {
      const path = entryPath(e, s.folder);
      const folder = isFolder(e);
      return h('li', { class: 'cv-file' + (folder ? ' cv-file-folder' : ''), 'data-path': path },
        folder
          ? h('button', { type: 'button', class: 'cv-file-name', onclick: () => open(path) }, '📁 ' + e.name)
          : h('span', { class: 'cv-file-name' }, e.name),
        h('span', { class: 'cv-muted' }, folder ? '' : formatSize(Number(e.size))),
        h('span', { class: 'cv-muted' }, formatDate(e.modifiedAtUtc || e.updatedAtUtc || '')),
        folder ? null : (options.actions ? options.actions({ ...e, path }, browser) : null));
    }));
  }

  async function open(folder) {
    s.folder = folder || '/';
    s.entries = [];
    if (s.accountId && s.spaceId) {
      try {
        const path = '/api/files/list?space=' + encodeURIComponent(s.spaceId) + '&path=' + encodeURIComponent(s.folder);
        s.entries = listOf(await api(path), 'files', 'items', 'entries').filter((e) => e && typeof e.name === 'string');
      } catch (e) {
        status.error(e);
      }
    }
    if (!isMounted(list)) return;
    render();
    if (options.onChange) options.onChange(browser);
  }

  account.addEventListener('change', async () => {
    s.accountId = account.value;
    status.clear();
    await loadSpaces();
    await open('/');
  });
  space.addEventListener('change', () => {
    s.spaceId = space.value;
    status.clear();
    open('/');
  });

  const browser = {
    state: s,
    status,
    element: h('div', { class: 'cv-cloud' },
      h('div', { class: 'cv-toolbar' }, servers.length > 1 ? field(t('account'), account) : null, field(t('cloud.space'), space)),
      crumbs, status.el, list),
    list,
    async start() {
      await loadSpaces();
      await open('/');
    },
    reload: () => open(s.folder),
  };
  return browser;
}

// ----- the main window's page -----

let root = null;
let current = null;

async function download(entry, browser) {
  const s = browser.state;
  browser.status.clear();
  try {
    const n = await call('pick_and_download_space_file', { accountId: s.accountId, apiPath: downloadPath(s.spaceId, entry.path), suggestedName: entry.name });
    if (n !== null) browser.status.ok(t('cloud.downloaded', { name: entry.name, size: formatSize(n) }));
  } catch (e) {
    browser.status.error(e);
  }
}

async function upload(browser) {
  const s = browser.state;
  browser.status.clear();
  try {
    const n = await call('pick_and_upload_space_files', { accountId: s.accountId, spaceId: s.spaceId, folderPath: s.folder });
    if (n > 0) browser.status.ok(t('cloud.uploaded', { count: n }));
  } catch (e) {
    browser.status.error(e);
  }
  await browser.reload();
}

function base64Of(file) {
  return new Promise((resolve, reject) => {
    const reader = new FileReader();
    reader.onload = () => resolve(String(reader.result).replace(/^data:[^,]*,/, ''));
    reader.onerror = () => reject(reader.error);
    reader.readAsDataURL(file);
  });
}

// Files dropped on the list go up one by one; the program checks the size again.
async function uploadDropped(browser, files) {
  const s = browser.state;
  browser.status.clear();
  let done = 0;
  for (const file of files) {
    if (file.size > kMaxDropBytes) {
      browser.status.error(t('cloud.dropTooLarge', { name: file.name }));
      break;
    }
    try {
      await call('cv_upload_bytes_base64', {
        accountId: s.accountId, spaceId: s.spaceId, remotePath: joinPath(s.folder, file.name),
        contentType: file.type || 'application/octet-stream', contentBase64: await base64Of(file),
      });
      done += 1;
    } catch (e) {
      browser.status.error(e);
      break;
    }
  }
  if (done) browser.status.ok(t('cloud.uploaded', { count: done }));
  await browser.reload();
}

async function mount(el, app) {
  root = el;
  const browser = cloudBrowser(app.accounts(), {
    actions: (entry, b) => h('button', { type: 'button', class: 'cv-file-download', onclick: () => download(entry, b) }, t('cloud.download')),
  });
  current = browser;
  browser.list.addEventListener('dragover', (e) => { e.preventDefault(); browser.list.classList.add('cv-drop'); });
  browser.list.addEventListener('dragleave', () => browser.list.classList.remove('cv-drop'));
  browser.list.addEventListener('drop', (e) => {
    e.preventDefault();
    browser.list.classList.remove('cv-drop');
    if (browser.state.spaceId && e.dataTransfer.files.length) uploadDropped(browser, [...e.dataTransfer.files]);
  });
  const uploadButton = h('button', { type: 'button', id: 'cloud-upload', class: 'cv-primary', onclick: () => upload(browser) }, t('cloud.upload'));
  const refresh = h('button', { type: 'button', id: 'cloud-refresh', onclick: () => browser.reload() }, t('chat.refresh'));
  clear(root, h('section', { class: 'cv-area-page', id: 'cloud' },
    h('div', { class: 'cv-toolbar' }, h('h2', { class: 'cv-area-title' }, t('cloud.title')), uploadButton, refresh),
    h('p', { class: 'cv-muted' }, t('cloud.dropHint')),
    browser.element));
  await browser.start();
  if (isMounted(el)) uploadButton.disabled = !browser.state.spaceId;
}

function unmount() {
  root = null;
  current = null;
}

export default { id: 'cloud', label: () => t('cloud.title'), mount, unmount, onEvent: () => {} };

// ----- the compose window's picker -----

// Lets the user choose files of a space; resolves the chosen files as attachments
// ({fileName, contentType, contentBase64}), an empty list when cancelled.
export async function pickCloudAttachments(accounts) {
  const chosen = new Map();
  const browser = cloudBrowser(accounts, {
    statusId: 'cloud-pick-status',
    listId: 'cloud-pick-files',
    actions: (entry) => {
      const box = h('input', { type: 'checkbox', class: 'cv-file-pick', 'aria-label': entry.name, checked: chosen.has(entry.path) });
      box.addEventListener('change', () => { if (box.checked) chosen.set(entry.path, entry); else chosen.delete(entry.path); });
      return box;
    },
  });
  const problem = h('div', { class: 'cv-form-status' });
  let result = [];
  const attach = async () => {
    problem.replaceChildren();
    const s = browser.state;
    const out = [];
    for (const entry of chosen.values()) {
      try {
        const got = await call('cv_download_base64', { accountId: s.accountId, apiPath: downloadPath(s.spaceId, entry.path) });
        out.push({ fileName: entry.name, contentType: got.contentType || 'application/octet-stream', contentBase64: got.base64 });
      } catch (e) {
        problem.append(errorLine(e));
        return false;
      }
    }
    result = out;
    return true;
  };
  const shown = modal(t('cloud.pickTitle'), h('div', { id: 'cloud-picker' }, browser.element, problem), [
    { label: t('cancel') },
    { label: t('cloud.attach'), primary: true, action: 'attach', onclick: attach },
  ]);
  await browser.start();
  await shown;
  return result;
}
