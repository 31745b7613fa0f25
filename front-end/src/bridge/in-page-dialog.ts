// The page's own dialogs, used when the back end has no native ones (a browser on the headless back
// end): a message with its buttons, or a path typed by the user.
export function inPageMessage(title: string, message: string, buttons: string[]): Promise<string | null> {
  return new Promise((resolve) => {
    const dlg = document.createElement("dialog");
    dlg.className = "orvik-bridge-dialog";
    const h = document.createElement("h2");
    h.textContent = title;
    const p = document.createElement("p");
    p.style.whiteSpace = "pre-wrap";
    p.textContent = message;
    const row = document.createElement("div");
    let answer: string | null = null;
    for (const label of buttons) {
      const b = document.createElement("button");
      b.type = "button";
      b.textContent = label;
      b.addEventListener("click", () => {
        answer = label;
        dlg.close();
      });
      row.append(b);
    }
    dlg.append(h, p, row);
    dlg.addEventListener("close", () => {
      dlg.remove();
      resolve(answer);
    });
    document.body.append(dlg);
    dlg.showModal();
  });
}

export function inPagePath(title: string, initial: string, multiple: boolean): Promise<string[] | null> {
  return new Promise((resolve) => {
    const dlg = document.createElement("dialog");
    dlg.className = "orvik-bridge-dialog";
    const h = document.createElement("h2");
    h.textContent = title;
    const hint = document.createElement("p");
    hint.textContent = multiple ? "Full paths on this machine, one per line:" : "Full path on this machine:";
    const input = document.createElement("textarea");
    input.rows = multiple ? 4 : 1;
    input.cols = 60;
    input.value = initial;
    const ok = document.createElement("button");
    ok.type = "button";
    ok.textContent = "OK";
    const cancel = document.createElement("button");
    cancel.type = "button";
    cancel.textContent = "Cancel";
    let answer: string[] | null = null;
    ok.addEventListener("click", () => {
      const paths = input.value.split("\n").map((s) => s.trim()).filter((s) => s.startsWith("/"));
      answer = paths.length ? paths : null;
      dlg.close();
    });
    cancel.addEventListener("click", () => dlg.close());
    dlg.append(h, hint, input, document.createElement("br"), ok, cancel);
    dlg.addEventListener("close", () => {
      dlg.remove();
      resolve(answer);
    });
    document.body.append(dlg);
    dlg.showModal();
    input.focus();
  });
}
