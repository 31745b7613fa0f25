// What one screen offers the others besides moving to it: a store it owns, a
// redraw, a check. The owner provides its ports when it loads; a user calls
// ports.<name>(...) without importing the owner. Each owner adds its ports'
// types to this interface beside its provide call:
//
//   declare module "../../core/ports" {
//     interface Ports { refreshLibraryProgress: typeof refreshLibraryProgress }
//   }
//   providePorts({ refreshLibraryProgress });
//
// A port is called after start-up wiring; every screen is loaded by then.
export interface Ports {}

export const ports = {} as Ports;

export function providePorts(partial: Partial<Ports>): void {
  Object.assign(ports, partial);
}

const waiting: Array<() => void> = [];
let loaded = false;

/**
 * Runs fn once every screen module has loaded (at once when they have): for a
 * module that hands something to another screen's port while it loads.
 */
export function whenScreensLoaded(fn: () => void): void {
  if (loaded) fn();
  else waiting.push(fn);
}

/** Called by the page's script after the screen list is imported. */
export function screensLoaded(): void {
  loaded = true;
  for (const fn of waiting.splice(0)) fn();
}
