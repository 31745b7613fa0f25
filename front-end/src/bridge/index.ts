export { invoke, Channel, backend, onBridgeLost } from "./core";
export { listen, type ShellEvent, type UnlistenFn } from "./event";
export { dialog, path, opener, processApi, app, webview, onDragDrop, type DragDropEvent, type DialogFilter } from "./builtins";
