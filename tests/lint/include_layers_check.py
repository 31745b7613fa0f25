#!/usr/bin/env python3
"""Holds the C++ code of src/ and engine/ to its layers (include_layers.txt beside this script).

The layer file names the folders (and the few single files that stand apart from their folder),
lowest first, in sections. The first section is the floor both programs share; every later section
is one program standing on that floor. A folder may include its own files, the folders on lower
lines of its own section and every folder of the floor; folders on one line stand side by side and
include none of each other; one program includes nothing of another. Checked:

- every source file belongs to a folder of the list, and every name in the list exists;
- no include runs from a folder to one on its own line, a higher line or another program;
- no circle of includes between folders, nor between files.

An include is read as the compiler finds it: beside the including file first, then under src/ and,
for the engine's files, under engine/ before src/. Includes of generated or system files are not
the project's and are passed over. Usage: include_layers_check.py ROOT [LAYERS]; prints each fault
and exits 1 when there is one.
"""
import pathlib
import re
import sys

TOPS = ("src", "engine")
SUFFIXES = (".cpp", ".hpp", ".h")
INCLUDE = re.compile(r'^[ \t]*#[ \t]*include[ \t]*"([^"\n]+)"', re.M)
COMMENT = re.compile(r"//[^\n]*|/\*.*?\*/", re.S)


def blank_comments(text):
    return COMMENT.sub(lambda m: re.sub(r"[^\n]", " ", m.group(0)), text)


def read_layers(path):
    """[(section, [[name, ...], ...]), ...] from the layer file."""
    sections = []
    for raw in path.read_text(encoding="utf-8").splitlines():
        line = raw.split("#", 1)[0].strip()
        if not line:
            continue
        if line.startswith("[") and line.endswith("]"):
            sections.append((line[1:-1].strip(), []))
            continue
        if not sections:
            raise ValueError(f"{path}: '{line}' stands before the first [section]")
        sections[-1][1].append(line.split())
    return sections


def sources(root):
    for top in TOPS:
        base = root / top
        if base.is_dir():
            for p in sorted(base.rglob("*")):
                if p.suffix in SUFFIXES and p.is_file():
                    yield p.relative_to(root).as_posix()


def resolve(root, file, spec, known):
    """The project file an include names, or None (generated, system or missing)."""
    here = pathlib.PurePosixPath(file).parent
    bases = [here, pathlib.PurePosixPath("engine"), pathlib.PurePosixPath("src")]
    if not file.startswith("engine/"):
        bases = [here, pathlib.PurePosixPath("src")]
    for b in bases:
        cand = (b / spec).as_posix()
        parts = []
        for part in cand.split("/"):
            if part == "..":
                if parts:
                    parts.pop()
            elif part != ".":
                parts.append(part)
        cand = "/".join(parts)
        if cand in known:
            return cand
    return None


def unit_of(file, units):
    """The longest name of the list that is the file or a folder holding it."""
    best = None
    for u in units:
        if file == u or file.startswith(u + "/"):
            if best is None or len(u) > len(best):
                best = u
    return best


def circles(graph):
    """The strongly connected parts of more than one node (Tarjan), each sorted."""
    index, low, stack, on, out = {}, {}, [], set(), []
    counter = [0]

    def visit(v):
        index[v] = low[v] = counter[0]
        counter[0] += 1
        stack.append(v)
        on.add(v)
        for w in sorted(graph.get(v, ())):
            if w not in index:
                visit(w)
                low[v] = min(low[v], low[w])
            elif w in on:
                low[v] = min(low[v], index[w])
        if low[v] == index[v]:
            part = []
            while True:
                w = stack.pop()
                on.discard(w)
                part.append(w)
                if w == v:
                    break
            if len(part) > 1:
                out.append(sorted(part))

    sys.setrecursionlimit(max(10000, sys.getrecursionlimit()))
    for v in sorted(graph):
        if v not in index:
            visit(v)
    return sorted(out)


def one_loop(graph, part):
    """A shortest walk from the part's first node back to it, inside the part."""
    start, inside = part[0], set(part)
    came = {start: None}
    queue = [start]
    while queue:
        v = queue.pop(0)
        for w in sorted(graph.get(v, ())):
            if w not in inside:
                continue
            if w == start:
                walk = [v]
                while came[walk[-1]] is not None:
                    walk.append(came[walk[-1]])
                return walk[::-1] + [start]
            if w not in came:
                came[w] = v
                queue.append(w)
    return [start, start]


def check(root, layers_path):
    root = pathlib.Path(root)
    sections = read_layers(pathlib.Path(layers_path))
    place = {}  # unit -> (section number, line number)
    faults = []
    for s, (_, lines) in enumerate(sections):
        for n, names in enumerate(lines):
            for u in names:
                if u in place:
                    faults.append(f"{layers_path}: {u} is listed twice")
                place[u] = (s, n)
                if not (root / u).exists():
                    faults.append(f"{layers_path}: {u} does not exist")

    files = list(sources(root))
    known = set(files)
    file_edges = {}  # file -> {included file: line}
    for f in files:
        text = blank_comments((root / f).read_text(encoding="utf-8", errors="replace"))
        for m in INCLUDE.finditer(text):
            target = resolve(root, f, m.group(1), known)
            if target and target != f:
                file_edges.setdefault(f, {}).setdefault(target, text.count("\n", 0, m.start()) + 1)

    unit = {}
    for f in files:
        u = unit_of(f, place)
        if u is None:
            faults.append(f"{f}: in no layer of {pathlib.Path(layers_path).name}: add its folder")
        unit[f] = u

    unit_graph, why = {}, {}
    for f, targets in file_edges.items():
        for t, line in targets.items():
            a, b = unit[f], unit[t]
            if a is None or b is None or a == b:
                continue
            unit_graph.setdefault(a, set()).add(b)
            why.setdefault((a, b), f"{f}:{line} includes {t}")

    for part in circles(unit_graph):
        ring = one_loop(unit_graph, part)
        ties = [why[(a, b)] for a, b in zip(ring, ring[1:])]
        faults.append("include circle between folders " + ", ".join(part) + ": " + "; ".join(ties))
    file_graph = {f: set(t) for f, t in file_edges.items()}
    for part in circles(file_graph):
        faults.append("include circle between files: " + " -> ".join(one_loop(file_graph, part)))

    for f, targets in sorted(file_edges.items()):
        for t, line in sorted(targets.items()):
            a, b = unit[f], unit[t]
            if a is None or b is None or a == b:
                continue
            (sa, la), (sb, lb) = place[a], place[b]
            if sb == 0 and sa != 0:
                continue  # every program stands on the floor
            if sa != sb:
                faults.append(f"{f}:{line}: includes {t}: {sections[sa][0]} includes nothing of {sections[sb][0]}")
            elif lb == la:
                faults.append(f"{f}:{line}: includes {t}: {a} and {b} stand side by side")
            elif lb > la:
                faults.append(f"{f}:{line}: includes {t}: {a} stands below {b}")
    return faults


def main(argv):
    if len(argv) not in (2, 3):
        print("usage: include_layers_check.py ROOT [LAYERS]", file=sys.stderr)
        return 2
    layers = argv[2] if len(argv) == 3 else pathlib.Path(__file__).with_name("include_layers.txt")
    try:
        faults = check(argv[1], layers)
    except (OSError, ValueError) as e:
        print(e, file=sys.stderr)
        return 2
    for f in faults:
        print(f)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
