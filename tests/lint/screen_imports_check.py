#!/usr/bin/env python3
"""Refuses an import from one page screen into another.

A screen lives in front-end/src/screens/<name>/. It may import the shell and the shared folders
beside screens/ (core, model, widgets, shell-ui, accounts, ...), never another screen's folder
nor the list of screens (src/screens.ts): what one screen offers the others goes through the
navigation routes or the ports in src/core/. Usage: screen_imports_check.py FRONT_END_SRC;
prints each offending import as file:line and exits 1 when there is one.
"""
import pathlib
import re
import sys

# Static imports and re-exports (`import ... from "x"`, `export ... from "x"`, `import "x"`) and
# dynamic ones (`import("x")`); the specifier is a string literal.
SPEC = re.compile(r"""(?:\bfrom\s*|\bimport\s*\(?\s*)(["'])([^"'\n]+)\1""")
COMMENT = re.compile(r"//[^\n]*|/\*.*?\*/", re.S)


def blank_comments(text):
    return COMMENT.sub(lambda m: re.sub(r"[^\n]", " ", m.group(0)), text)


def target_of(src_dir, screens_dir, file, spec):
    if not spec.startswith("."):
        return None
    p = (file.parent / spec).resolve()
    for cand in (p, p.with_name(p.name + ".ts"), p / "index.ts"):
        if cand == (src_dir / "screens.ts") or cand == (src_dir / "screens"):
            return "the screen list"
    try:
        rel = p.relative_to(screens_dir)
    except ValueError:
        return None
    return rel.parts[0] if rel.parts else "the screen list"


def check(src_dir):
    src_dir = src_dir.resolve()
    screens_dir = src_dir / "screens"
    faults = []
    for file in sorted(screens_dir.rglob("*.ts")):
        own = file.relative_to(screens_dir).parts[0]
        text = blank_comments(file.read_text(encoding="utf-8"))
        for m in SPEC.finditer(text):
            other = target_of(src_dir, screens_dir, file, m.group(2))
            if other is None or other == own:
                continue
            line = text.count("\n", 0, m.start()) + 1
            what = other if other == "the screen list" else f"screen {other}"
            faults.append(f"{file}:{line}: imports {m.group(2)} ({what})")
    return faults


def run(argv, name, lint):
    """Runs `lint` over the FRONT_END_SRC that argv names; prints each fault, 1 when there is one."""
    if len(argv) != 2:
        print(f"usage: {name} FRONT_END_SRC", file=sys.stderr)
        return 2
    src = pathlib.Path(argv[1])
    if not (src / "screens").is_dir():
        print(f"{src}: no screens folder", file=sys.stderr)
        return 2
    faults = lint(src)
    for f in faults:
        print(f)
    return 1 if faults else 0


def main(argv):
    return run(argv, "screen_imports_check.py", check)


if __name__ == "__main__":
    sys.exit(main(sys.argv))
