#!/usr/bin/env python3
"""The screen import lint on a small tree: what it refuses and what it lets through."""
import pathlib
import sys
import tempfile
import unittest

sys.path.insert(0, str(pathlib.Path(__file__).parent))
import screen_imports_check as lint  # noqa: E402


def make_tree(case, files):
    """A front-end/src of the given files (path -> text) in a folder the test case removes after it."""
    tmp = tempfile.TemporaryDirectory()
    case.addCleanup(tmp.cleanup)
    src = pathlib.Path(tmp.name) / "src"
    for rel, text in files.items():
        p = src / rel
        p.parent.mkdir(parents=True, exist_ok=True)
        p.write_text(text, encoding="utf-8")
    return src


class ScreenImports(unittest.TestCase):
    def tree(self, files):
        return make_tree(self, files)

    def test_refuses_other_screens_and_the_list(self):
        src = self.tree({
            "screens.ts": "",
            "screens/b/b.ts": "export const x = 1;",
            "screens/a/a.ts": 'import { x } from "../b/b";\n'
                              'import type { Screen } from "../../screens";\n'
                              'export { y } from "../b/b";\n'
                              'const m = await import("../b/b");\n',
        })
        faults = lint.check(src)
        self.assertEqual([f.split(": ", 1)[0].rsplit(":", 1)[1] for f in faults], ["1", "2", "3", "4"])
        self.assertIn("screen b", faults[0])
        self.assertIn("the screen list", faults[1])

    def test_lets_through_own_folder_shared_folders_and_comments(self):
        src = self.tree({
            "screens.ts": "",
            "core/navigation.ts": "",
            "screens/b/b.ts": "",
            "screens/a/a.ts": 'import { navigate } from "../../core/navigation";\n'
                              'import { z } from "./z";\n'
                              '// import { x } from "../b/b";\n'
                              '/* import "../../screens"; */\n',
            "screens/a/z.ts": "export const z = 1;",
        })
        self.assertEqual(lint.check(src), [])


if __name__ == "__main__":
    unittest.main()
