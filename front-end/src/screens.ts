// The screens that plug into the shell (Translate, runs, Library, Collect,
// Stats, polish, settings sections) are imported here, each registering its
// hooks and boot areas when it loads.
import "./screens/settings-accounts/keys";
import "./screens/settings-endpoint/endpoint";

export {};
