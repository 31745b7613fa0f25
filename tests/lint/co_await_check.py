#!/usr/bin/env python3
"""Refuses a lambda or a designated-initialiser aggregate written inside a co_await expression.

g++ 12 destroys such a temporary twice (its captures are freed twice). Name it in a local first
and std::move it into the call. Usage: co_await_check.py DIR...; prints each offending place and
exits 1 when there is one.
"""
import os
import pathlib
import re
import sys

OPEN, CLOSE = "([{", ")]}"
LAMBDA_TAIL = re.compile(r"\s*(\(|\{|mutable\b|->|<)")
IDENT_END = re.compile(r"[A-Za-z0-9_)\]>]")


def blank_comments_and_strings(text):
    """The text with comments and literals replaced by spaces (line breaks kept)."""
    out, i, n = [], 0, len(text)
    while i < n:
        c = text[i]
        if text.startswith("//", i):
            j = text.find("\n", i)
            j = n if j < 0 else j
            out.append(" " * (j - i))
            i = j
        elif text.startswith("/*", i):
            j = text.find("*/", i + 2)
            j = n if j < 0 else j + 2
            out.append(re.sub(r"[^\n]", " ", text[i:j]))
            i = j
        elif c == 'R' and text.startswith('R"', i):
            m = re.match(r'R"([^(]*)\(', text[i:])
            end = text.find(")" + m.group(1) + '"', i) if m else -1
            j = n if end < 0 else end + len(m.group(1)) + 2
            out.append(re.sub(r"[^\n]", " ", text[i:j]))
            i = j
        elif c in "\"'":
            j = i + 1
            while j < n and text[j] != c:
                j += 2 if text[j] == "\\" else 1
            j = min(j + 1, n)
            out.append(" " * (j - i))
            i = j
        else:
            out.append(c)
            i += 1
    return "".join(out)


def awaited_expression(code, start):
    """From just after `co_await` to the end of its operand's full expression."""
    depth, i = 0, start
    while i < len(code):
        c = code[i]
        if c in OPEN:
            depth += 1
        elif c in CLOSE:
            if depth == 0:
                break
            depth -= 1
        elif c in ";," and depth == 0:
            break
        i += 1
    return code[start:i]


def offences(code):
    for m in re.finditer(r"\bco_await\b", code):
        expr = awaited_expression(code, m.end())
        for k, c in enumerate(expr):
            if c == "[":
                before = expr[:k].rstrip()
                if before and IDENT_END.match(before[-1]):
                    continue  # a subscript
                close = expr.find("]", k)
                if close >= 0 and LAMBDA_TAIL.match(expr, close + 1):
                    yield m.start(), "a lambda"
                    break
            elif c == "{" and re.match(r"\{\s*\.[A-Za-z_]", expr[k:]):
                yield m.start(), "a designated-initialiser aggregate"
                break


def sources(root):
    for folder, dirs, files in os.walk(root):
        dirs[:] = sorted(x for x in dirs if x != "node_modules" and not x.startswith("."))
        for name in sorted(files):
            if name.endswith((".cpp", ".hpp", ".h", ".cc")):
                yield pathlib.Path(folder) / name


def main(dirs):
    found = 0
    for d in dirs:
        for path in sources(pathlib.Path(d)):
            code = blank_comments_and_strings(path.read_text(encoding="utf-8", errors="replace"))
            for pos, what in offences(code):
                line = code.count("\n", 0, pos) + 1
                print(f"{path}:{line}: {what} written inside a co_await expression; name it first")
                found += 1
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
