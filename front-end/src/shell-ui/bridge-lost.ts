// The notice a browser page shows once the headless application behind it has gone (stopped, or
// started again with a new token): one banner over the page, in place of progress that would
// otherwise sit frozen and commands that fail one by one.
import { onBridgeLost } from "../bridge";
import { t } from "../i18n/i18n";

export function installBridgeLostNotice(): void {
  onBridgeLost((reason) => {
    if (document.getElementById("bridge-lost")) return;
    const box = document.createElement("div");
    box.id = "bridge-lost";
    box.className = "alert alert-danger bridge-lost";
    box.setAttribute("role", "alert");
    box.textContent = t(reason === "token" ? "bridge.lost.token" : "bridge.lost.stopped");
    document.body.prepend(box);
    document.body.classList.add("bridge-is-lost");
  });
}
