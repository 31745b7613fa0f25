#!/usr/bin/env python3
"""The include-layer lint on small trees: what it refuses and what it lets through."""
import pathlib
import sys
import tempfile
import unittest

sys.path.insert(0, str(pathlib.Path(__file__).parent))
import include_layers_check as lint  # noqa: E402

LAYERS = """
[shared]
src/common
src/db
[application]
src/low src/side
src/high
src/main.cpp
[engine]
engine
engine/runs
"""


class IncludeLayers(unittest.TestCase):
    def tree(self, files, layers=LAYERS):
        tmp = tempfile.TemporaryDirectory()
        self.addCleanup(tmp.cleanup)
        root = pathlib.Path(tmp.name)
        for rel, text in files.items():
            p = root / rel
            p.parent.mkdir(parents=True, exist_ok=True)
            p.write_text(text, encoding="utf-8")
        (root / "layers.txt").write_text(layers, encoding="utf-8")
        return lint.check(root, root / "layers.txt")

    BASE = {
        "src/common/result.hpp": "",
        "src/db/db.hpp": '#include "common/result.hpp"\n',
        "src/low/low.hpp": '#include "db/db.hpp"\n',
        "src/side/side.hpp": "",
        "src/high/high.cpp": '#include "low/low.hpp"\n#include "side/side.hpp"\n#include "high.hpp"\n',
        "src/high/high.hpp": "",
        "src/main.cpp": '#include "high/high.hpp"\n',
        "engine/blocks.hpp": '#include "common/result.hpp"\n#include "db/db.hpp"\n',
        "engine/runs/run.cpp": '#include "blocks.hpp"\n#include "runs/run.hpp"\n#include "generated_schema.hpp"\n',
        "engine/runs/run.hpp": "",
    }

    def test_a_tree_that_keeps_its_layers_passes(self):
        files = dict(self.BASE)
        files["src/high/notes.cpp"] = '// #include "main.cpp"\n/* #include "../main.cpp" */\n#include <vector>\n'
        self.assertEqual(self.tree(files), [])

    def test_refuses_an_include_up_sideways_and_into_another_program(self):
        files = dict(self.BASE)
        files["src/db/db.cpp"] = '#include "db/db.hpp"\n\n#include "low/low.hpp"\n'
        files["src/low/low.cpp"] = '#include "side/side.hpp"\n'
        files["engine/blocks.cpp"] = '#include "high/high.hpp"\n'
        faults = self.tree(files)
        self.assertIn("src/db/db.cpp:3: includes src/low/low.hpp: shared includes nothing of application", faults)
        self.assertIn("src/low/low.cpp:1: includes src/side/side.hpp: src/low and src/side stand side by side", faults)
        self.assertIn("engine/blocks.cpp:1: includes src/high/high.hpp: engine includes nothing of application",
                      faults)

    def test_refuses_an_upward_include_and_names_the_circle_it_closes(self):
        files = dict(self.BASE)
        files["src/low/low.cpp"] = '#include "high/high.hpp"\n'
        faults = self.tree(files)
        self.assertIn("src/low/low.cpp:1: includes src/high/high.hpp: src/low stands below src/high", faults)
        circle = [f for f in faults if f.startswith("include circle between folders")]
        self.assertEqual(len(circle), 1, faults)
        self.assertIn("src/high, src/low:", circle[0])
        self.assertIn("src/high/high.cpp:1 includes src/low/low.hpp", circle[0])
        self.assertIn("src/low/low.cpp:1 includes src/high/high.hpp", circle[0])

    def test_refuses_a_circle_of_files_inside_one_folder(self):
        files = dict(self.BASE)
        files["src/high/a.hpp"] = '#include "high/b.hpp"\n'
        files["src/high/b.hpp"] = '#include "a.hpp"\n'
        self.assertEqual(self.tree(files),
                         ["include circle between files: src/high/a.hpp -> src/high/b.hpp -> src/high/a.hpp"])

    def test_a_new_folder_and_a_stale_name_are_refused(self):
        files = dict(self.BASE)
        files["src/newcomer/new.cpp"] = ""
        faults = self.tree(files, LAYERS + "engine/gone\n")
        self.assertTrue(any(f.endswith("engine/gone does not exist") for f in faults), faults)
        self.assertTrue(any(f.startswith("src/newcomer/new.cpp: in no layer") for f in faults), faults)

    def test_the_engine_finds_its_own_folder_before_the_applications(self):
        files = dict(self.BASE)
        # "runs/run.hpp" from engine/ is engine/runs/run.hpp (the engine's folder comes first), not src/runs.
        files["src/runs/run.hpp"] = ""
        files["engine/blocks.cpp"] = '#include "runs/run.hpp"\n'
        faults = self.tree(files, LAYERS.replace("src/high\n", "src/high src/runs\n"))
        self.assertIn("engine/blocks.cpp:1: includes engine/runs/run.hpp: engine stands below engine/runs", faults)
        self.assertFalse(any("src/runs" in f for f in faults), faults)


if __name__ == "__main__":
    unittest.main()
