#!/usr/bin/env python3
"""The page's layer lint on small trees: what it refuses and what it lets through."""
import pathlib
import sys
import unittest

sys.path.insert(0, str(pathlib.Path(__file__).parent))
import page_layers_check as lint  # noqa: E402
import screen_imports_check_test as screen_lint_test  # noqa: E402


class PageLayers(unittest.TestCase):
    def tree(self, files):
        return screen_lint_test.make_tree(self, files)

    def test_lets_through_downward_imports_own_part_comments_and_other_files(self):
        src = self.tree({
            "core/hooks.ts": "export const h = 1;",
            "core/navigation.ts": 'import { h } from "./hooks";\n',
            "model/run.ts": 'import { h } from "../core/hooks";\nimport data from "../../locales/en.json";\n',
            "screens/a/a.ts": 'import { h } from "../../core/hooks";\n'
                              'import { r } from "../../model/run";\n'
                              'import markup from "./a.html";\n'
                              'import { z } from "./z";\n'
                              'import DOMPurify from "dompurify";\n'
                              '// import { w } from "../../main";\n'
                              '/* import "../../screens"; */\n',
            "screens/a/z.ts": "export const z = 1;",
            "screens/a/a.html": "<p></p>",
            "screens.ts": 'const a = () => import("./screens/a/a");\n',
            "main.ts": 'import "./screens";\n',
            "build-globals.d.ts": 'declare const x: string;\nimport "./main";\n',
        })
        self.assertEqual(lint.check(src), [])

    def test_refuses_upward_and_sideways_imports(self):
        src = self.tree({
            "main.ts": "",
            "model/run.ts": "export const r = 1;",
            "shell-ui/tabs.ts": "export const t = 1;",
            "screens/b/b.ts": "export const b = 1;",
            "core/hooks.ts": 'import { r } from "../model/run";\n'
                             'import type { T } from "../main";\n',
            "model/rules.ts": '\nexport { t } from "../shell-ui/tabs";\n',
            "screens/a/a.ts": 'const m = await import("../b/b");\n',
        })
        faults = lint.check(src)
        self.assertEqual(len(faults), 4, faults)
        self.assertIn("hooks.ts:1: imports ../model/run (model), a higher layer than core", faults[0])
        self.assertIn("hooks.ts:2: imports ../main (main.ts), a higher layer", faults[1])
        self.assertIn("rules.ts:2: imports ../shell-ui/tabs (shell-ui), a part of the same layer", faults[2])
        self.assertIn("a.ts:1: imports ../b/b (screens/b), a part of the same layer", faults[3])

    def test_refuses_a_circle_inside_one_folder_type_imports_included(self):
        src = self.tree({
            "screens/a/one.ts": 'import { two } from "./two";\n',
            "screens/a/two.ts": 'import type { Three } from "./three";\n',
            "screens/a/three.ts": 'import { one } from "./one";\n',
            "screens/a/apart.ts": 'import { one } from "./one";\n',
            "shell-ui/render.ts": 'import { t } from "./tabs";\n',
            "shell-ui/tabs.ts": 'import { r } from "./render";\n',
        })
        faults = lint.check(src)
        self.assertEqual(len(faults), 2, faults)
        self.assertIn("import circle: screens/a/one.ts, screens/a/three.ts, screens/a/two.ts", faults[0])
        self.assertIn("import circle: shell-ui/render.ts, shell-ui/tabs.ts", faults[1])

    def test_refuses_a_part_no_layer_names(self):
        src = self.tree({
            "core/hooks.ts": "",
            "extras/one.ts": 'import { h } from "../core/hooks";\n',
            "extras/two.ts": "",
            "screens/a/a.ts": 'import { o } from "../../extras/one";\n',
        })
        faults = lint.check(src)
        self.assertEqual(len(faults), 1, faults)
        self.assertIn("extras is in no layer of LAYERS", faults[0])


if __name__ == "__main__":
    unittest.main()
