// A row of tab buttons (role "tab" inside role "tablist") as the keyboard meets it: one Tab stop,
// on the selected tab; ← and → (mirrored right to left), Home and End move to the enabled tabs
// and choose the tab they land on, as a click would.

const tabsOf = (list: HTMLElement): HTMLButtonElement[] =>
  Array.from(list.querySelectorAll<HTMLButtonElement>(':scope > [role="tab"]'));

/** Gives the Tab stop to the selected tab (the first enabled one when none is); call after each change. */
export function syncTabStops(list: HTMLElement): void {
  const tabs = tabsOf(list);
  const stop = tabs.find((b) => b.getAttribute("aria-selected") === "true" && !b.disabled) ?? tabs.find((b) => !b.disabled);
  for (const b of tabs) b.tabIndex = b === stop ? 0 : -1;
}

export function wireTablistKeys(list: HTMLElement): void {
  list.addEventListener("keydown", (ev) => {
    const tabs = tabsOf(list).filter((b) => !b.disabled);
    const at = tabs.indexOf(ev.target as HTMLButtonElement);
    if (at < 0) return;
    const back = getComputedStyle(list).direction === "rtl" ? 1 : -1;
    const step = (n: number) => tabs[(at + n + tabs.length) % tabs.length];
    const to = { ArrowRight: step(-back), ArrowLeft: step(back), Home: tabs[0], End: tabs[tabs.length - 1] }[ev.key];
    if (!to) return;
    ev.preventDefault();
    to.click();
    syncTabStops(list);
    to.focus();
  });
  syncTabStops(list);
}
