// The progress screen as the screen list mounts it: its markup, and the parts of the folder that
// plug themselves into the shell when they load. The run this window follows (progress.ts) is at
// the bottom; the parts that use it sit above it and come in here: the books at work and their
// strip (which bring the run-done banner, the start-up banners and the restores), the recover
// dialog and the glossary run.
import type { Screen } from "../../core/navigation";
import markup from "./progress.html";
import "./progress";
import "./run-strip";
import "./recover";
import "./glossary-run";

export const progressScreen: Screen = { name: "progress", slot: "card", markup };
