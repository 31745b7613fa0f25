#!/usr/bin/env python3
"""Refuses an import circle, and an import that runs up or across the page's layers.

Every TypeScript file under front-end/src belongs to a part: the folder it sits in right under
src/ (core, model, ...), a screen's own folder (screens/<name>), or, for a file right under src/,
the file itself (main.ts). LAYERS lists the parts from the bottom up. A file may import files of
its own part and of parts in lower layers; an import into a higher layer, or into another part of
the same layer, is a fault (two screens, say: screen_imports_check.py says the same of them). No
files may import each other in a circle, type-only imports included. A part that LAYERS does not
name is a fault too: a new folder takes its place in the list first.
Usage: page_layers_check.py FRONT_END_SRC; prints each fault and exits 1 when there is one.
"""
import pathlib
import sys

sys.path.insert(0, str(pathlib.Path(__file__).parent))
from screen_imports_check import SPEC, blank_comments, run  # noqa: E402

# The page's layers from the bottom up, each with the parts it holds and what they are.
LAYERS = [
    (["bridge", "i18n"], "the bridge client to the application; the interface language"),
    (["core"], "the shell's seams: navigation, ports, hooks, commands, the desktop door, the workspace state"),
    (["model", "shell-ui"], "data shapes and rules several screens share; the frame's pieces (tabs, dialogs, popovers, display)"),
    (["widgets", "firstrun", "help"], "pieces of page several screens draw; the terms gate, guide and notices; the help dialogs"),
    (["settings"], "the settings dialog's frame"),
    (["boot"], "start-up: bootPage and the ordered wiring areas"),
    (["accounts", "shell-api.ts"], "the stores the settings sections fill; everything the screens use of the shell"),
    (["screens/*"], "one screen per folder"),
    (["screens.ts", "workers"], "the list of screens; the find worker's script"),
    (["main.ts"], "the start-up script"),
    (["start.ts"], "the first script, which starts main.ts once the frame is drawn"),
]


def part_of(src_dir, path):
    rel = path.relative_to(src_dir)
    if len(rel.parts) == 1:
        return rel.name
    if rel.parts[0] == "screens" and len(rel.parts) > 2:
        return "screens/" + rel.parts[1]
    return rel.parts[0]


def layer_of(part):
    for i, (parts, _) in enumerate(LAYERS):
        if part in parts or (part.startswith("screens/") and "screens/*" in parts):
            return i
    return None


def resolve(file, spec):
    """The .ts file a relative import names, or None (a package, markup, a catalogue)."""
    if not spec.startswith("."):
        return None
    p = (file.parent / spec).resolve()
    for cand in (p.with_name(p.name + ".ts"), p / "index.ts", p):
        if cand.is_file():
            return cand if cand.suffix == ".ts" else None
    return None


def imports(src_dir):
    """file -> [(imported file, line)] for every .ts file under src_dir (declarations aside)."""
    graph = {}
    for file in sorted(src_dir.rglob("*.ts")):
        if file.name.endswith(".d.ts"):
            continue
        text = blank_comments(file.read_text(encoding="utf-8"))
        edges = []
        for m in SPEC.finditer(text):
            target = resolve(file, m.group(2))
            if target is not None and target != file:
                edges.append((target, text.count("\n", 0, m.start()) + 1, m.group(2)))
        graph[file] = edges
    return graph


def circles(graph):
    """The import circles: every strongly connected set of more than one file, each sorted."""
    index, low, stack, on_stack, found = {}, {}, [], set(), []
    counter = [0]

    def visit(v):
        # Iterative Tarjan: a deep chain of imports must not hit the recursion limit.
        work = [(v, iter(graph.get(v, ())))]
        index[v] = low[v] = counter[0]
        counter[0] += 1
        stack.append(v)
        on_stack.add(v)
        while work:
            node, it = work[-1]
            advanced = False
            for target, _, _ in it:
                if target not in graph:
                    continue
                if target not in index:
                    index[target] = low[target] = counter[0]
                    counter[0] += 1
                    stack.append(target)
                    on_stack.add(target)
                    work.append((target, iter(graph.get(target, ()))))
                    advanced = True
                    break
                if target in on_stack:
                    low[node] = min(low[node], index[target])
            if advanced:
                continue
            work.pop()
            if work:
                low[work[-1][0]] = min(low[work[-1][0]], low[node])
            if low[node] == index[node]:
                scc = []
                while True:
                    w = stack.pop()
                    on_stack.discard(w)
                    scc.append(w)
                    if w == node:
                        break
                if len(scc) > 1:
                    found.append(sorted(scc))

    for v in graph:
        if v not in index:
            visit(v)
    return sorted(found)


def check(src_dir):
    src_dir = src_dir.resolve()
    graph = imports(src_dir)
    faults = []
    unplaced = set()
    for file, edges in graph.items():
        own = part_of(src_dir, file)
        own_layer = layer_of(own)
        if own_layer is None:
            if own not in unplaced:
                unplaced.add(own)
                faults.append(f"{file}: {own} is in no layer of LAYERS ({pathlib.Path(__file__).name})")
            continue
        for target, line, spec in edges:
            other = part_of(src_dir, target)
            if other == own:
                continue
            other_layer = layer_of(other)
            if other_layer is None:
                continue  # reported once as unplaced, from its own files
            if other_layer > own_layer:
                faults.append(f"{file}:{line}: imports {spec} ({other}), a higher layer than {own}")
            elif other_layer == own_layer:
                faults.append(f"{file}:{line}: imports {spec} ({other}), a part of the same layer as {own}")
    for scc in circles(graph):
        names = ", ".join(str(p.relative_to(src_dir)) for p in scc)
        faults.append(f"{scc[0]}: import circle: {names}")
    return faults


if __name__ == "__main__":
    sys.exit(run(sys.argv, "page_layers_check.py", check))
