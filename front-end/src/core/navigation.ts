// Moving between the page's screens. A screen registers the routes it offers
// (registerRoute); any module moves with navigate(name, args) without
// importing the screen. The module also owns what happens around a move:
// the "Leave result screen?" question, where focus goes, and the live region
// that names the new screen.
//
// Focus: the page's places are the views and the run screens inside .card
// (`.view`, `.screen`) and the open step of the Simplified setup. When the shown place changes and the focus was left
// behind (on the body, or on an element that is now hidden or gone), the new
// place's heading takes it (tabindex=-1 is added), or its first control when
// it has no heading; a view route moved to by navigate always takes it. The
// live region then reads the place's name. Dialogs keep their own focus and
// give it back on close (shell-ui/modal); when the element it goes back to is
// gone, the current place takes it instead of the body.
import { confirmDialog } from "./commands";
import { debugLog } from "./debug-log";
import { t } from "../i18n/i18n";

/** One screen of the page: its folder name, the slot its markup goes before, the markup. */
export interface Screen {
  /** The folder name. */
  name: string;
  /** The marker the markup is inserted before. */
  slot: string;
  /** The screen's HTML fragment. */
  markup: string;
  /** Set on a placeholder entry of the screen list: the group that loads the screen later. */
  later?: string;
}

/**
 * The named routes, by the arguments each takes. A screen adds the routes it
 * registers to this interface beside its registerRoute call:
 *
 *   declare module "../../core/navigation" {
 *     interface Routes { compare: { entry: LibraryEntry } }
 *   }
 */
export interface Routes {}

export type RouteName = keyof Routes;

export interface Route<A> {
  /**
   * "view": the route changes what the card shows; focus goes to the new
   * place. "dialog": the route opens a dialog, which keeps its own focus.
   */
  kind: "view" | "dialog";
  open(args: A): unknown;
}

const routes = new Map<string, Route<never>>();

export function registerRoute<K extends RouteName>(name: K, route: Route<Routes[K]>): void {
  routes.set(name as string, route as Route<never>);
}

type ArgsOf<K extends RouteName> = Routes[K] extends void | undefined ? [] : [Routes[K]];

// ---- screens loaded on first use ----

/** What a screen loader is asked for: the owner of a route, or of a tab's view. */
export type ScreenNeed = { route: string } | { tab: string };

/**
 * Loads the screen that owns what is asked for when it is not loaded yet; resolves true when it is
 * there (or nothing is to load), false when its load failed (the loader has told the user). Null:
 * nothing to wait for.
 */
export type ScreenLoader = (need: ScreenNeed) => Promise<boolean> | null;

let screenLoader: ScreenLoader | null = null;

export function setScreenLoader(loader: ScreenLoader | null): void {
  screenLoader = loader;
}

/** Waits for the screen that owns a route or a tab; false when it could not be loaded. */
export async function ensureScreen(need: ScreenNeed): Promise<boolean> {
  const pending = screenLoader?.(need) ?? null;
  return pending ? await pending : true;
}

/**
 * Moves to a route; resolves when the screen or dialog is open and focus is placed. A route whose
 * screen is not loaded yet waits for its load; when that fails, the move does not happen.
 */
export async function navigate<K extends RouteName>(name: K, ...args: ArgsOf<K>): Promise<void> {
  if (!routes.has(name as string) && !(await ensureScreen({ route: name as string }))) return;
  const route = routes.get(name as string) as Route<Routes[K]> | undefined;
  if (!route) {
    debugLog(`[nav] no route "${String(name)}"`);
    return;
  }
  await route.open(args[0] as Routes[K]);
  if (route.kind === "view") settle(true);
}

export function hasRoute(name: string): boolean {
  return routes.has(name);
}

/** The routes registered so far. */
export function routeNames(): string[] {
  return [...routes.keys()];
}

// ---- leaving the result screen ----

let leaveResultPending = false;

/**
 * The "Leave result screen?" question. Resolves true on OK. While it is
 * asked, a second request is dropped (resolves false), not queued.
 */
export async function confirmLeaveResult(): Promise<boolean> {
  if (leaveResultPending) return false;
  leaveResultPending = true;
  try {
    return await confirmDialog(t("tabs.leaveResultMessage"), { title: t("tabs.leaveResultTitle"), kind: "warning" });
  } finally {
    leaveResultPending = false;
  }
}

/** For tests: forgets a question left pending. */
export function resetLeaveQuestion(): void {
  leaveResultPending = false;
}

// ---- places and focus ----

// The Simplified setup's open step counts as a place of its own.
const PLACES = ".card .view, .card .screen, .card .sf-step:has(> .sf-body:not([hidden]))";
const HEADINGS = "h1, h2, h3";
const CONTROLS = 'button, [href], input:not([type="hidden"]), select, textarea, [tabindex]:not([tabindex="-1"])';

let lastPlace: HTMLElement | null = null;
let lastFocused: Element | null = null;
let announcer: HTMLElement | null = null;

function shown(el: Element, within: Element | null): boolean {
  for (let e: Element | null = el; e && e !== within; e = e.parentElement) {
    if (e instanceof HTMLElement && e.hidden) return false;
    if (e instanceof HTMLDialogElement && !e.open) return false;
  }
  return el.isConnected;
}

/** The place the page shows now: the innermost shown view or run screen (the last in document order). */
export function currentPlace(doc: Document = document): HTMLElement | null {
  const card = doc.querySelector(".card");
  if (!card) return null;
  let best: HTMLElement | null = null;
  for (const el of Array.from(card.querySelectorAll<HTMLElement>(PLACES))) {
    if (!shown(el, card)) continue;
    if (!best || best.contains(el) || !el.contains(best)) best = el;
  }
  return best;
}

/** The element of a place that takes the focus: its first shown heading, else its first shown control. */
export function focusTargetOf(place: HTMLElement): HTMLElement | null {
  const pick = (sel: string): HTMLElement | null => {
    for (const el of Array.from(place.querySelectorAll<HTMLElement>(sel))) {
      if (el.closest("dialog") && !place.closest("dialog")) continue;
      if (!shown(el, place)) continue;
      if (el instanceof HTMLButtonElement && el.disabled) continue;
      return el;
    }
    return null;
  };
  const heading = pick(HEADINGS);
  if (heading) {
    if (!heading.hasAttribute("tabindex")) heading.setAttribute("tabindex", "-1");
    return heading;
  }
  return pick(CONTROLS) ?? (place.hasAttribute("tabindex") ? place : null);
}

/** The name a place is announced by: its labelling element, its label, or its heading. */
export function placeName(place: HTMLElement): string {
  const by = place.getAttribute("aria-labelledby");
  if (by) {
    const text = by
      .split(/\s+/)
      .map((id) => place.ownerDocument.getElementById(id)?.textContent?.trim() ?? "")
      .filter(Boolean)
      .join(" ");
    if (text) return text;
  }
  const label = place.getAttribute("aria-label");
  if (label) return label;
  const heading = place.querySelector<HTMLElement>(HEADINGS);
  return heading?.textContent?.replace(/\s+/g, " ").trim() ?? "";
}

function dialogOpen(doc: Document): boolean {
  return doc.querySelector("dialog[open]") !== null;
}

/** Whether the focus was left behind: on the body, or on an element now hidden or gone. */
function focusLost(doc: Document): boolean {
  const active = doc.activeElement;
  if (!active || active === doc.body || active === doc.documentElement) {
    return lastFocused === null || !lastFocused.isConnected || !shown(lastFocused, null);
  }
  return !shown(active, null);
}

function announce(text: string): void {
  if (!announcer || !text) return;
  const node = announcer;
  node.textContent = "";
  // A fresh text node after a tick is read even when the name repeats.
  setTimeout(() => {
    node.textContent = text;
  }, 50);
}

function focusPlace(place: HTMLElement): void {
  const target = focusTargetOf(place);
  if (!target) return;
  // Scrolled to in the coming frame, where the page is laid out anyway: scrolling at once would lay
  // out inside the step that drew the place (a run's whole chapter grid, say).
  target.focus({ preventScroll: true });
  lastFocused = target;
  requestAnimationFrame(() => {
    if (target.ownerDocument.activeElement === target) target.scrollIntoView({ block: "nearest" });
  });
}

/**
 * Checks the shown place after a change of the page. A new place is
 * announced; it takes the focus when the focus was left behind, or when
 * `moved` says the user asked for the move. With no change of place, a focus
 * left behind (a dialog closed onto a redrawn list) goes to the place.
 */
export function settle(moved = false, doc: Document = document): void {
  const place = currentPlace(doc);
  const changed = place !== lastPlace;
  lastPlace = place;
  if (!place) return;
  if (changed) announce(placeName(place));
  if (dialogOpen(doc)) return;
  if (moved || focusLost(doc)) focusPlace(place);
}

let observer: MutationObserver | null = null;
let queued = false;

/** Starts watching the page for moves between places (once, after the screens are mounted). */
export function installNavigation(doc: Document = document): void {
  if (observer) return;
  announcer = doc.getElementById("nav-announcer");
  if (!announcer) {
    announcer = doc.createElement("div");
    announcer.id = "nav-announcer";
    announcer.className = "visually-hidden";
    announcer.setAttribute("role", "status");
    announcer.setAttribute("aria-live", "polite");
    doc.body.appendChild(announcer);
  }
  doc.addEventListener("focusin", (ev) => {
    if (ev.target instanceof Element) lastFocused = ev.target;
  });
  lastPlace = currentPlace(doc);
  observer = new MutationObserver(() => {
    if (queued) return;
    queued = true;
    // After the rest of the change (a screen hides one place and shows the
    // next in one go), not between its halves.
    queueMicrotask(() => {
      queued = false;
      settle(false, doc);
    });
  });
  observer.observe(doc.body, { subtree: true, childList: true, attributes: true, attributeFilter: ["hidden", "open"] });
}
