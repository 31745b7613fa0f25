// The page-wide state of the run this window follows, shared by the progress and result screens.
import type { Channel } from "../bridge/index";
import { runContext } from "../core/screen-state";
import type { RunStatus } from "./run-model";

export interface RunBook {
  /** Book name shown on the progress screen. */
  name: string;
  /** The picked file's path ("" for a library book). */
  path?: string;
  /** The library book id, when known. */
  epubId?: string | null;
  kind?: "translate" | "polish";
  batch?: boolean;
  model?: string;
  target?: string;
  glossaryMode?: "auto" | "off";
  deepAnalysis?: boolean;
  seriesSeed?: boolean;
  bilingual?: boolean;
  polishMode?: "auto" | "off";
  intensity?: string;
  reviewerOn?: boolean;
  /** Cost estimate quoted before the start, in US dollars. */
  quoteUsd?: number | null;
  /** Every model of the run is on a free plan. */
  free?: boolean;
  askedConcurrency?: number | null;
}

export const run = {
  book: null as RunBook | null,
  epubId: null as string | null,
  batch: false,
  quote: null as number | null,
  free: false,
  askedConcurrency: null as number | null,
  model: "",
  cancelRequestedAt: null as number | null,
  channel: null as Channel<RunStatus> | null,
  watchdog: null as ReturnType<typeof setInterval> | null,
  /** Subscribing failed: the watchdog polls faster and is the only source of records. */
  polling: false,
  coverLoaded: false,
  coverAttempts: 0,
  latest: null as RunStatus | null,
  /** The job whose last record has been handled. */
  endedJobId: null as string | null,
  startedAt: 0,
};

/** The run being followed, as the shell's context sees it. */
export function setFollowedJob(jobId: string | null): void {
  runContext.jobId = jobId;
}
