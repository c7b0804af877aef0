// The areas of the main window beside mail, in the order of the navigation. Each module
// exports { id, label(), mount(container, app), unmount(), onEvent(message), init?(app) };
// `app` offers accounts(), setCount(id, n) and compose(args). Every area sees every event of
// the page's stream, shown or not, and looks only at what concerns it; the area that was open
// stays open when the page is drawn anew (after an unlock, a change of language, ...).
import calendar from './calendar.js';
import contacts from './contacts.js';
import tasks from './tasks.js';
import notes from './notes.js';
import chat from './chat.js';
import cloud from './cloud.js';
import pst from './pst.js';
import keys from './keys.js';
import encryption from './encryption.js';
import diagnostics from './diagnostics.js';
import updates from './updates.js';

export const areas = [calendar, contacts, tasks, notes, chat, cloud, pst, keys, encryption, diagnostics, updates];
