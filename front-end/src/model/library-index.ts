// One list_library reply made ready for the Library's controls: each book's search text in lower
// case, each sort order and each group label worked out once per reply, so that a keystroke, a
// chip or a sort change only filters what is prepared. Built again when a new reply arrives.
import {
  groupEntries,
  groupLabel,
  passesFilters,
  sortEntries,
  type DrillDown,
  type Group,
  type LibraryEntry,
  type SortKey,
  type StatusFilter,
} from "./library-model";

/** `list_library` with `columns`: the field names once, then each book's values in that order. */
export interface LibraryColumns {
  fields: string[];
  rows: unknown[][];
  /** What kept part of the library from being read, as a sentence; null when nothing did. */
  problem?: string | null;
}

/** The books of a columns reply as records (a plain list, from an older back end, as it is). */
export function entriesFromColumns(reply: LibraryColumns | LibraryEntry[]): LibraryEntry[] {
  if (Array.isArray(reply)) return reply;
  const fields = Array.isArray(reply?.fields) ? reply.fields : [];
  const rows = Array.isArray(reply?.rows) ? reply.rows : [];
  const out: LibraryEntry[] = new Array(rows.length);
  for (let r = 0; r < rows.length; r++) {
    const row = rows[r];
    const e: Record<string, unknown> = {};
    for (let k = 0; k < fields.length; k++) e[fields[k]] = row[k] ?? null;
    out[r] = e as unknown as LibraryEntry;
  }
  return out;
}

/** The fields a search looks in, as passesFilters reads them. */
function searchFields(e: LibraryEntry): Array<string | null> {
  return [e.title, e.author, e.target_language, e.translate_model, e.translate_model_label, e.polish_model,
    e.polish_model_label, e.glossary_only_model, e.model];
}

export class LibraryIndex {
  readonly entries: readonly LibraryEntry[];
  private readonly byId = new Map<string, LibraryEntry>();
  // Per book: its searched fields in lower case, one string each (a search never spans two).
  private readonly hay = new Map<LibraryEntry, string[]>();
  private readonly orders = new Map<string, LibraryEntry[]>();
  private readonly labels = new Map<string, Map<LibraryEntry, string>>();

  constructor(entries: readonly LibraryEntry[]) {
    this.entries = entries;
    for (const e of entries) {
      this.byId.set(e.epub_id, e);
      this.hay.set(e, searchFields(e).filter((f): f is string => !!f).map((f) => f.toLowerCase()));
    }
  }

  get(id: string | null): LibraryEntry | undefined {
    return id ? this.byId.get(id) : undefined;
  }

  /** Every book in the order of `key`, sorted once per key and language. */
  sorted(key: SortKey, lang: string): LibraryEntry[] {
    const k = `${key}\u0000${lang}`;
    let order = this.orders.get(k);
    if (!order) {
      order = sortEntries(this.entries as LibraryEntry[], key, lang);
      this.orders.set(k, order);
    }
    return order;
  }

  /** Whether a book's fields hold `search` (already trimmed and in lower case). */
  holds(e: LibraryEntry, search: string): boolean {
    if (!search) return true;
    return (this.hay.get(e) ?? []).some((f) => f.includes(search));
  }

  /**
   * The books that pass the filters, in the order of `key`. A search that holds the previous one
   * (a letter typed on) looks only among the books the previous one kept.
   */
  query(status: StatusFilter, search: string, drill: DrillDown | null, key: SortKey, lang: string): LibraryEntry[] {
    const order = this.sorted(key, lang);
    if (!search && status === null && drill === null) return order.slice();
    const rest = `${status ?? ""}\u0000${drill ? `${drill.kind}\u0000${drill.value}` : ""}\u0000${key}\u0000${lang}`;
    const last = this.last;
    const from = last && last.rest === rest && search.includes(last.search) ? last.kept : order;
    const kept = from.filter((e) => this.holds(e, search) && (from !== order || passesFilters(e, status, "", drill)));
    this.last = { rest, search, kept };
    return kept.slice();
  }
  private last: { rest: string; search: string; kept: LibraryEntry[] } | null = null;

  private label(e: LibraryEntry, key: SortKey, lang: string): string {
    const k = `${key}\u0000${lang}`;
    let m = this.labels.get(k);
    if (!m) {
      m = new Map();
      this.labels.set(k, m);
    }
    let l = m.get(e);
    if (l === undefined) {
      l = groupLabel(e, key, lang);
      m.set(e, l);
    }
    return l;
  }

  /** The books of `list` in runs under their group labels (groupEntries with the labels kept). */
  groups(list: LibraryEntry[], key: SortKey, lang: string): Group[] {
    return groupEntries(list, key, lang, (e) => this.label(e, key, lang));
  }
}
