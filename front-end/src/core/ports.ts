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
// eslint-disable-next-line @typescript-eslint/no-empty-interface
export interface Ports {}

export const ports = {} as Ports;

export function providePorts(partial: Partial<Ports>): void {
  Object.assign(ports, partial);
}
