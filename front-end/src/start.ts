// The page's first script. It lets the browser draw the frame's markup before the heavy work of
// start-up begins:
//  - The start-up script (main.ts) and the chunks it imports are fetched and compiled meanwhile
//    (index.html asks for them as module preloads). For a reader of the English interface, whose
//    texts the markup already holds, it is evaluated once the first frame has been drawn. Any
//    other interface language starts it at once, so that no English (or left-to-right) frame is
//    shown before the reader's own.
//  - The background's tint and grain are switched on once the first frame is drawn
//    (`data-drawn` on the root; see shell.css).
import { STORAGE_KEY } from "./i18n/storage-key";

function storedLanguage(): string | null {
  try {
    return localStorage.getItem(STORAGE_KEY);
  } catch {
    return null;
  }
}

let started = false;
function start(): void {
  if (started) return;
  started = true;
  import("./main").catch((e: unknown) => console.error("[boot] the start-up script could not be loaded", e));
}

let drawn = false;
function firstFrameDrawn(): void {
  if (drawn) return;
  drawn = true;
  document.documentElement.dataset.drawn = "";
  start();
}

const english = (storedLanguage() ?? "en") === "en";
if (!english) start();
if (document.visibilityState !== "visible") {
  firstFrameDrawn();
} else {
  // A timer set inside the next animation frame runs once that frame has been drawn. A page that
  // is not being drawn gets no frames: the second timer goes on without them.
  requestAnimationFrame(() => setTimeout(firstFrameDrawn, 0));
  setTimeout(firstFrameDrawn, 100);
}
