#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""The copyright file's page part: every run-time npm package with its licence and copyright
lines, and a stop at a package whose licence is missing, unknown or not what its file says."""
import json
import pathlib
import subprocess
import sys
import tempfile
import unittest

TOOL = pathlib.Path(__file__).resolve().parents[2] / "packaging" / "make-copyright"
TEMPLATE = "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n\nFiles: *\nCopyright: 2026 Us\nLicense: Apache-2.0\n"
MIT_FILE = "MIT License\n\nCopyright (c) 2020 Jane Doe\n\nPermission is hereby granted, free of charge, to any person\n"
OFL_FILE = ("Copyright 2011 The Font Authors (https://example.org/font) Font-Italic.ttf: Copyright 2011 The Font Authors (https://example.org/font)\n\n"
            "SIL OPEN FONT LICENSE Version 1.1 - 26 February 2007\nPREAMBLE\n\"Font Software\" refers to the Copyright\nHolder(s) work.\n")


class Page:
    """A page's lock file and node_modules folder: name -> (licence field, licence file, dev)."""

    def __init__(self, packages):
        self.dir = tempfile.TemporaryDirectory()
        root = pathlib.Path(self.dir.name)
        lock = {"lockfileVersion": 3, "packages": {"": {"name": "page"}}}
        for name, (licence, text, dev) in packages.items():
            entry = {"version": "1.0.0"}
            if dev:
                entry["dev"] = True
            lock["packages"][f"node_modules/{name}"] = entry
            folder = root / "node_modules" / name
            folder.mkdir(parents=True)
            manifest = {"name": name, "version": "1.0.0"}
            if licence is not None:
                manifest["license"] = licence
            (folder / "package.json").write_text(json.dumps(manifest))
            if text is not None:
                (folder / "LICENSE").write_text(text)
        (root / "package-lock.json").write_text(json.dumps(lock))
        (root / "template").write_text(TEMPLATE)
        self.root = root

    def run(self):
        out = self.root / "copyright"
        result = subprocess.run([sys.executable, str(TOOL), str(self.root / "template"), str(out),
                                 str(self.root / "package-lock.json"), str(self.root / "node_modules")],
                                capture_output=True, text=True, timeout=60)
        return result, out.read_text() if out.exists() else ""


# The build tools whose code the bundle carries are always listed.
TOOLS = {"vite": ("MIT", MIT_FILE, True), "rolldown": ("MIT", MIT_FILE, True)}


class MakeCopyrightTest(unittest.TestCase):
    def page(self, packages):
        page = Page(packages)
        self.addCleanup(page.dir.cleanup)
        return page

    def test_lists_run_time_packages_with_licence_and_copyright(self):
        page = self.page({**TOOLS, "react": ("MIT", MIT_FILE, False), "@fontsource/font": ("OFL-1.1", OFL_FILE, False),
                     "vitest": ("MIT", MIT_FILE, True)})
        result, text = page.run()
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertTrue(text.startswith(TEMPLATE))
        paragraphs = text.split("\n\n")
        for name, licence in [("react", "Expat"), ("@fontsource/font", "OFL-1.1"), ("vite", "Expat"), ("rolldown", "Expat")]:
            matching = [p for p in paragraphs if p.startswith(f"Files: frontend/node_modules/{name}/*\n")]
            self.assertEqual(len(matching), 1, f"{name} in:\n{text}")
            self.assertIn(f"\nLicense: {licence}\n", matching[0] + "\n")
        self.assertIn("Copyright: 2011 The Font Authors (https://example.org/font)\nLicense: OFL-1.1", text)
        self.assertIn("Copyright: 2020 Jane Doe\nLicense: Expat", text)
        self.assertNotIn("vitest", text, "a development tool is not shipped")
        # Each licence's full text, once, as a paragraph of its own.
        self.assertEqual(text.count("\nLicense: Expat\n Permission is hereby granted"), 1)
        self.assertEqual(text.count("\nLicense: OFL-1.1\n SIL OPEN FONT LICENSE Version 1.1"), 1)

    def test_stops_at_a_licence_it_cannot_vouch_for(self):
        cases = [
            ("no licence field", {"left-pad": (None, MIT_FILE, False)}, "left-pad 1.0.0 names no licence"),
            ("empty licence field", {"left-pad": ("", MIT_FILE, False)}, "left-pad 1.0.0 names no licence"),
            ("unexpected licence", {"copyleft": ("GPL-3.0-only", MIT_FILE, False)}, "'GPL-3.0-only'"),
            ("licence expression", {"dual": ("(MIT OR GPL-3.0)", MIT_FILE, False)}, "'(MIT OR GPL-3.0)'"),
            ("file says otherwise", {"odd": ("MIT", "All rights reserved.\n", False)}, "does not read as MIT"),
            ("no licence file", {"bare": ("MIT", None, False)}, "bare has no licence file"),
            ("no copyright holder", {"anon": ("MIT", "Permission is hereby granted, free of charge\n", False)},
             "names no copyright holder"),
        ]
        for label, packages, message in cases:
            with self.subTest(label):
                result, text = self.page({**TOOLS, **packages}).run()
                self.assertNotEqual(result.returncode, 0, text)
                self.assertIn(message, result.stderr)
                self.assertEqual(text, "", "no copyright file is left behind")

    def test_stops_when_a_package_is_not_installed(self):
        page = self.page({**TOOLS, "react": ("MIT", MIT_FILE, False)})
        for f in (page.root / "node_modules" / "react").iterdir():
            f.unlink()
        (page.root / "node_modules" / "react").rmdir()
        result, _ = page.run()
        self.assertNotEqual(result.returncode, 0)
        self.assertIn("react is not installed", result.stderr)


if __name__ == "__main__":
    unittest.main()
