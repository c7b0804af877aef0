// The areas of the main window beside mail, in the order of the navigation. Each module
// exports { id, label(), mount(container, app), unmount(), onEvent(message), init?(app) };
// `app` offers accounts(), setCount(id, n) and compose(args).
import calendar from './calendar.js';
import contacts from './contacts.js';
import tasks from './tasks.js';
import notes from './notes.js';
import chat from './chat.js';
import cloud from './cloud.js';

export const areas = [calendar, contacts, tasks, notes, chat, cloud];
