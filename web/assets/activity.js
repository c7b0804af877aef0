// Tells the program of the user's keyboard and pointer activity, which holds the auto-lock
// off while someone works. Every window reports its own: typing in a compose window counts
// as much as reading in the main one.
import { call } from './bridge.js';

const kActivityEverySecs = 30;
let lastReported = 0;

// Reports activity at most every 30 seconds.
export function trackActivity() {
  const report = () => {
    const now = Date.now() / 1000;
    if (now - lastReported < kActivityEverySecs) return;
    lastReported = now;
    call('record_user_activity').catch(() => {});
  };
  for (const kind of ['keydown', 'pointerdown', 'wheel']) {
    window.addEventListener(kind, report, { passive: true, capture: true });
  }
}
