// The page's screens, in one list.
//
// A screen lives in its own folder, src/screens/<name>/, with three files:
//
//   <name>.html  its markup: a fragment of plain HTML (no script, no inline
//                handlers), bound to the catalogue with data-i18n /
//                data-i18n-html like the rest of the page. The build inlines
//                it into the script as a string.
//   <name>.ts    its code; exports `<camelName>Screen: Screen` (the type is in
//                core/navigation) with the fragment, and wires itself with
//                registerShellHooks / registerBootArea (from ../../shell-api)
//                and registerRoute / providePorts when it is imported. It
//                imports no other screen's folder and not this list.
//   <name>.css   its styles; the build appends every screen's style sheet,
//                in folder order, after styles/main.css.
//
// To add a screen: make the folder, import its Screen below and put it in
// SCREENS at the place where its markup belongs (or, for a screen loaded on
// first use, add it to a group in LATER and put that group's entry there). `slot` names the marker
// (<template data-screen-slot="...">) before which the markup is inserted:
//
//   "card"      the views and the shared run screens, inside .card
//   "dialogs"   the screen's dialogs, after every dialog of the frame
//   "settings"  sections of the settings dialog, between the key-store alert
//               and the first-run guide row
//   any slot a screen mounted earlier declares in its own markup (the
//   Translate view offers "translate" for the preview options and
//   "glossary-collect" inside its glossary options)
//
// Screens mount in list order, so each slot keeps the document order of the
// list. mountScreens runs once, before the interface-language pass and before
// any wiring. index.html keeps only the frame: header, tabs, strips, the
// card, and the frame's own dialogs.
//
// Loaded on first use. The script read at start holds the frame and the
// screens the page can show or restore at start (Translate, the run screens,
// settings, the dialogs those open). Every other screen is in a group of
// LATER: its code and markup are a module of their own, imported on the first
// move to one of its routes or tabs, on the first call of one of its shell
// hooks or ports, or in the background once start-up is done (preloadScreens),
// whichever comes first. Until then a placeholder (<template
// data-screen-slot="later:NAME">) keeps the markup's place, so the document
// order is the same whenever it loads. A group declares what it answers for:
// a move waits for its load; a hook or port call loads it, then runs; an
// event it listens for loads it, then is sent again. A screen
// that imports one of these groups' modules statically would pull it into the
// start-up script: the import lint forbids it anyway.
import { detectChaptersScreen } from "./screens/detect-chapters/detect-chapters";
import { collectFieldsDialogScreen, collectFieldsScreen } from "./screens/collect-fields/collect-fields";
import { pdfConvertScreen } from "./screens/pdf-convert/pdf-convert";
import { glossaryDialogScreen, glossaryScreen } from "./screens/glossary/glossary";
import { liveViewScreen } from "./screens/live-view/live-view";
import { polishDialogScreen, polishScreen } from "./screens/polish/polish";
import { previewConfigScreen } from "./screens/preview-config/preview-config";
import { previewResultScreen } from "./screens/preview-result/preview-result";
import { progressScreen } from "./screens/progress/progress-screen";
import { batchProgressScreen } from "./screens/progress/batch-progress";
import { glossaryChainScreen } from "./screens/progress/glossary-chain";
import { resultScreen } from "./screens/result/result";
import { settingsAccountsScreen } from "./screens/settings-accounts/settings-accounts";
import { settingsBugReportScreen } from "./screens/settings-bug-report/settings-bug-report";
import { settingsEndpointScreen } from "./screens/settings-endpoint/settings-endpoint";
import { sendEreaderScreen } from "./screens/send-ereader/send-ereader";
import { settingsEreaderScreen } from "./screens/settings-ereader/settings-ereader";
import { settingsUpdatesScreen } from "./screens/settings-updates/settings-updates";
import { translateScreen } from "./screens/translate/translate";
import { updateDialogScreen } from "./screens/update-dialog/update-dialog";
import { ensureScreen, setScreenLoader, settle, type Screen, type ScreenNeed } from "./core/navigation";
import { registerShellHooks, shellHooks, type ShellHooks } from "./core/hooks";
import { ports, providePorts, type Ports } from "./core/ports";
import { messageDialog, errorText } from "./core/commands";
import { debugLog } from "./core/debug-log";
import { wireLateAreas } from "./boot/boot";
import { t, translateDOM } from "./i18n/i18n";
import { showCurrentView } from "./shell-ui/tabs";

export type { Screen };

/** A group of screens loaded on first use, and what it answers for before it is loaded. */
export interface LaterGroup {
  id: string;
  /** Imports the group's modules in order; resolves with their screens. */
  load(): Promise<readonly Screen[]>;
  /** Each screen of the group: its name and slot, for the placeholder that keeps its place. */
  screens: ReadonlyArray<{ name: string; slot: string }>;
  tabs?: readonly string[];
  routes?: readonly string[];
  hooks?: ReadonlyArray<keyof ShellHooks>;
  /** Ports other code calls as functions. */
  ports?: ReadonlyArray<keyof Ports>;
  /** Document events the group's modules listen for ("orvik:open-compare"). */
  events?: readonly string[];
}

export const LATER: readonly LaterGroup[] = [
  {
    id: "collect",
    load: async () => [
      (await import("./screens/collect/collect")).collectScreen,
      (await import("./screens/calibre/calibre")).calibreScreen,
      (await import("./screens/collect-paste/collect-paste")).collectPasteScreen,
    ],
    screens: [{ name: "collect", slot: "card" }, { name: "calibre", slot: "dialogs" }, { name: "collect-paste", slot: "dialogs" }],
    tabs: ["collect"],
    hooks: ["setCollectMessage", "listPile"],
  },
  {
    id: "library",
    load: async () => [(await import("./screens/library/library")).libraryScreen],
    screens: [{ name: "library", slot: "card" }],
    tabs: ["library"],
    routes: ["library-drill"],
    hooks: ["loadLibraryViewChoice", "reloadLibrary"],
    ports: ["refreshLibraryProgress"],
  },
  {
    id: "stats",
    load: async () => [(await import("./screens/stats/stats")).statsScreen],
    screens: [{ name: "stats", slot: "card" }],
    tabs: ["stats"],
    hooks: ["reloadStats"],
  },
  {
    id: "book-details",
    load: async () => [(await import("./screens/book-details/book-details")).bookDetailsScreen],
    screens: [{ name: "book-details", slot: "dialogs" }],
    routes: ["book-details"],
    ports: ["renderRunDebrief"],
  },
  {
    id: "proof",
    load: async () => [(await import("./screens/proof/proof")).proofScreen],
    screens: [{ name: "proof", slot: "dialogs" }],
    routes: ["proof"],
    events: ["orvik:open-proof"],
  },
  {
    id: "run-records",
    load: async () => [(await import("./screens/run-records/run-records")).runRecordsScreen],
    screens: [{ name: "run-records", slot: "dialogs" }],
    routes: ["exchange-log", "critic-log", "prompt", "glossary-peek"],
  },
  {
    id: "news",
    load: async () => [(await import("./screens/news/news")).newsScreen],
    screens: [{ name: "news", slot: "dialogs" }],
    hooks: ["openNewsView", "initialNewsLoad"],
  },
  {
    id: "compare",
    load: async () => [(await import("./screens/compare/compare")).compareScreen],
    screens: [{ name: "compare", slot: "dialogs" }],
    routes: ["compare"],
    ports: ["askLine"],
    events: ["orvik:open-compare"],
  },
];

const later = (name: string): Screen => {
  for (const g of LATER) {
    const s = g.screens.find((x) => x.name === name);
    if (s) return { name, slot: s.slot, markup: "", later: g.id };
  }
  throw new Error(`no group loads the screen ${name}`);
};

export const SCREENS: readonly Screen[] = [
  // .card: the five views, then the shared run screens.
  translateScreen,
  previewConfigScreen,
  collectFieldsScreen,
  later("collect"),
  later("library"),
  later("stats"),
  polishScreen,
  progressScreen,
  batchProgressScreen,
  glossaryChainScreen,
  resultScreen,
  glossaryScreen,
  previewResultScreen,
  // Settings, top to bottom.
  settingsAccountsScreen,
  settingsEreaderScreen,
  settingsEndpointScreen,
  settingsBugReportScreen,
  settingsUpdatesScreen,
  // Dialogs.
  later("book-details"),
  sendEreaderScreen,
  later("proof"),
  detectChaptersScreen,
  later("run-records"),
  later("news"),
  updateDialogScreen,
  pdfConvertScreen,
  later("collect-paste"),
  later("calibre"),
  collectFieldsDialogScreen,
  polishDialogScreen,
  later("compare"),
  glossaryDialogScreen,
  liveViewScreen,
];

/**
 * Inserts every screen's markup before its slot marker (for a screen loaded
 * later, its placeholder). A missing slot is a fault of the list above; it is
 * reported and the other screens still mount.
 */
export function mountScreens(doc: Document = document, screens: readonly Screen[] = SCREENS): string[] {
  const faults: string[] = [];
  for (const s of screens) {
    const marker = doc.querySelector(`template[data-screen-slot="${s.slot}"]`);
    if (!marker) {
      faults.push(`screen ${s.name}: no slot "${s.slot}"`);
      continue;
    }
    if (s.later) {
      const holder = doc.createElement("template");
      holder.dataset.screenSlot = `later:${s.name}`;
      marker.before(holder);
    } else {
      marker.insertAdjacentHTML("beforebegin", s.markup);
    }
  }
  return faults;
}

/**
 * Puts a loaded screen's markup in its placeholder's place, its texts in the
 * interface language first. False when the placeholder is missing.
 */
export function mountLaterScreen(s: Screen, doc: Document = document): boolean {
  const holder = doc.querySelector(`template[data-screen-slot="later:${s.name}"]`);
  if (!holder) return false;
  const tpl = doc.createElement("template");
  tpl.innerHTML = s.markup;
  const part = tpl.content;
  translateDOM(part);
  holder.replaceWith(part);
  return true;
}

// ---- loading the groups ----

const loads = new Map<string, Promise<boolean>>();
const loaded = new Set<string>();

function groupFor(need: ScreenNeed, groups: readonly LaterGroup[]): LaterGroup | undefined {
  return "route" in need
    ? groups.find((g) => g.routes?.includes(need.route))
    : groups.find((g) => g.tabs?.includes(need.tab));
}

async function loadOnce(g: LaterGroup): Promise<boolean> {
  let screens: readonly Screen[];
  try {
    screens = await g.load();
  } catch (e) {
    debugLog(`[boot] screens "${g.id}" did not load: ${errorText(e)}`);
    loads.delete(g.id);
    await messageDialog(t("nav.screenLoadFailed"), { kind: "error" });
    return false;
  }
  for (const s of screens) {
    if (!mountLaterScreen(s)) debugLog(`[boot] screen ${s.name}: no placeholder`);
  }
  loaded.add(g.id);
  await wireLateAreas();
  // A view loaded after its tab was chosen shows at once.
  if (g.tabs?.length) showCurrentView();
  settle();
  return true;
}

/** Loads a group once; later calls share the first load (a failed one is tried again). */
export function loadGroup(g: LaterGroup): Promise<boolean> {
  if (loaded.has(g.id)) return Promise.resolve(true);
  let p = loads.get(g.id);
  if (!p) {
    p = loadOnce(g);
    loads.set(g.id, p);
  }
  return p;
}

type AnyFn = (...args: unknown[]) => unknown;

/**
 * Answers for the groups until they load: the navigation waits for a route's
 * or a tab's group, and each declared hook or port loads its group, then calls
 * the real one (which the group's module put in its place while loading).
 */
export function installLaterScreens(groups: readonly LaterGroup[] = LATER): void {
  setScreenLoader((need) => {
    const g = groupFor(need, groups);
    return g && !loaded.has(g.id) ? loadGroup(g) : null;
  });
  const hooks = shellHooks as unknown as Record<string, AnyFn>;
  const portFns = ports as unknown as Record<string, AnyFn>;
  for (const g of groups) {
    const stand = (table: Record<string, AnyFn>, name: string) => {
      const self: AnyFn = async (...args) => {
        if (!(await loadGroup(g))) return undefined;
        const real = table[name];
        if (real === self) {
          debugLog(`[boot] screens "${g.id}" did not provide ${name}`);
          return undefined;
        }
        return real(...args);
      };
      return self;
    };
    // An event sent before the group is in loads it, then goes again to its listeners.
    for (const type of g.events ?? []) {
      document.addEventListener(type, (ev) => {
        if (loaded.has(g.id)) return;
        const detail = (ev as CustomEvent).detail;
        void loadGroup(g).then((ok) => {
          if (ok) document.dispatchEvent(new CustomEvent(type, { detail }));
        });
      });
    }
    for (const h of g.hooks ?? []) registerShellHooks({ [h]: stand(hooks, h) } as Partial<ShellHooks>);
    for (const p of g.ports ?? []) providePorts({ [p]: stand(portFns, p) } as Partial<Ports>);
  }
}

/**
 * Loads every group not loaded yet, one after the other, each in a task of its
 * own, so that a later first move is instant. Marks the root element
 * data-screens="ready" at the end (for tests and tools).
 */
export async function preloadScreens(groups: readonly LaterGroup[] = LATER): Promise<void> {
  for (const g of groups) {
    await new Promise((r) => setTimeout(r, 0));
    await loadGroup(g);
  }
  document.documentElement.dataset.screens = "ready";
}

export { ensureScreen };
