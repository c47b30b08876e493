#!/usr/bin/env python3
"""Fails when a shown text has no translation or a translation breaks its text.

    check_translations.py LUPDATE SOURCE_DIR

Runs lupdate over the sources into copies of every .ts file in i18n/, so a text
added to the code without a translation shows up as unfinished. Each
translation must keep the placeholders of its original (%1, %s, %08X...).
"""
import pathlib
import re
import shutil
import subprocess
import sys
import tempfile
import xml.etree.ElementTree as ET

SCANNED = ["res", "platform", "ui", "app", "flow"]
PLACEHOLDER = re.compile(r"%(?:\d+|[-0]*\d*[diuxXs])")


def main():
    lupdate, top = sys.argv[1], pathlib.Path(sys.argv[2])
    ts_files = sorted((top / "i18n").glob("*.ts"))
    if not ts_files:
        print("no .ts files in", top / "i18n")
        return 1
    problems = []
    with tempfile.TemporaryDirectory() as tmp:
        copies = []
        for ts in ts_files:
            copy = pathlib.Path(tmp) / ts.name
            shutil.copy(ts, copy)
            copies.append(copy)
        folders = [f for f in SCANNED if (top / f).is_dir()]
        run = subprocess.run([lupdate, "-I", ".", *folders, "-ts", *map(str, copies),
                              "-no-obsolete", "-locations", "none"],
                             cwd=top, capture_output=True, text=True)
        if run.returncode != 0:
            print(run.stdout, run.stderr)
            return 1
        for copy in copies:
            for context in ET.parse(copy).getroot().iter("context"):
                name = context.findtext("name")
                for message in context.iter("message"):
                    source = message.findtext("source") or ""
                    translation = message.find("translation")
                    text = translation.text or ""
                    where = f"{copy.name} [{name}] {source!r}"
                    if translation.get("type") in ("unfinished", "vanished", "obsolete") or not text:
                        problems.append(f"{where}: not translated")
                    elif sorted(PLACEHOLDER.findall(source)) != sorted(PLACEHOLDER.findall(text)):
                        problems.append(f"{where}: placeholders differ in {text!r}")
                    elif source.endswith(" ") != text.endswith(" "):
                        problems.append(f"{where}: trailing blank differs in {text!r}")
    for problem in problems:
        print(problem)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
