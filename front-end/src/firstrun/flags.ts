// Acceptance and "seen" marks live in the back end's flag store and are
// mirrored in local storage under "orvik." + the flag's name.
import { callCommand } from "../core/commands";

export function localGet(key: string): string | null {
  try {
    return localStorage.getItem(key);
  } catch {
    return null;
  }
}

export function localSet(key: string, value: string): void {
  try {
    localStorage.setItem(key, value);
  } catch {
    /* the back-end flag still holds the answer */
  }
}

export function localRemove(key: string): void {
  try {
    localStorage.removeItem(key);
  } catch {
    /* nothing stored to remove */
  }
}

/** ui_flag_get; a failed call counts as false. */
export async function flagGet(name: string): Promise<boolean> {
  try {
    return (await callCommand<boolean>("ui_flag_get", { name })) === true;
  } catch {
    return false;
  }
}

/** ui_flag_set with true; a failure is ignored (the local mirror keeps the answer). */
export async function flagSet(name: string): Promise<void> {
  try {
    await callCommand("ui_flag_set", { name, value: true });
  } catch {
    /* ignored by design */
  }
}
