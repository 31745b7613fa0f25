export type Tab = "translate" | "collect" | "library" | "stats" | "polish";

let current: Tab = "translate";

export function currentTabValue(): Tab {
  return current;
}

export function setCurrentTabValue(tab: Tab): void {
  current = tab;
}
