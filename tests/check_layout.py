#!/usr/bin/env python3
"""Checks the include order of the source tree; prints each include that breaks it.

core/ folders, lowest first; a folder may include itself, core/action.h and the folders of
lower levels, never a sibling on its own level or anything above. ui/ and cli/ sit on top of
core/ and are never included from it; cli/ never includes ui/.
"""
import pathlib
import re
import sys

LEVELS = [["base"], ["platform"], ["service", "intake"], ["reading"], ["review"], ["export"]]
LEVEL_OF = {folder: n for n, folders in enumerate(LEVELS) for folder in folders}
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.MULTILINE)


def owner(path):
    """The layer a project path belongs to: ('core', folder), ('ui',), ('cli',) or None."""
    parts = pathlib.PurePosixPath(path).parts
    if len(parts) >= 2 and parts[0] == "core":
        return ("core", parts[1] if len(parts) > 2 else "")
    if parts and parts[0] in ("ui", "cli"):
        return (parts[0],)
    return None


def allowed(source, target):
    if target is None or source == target:
        return True
    if source[0] == "core":
        if target[0] != "core":
            return False
        if target[1] == "":  # core/action.h: the one shared type
            return True
        if source[1] not in LEVEL_OF or target[1] not in LEVEL_OF:
            return False
        return LEVEL_OF[target[1]] < LEVEL_OF[source[1]]
    if source == ("cli",):
        return target[0] == "core"
    return target[0] in ("core", "ui")


def main(root):
    root = pathlib.Path(root)
    faults = []
    for folder in ("core", "ui", "cli"):
        for path in sorted((root / folder).rglob("*")):
            if path.suffix not in (".h", ".cpp"):
                continue
            relative = path.relative_to(root).as_posix()
            source = owner(relative)
            if source[0] == "core" and source[1] not in LEVEL_OF and source[1] != "":
                faults.append(f"{relative}: core/{source[1]}/ has no place in the order")
                continue
            for target_path in INCLUDE.findall(path.read_text(encoding="utf-8")):
                if not allowed(source, owner(target_path)):
                    faults.append(f"{relative} includes {target_path}")
    for fault in faults:
        print(fault)
    print(f"layout: {len(faults)} include(s) out of order")
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1] if len(sys.argv) > 1 else pathlib.Path(__file__).parent.parent))
