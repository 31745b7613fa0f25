// Window events of the shell (file drag-and-drop), delivered through a channel per listener.
import { Channel, invoke } from "./core";

export interface ShellEvent<T> {
  event: string;
  payload: T;
}
export type UnlistenFn = () => void;

export async function listen<T>(event: string, handler: (e: ShellEvent<T>) => void): Promise<UnlistenFn> {
  const ch = new Channel<ShellEvent<T>>((m) => handler(m));
  await invoke("plugin:event|listen", { event, target: { kind: "Webview", label: "main" }, handler: ch });
  return () => ch.close();
}
