import { setBackend, type Backend } from "../src/core/backend";

export interface Call {
  command: string;
  args: Record<string, unknown>;
}

/** A scripted back end: answers commands from a table and records every call. */
export function fakeBackend(answers: Record<string, (args: Record<string, unknown>) => unknown> = {}) {
  const calls: Call[] = [];
  const b: Backend = {
    invoke: async (command, args = {}) => {
      calls.push({ command, args });
      const answer = answers[command];
      if (!answer) throw new Error(`no such command: ${command}`);
      return answer(args);
    },
    message: async () => {},
    confirm: async () => true,
    openUrl: async () => {},
    appVersion: async () => "0.4.6",
    setZoom: async () => {},
    onDragDrop: async () => () => {},
    openFiles: async () => null,
    saveFile: async () => null,
    dirname: async (p) => p.replace(/\/[^/]*$/, "") || "/",
    downloadDir: async () => "/home/u/Downloads",
    joinPath: async (...parts) => parts.join("/"),
    openChannel: () => ({ channel: true }),
  };
  setBackend(b);
  return { backend: b, calls };
}
