// The page's diagnostic log, shown in Settings under Diagnostics. It lives in
// memory only and keeps the newest DEBUG_LOG_MAX_LINES lines, so a long
// session of watchdog lines cannot slow the page down.

export const DEBUG_LOG_MAX_LINES = 5000;

const pending: string[] = [];
let target: HTMLElement | null = null;

function attach(): HTMLElement | null {
  if (target && target.isConnected) return target;
  target = typeof document !== "undefined" ? document.getElementById("debug-log") : null;
  if (target && pending.length) {
    for (const line of pending.splice(0)) target.appendChild(document.createTextNode(line + "\n"));
    trim(target);
  }
  return target;
}

function trim(el: HTMLElement): void {
  let extra = el.childNodes.length - DEBUG_LOG_MAX_LINES;
  while (extra-- > 0 && el.firstChild) el.removeChild(el.firstChild);
}

export function debugLog(line: string): void {
  const text = String(line);
  const el = attach();
  if (!el) {
    pending.push(text);
    if (pending.length > DEBUG_LOG_MAX_LINES) pending.splice(0, pending.length - DEBUG_LOG_MAX_LINES);
    return;
  }
  el.appendChild(document.createTextNode(text + "\n"));
  trim(el);
  // Scrolled once a frame: reading scrollHeight right after other changes would force a layout
  // of the whole page for every line.
  if (typeof requestAnimationFrame !== "function") el.scrollTop = el.scrollHeight;
  else if (!scrollQueued) {
    scrollQueued = true;
    requestAnimationFrame(() => {
      scrollQueued = false;
      el.scrollTop = el.scrollHeight;
    });
  }
}
let scrollQueued = false;

/** The log's lines, oldest first. */
export function debugLogLines(): string[] {
  const el = attach();
  if (!el) return [...pending];
  return Array.from(el.childNodes, (n) => (n.textContent ?? "").replace(/\n$/, ""));
}
