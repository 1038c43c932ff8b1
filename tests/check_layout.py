#!/usr/bin/env python3
"""Checks the include order of the source tree; prints each include that breaks it.

core/ folders, lowest first; a folder may include itself, core/action.h and the folders of
lower levels, never a sibling on its own level or anything above, nor a lower folder it is
kept apart from (local/ reads page images itself and never includes intake/). ui/ and cli/
sit on top of core/ and are never included from it; cli/ never includes ui/.

Operating-system headers (POSIX, Windows, signals, the C++ ABI) belong to core/platform/ alone:
core/, ui/, cli/ and main.cpp include none elsewhere, so the Windows build needs no change there.
"""
import pathlib
import re
import sys

LEVELS = [["base"], ["platform"], ["service", "intake"], ["local"], ["reading"], ["register"],
          ["review"], ["export"], ["session"]]
LEVEL_OF = {folder: n for n, folders in enumerate(LEVELS) for folder in folders}
KEPT_APART = {("local", "intake")}
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.MULTILINE)
SYSTEM_INCLUDE = re.compile(r'^\s*#\s*include\s+<([^>]+)>', re.MULTILINE)
SYSTEM_HEADER = re.compile(
    r"^(sys|arpa|netinet|net)/"
    r"|^(unistd|fcntl|pwd|grp|signal|pthread|dlfcn|malloc|termios|poll|dirent|spawn|sched"
    r"|semaphore|syslog|netdb|execinfo|cxxabi|io|direct|process|conio|windows|winbase|winnt"
    r"|winternl|shlobj|shellapi|aclapi|sddl|winsock2|ws2tcpip|wincrypt|objbase|knownfolders"
    r"|tlhelp32|psapi|userenv)\.h$"
    r"|^csignal$", re.IGNORECASE)
PLATFORM = "core/platform/"
# The platform's own Windows helpers, which bring <windows.h> along.
PLATFORM_PRIVATE = {"core/platform/windows_support.h"}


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
        if (source[1], target[1]) in KEPT_APART:
            return False
        return LEVEL_OF[target[1]] < LEVEL_OF[source[1]]
    if source == ("cli",):
        return target[0] == "core"
    return target[0] in ("core", "ui")


def system_header_sources(root):
    """Project paths of the sources that must leave operating-system headers to the platform."""
    paths = [path for folder in ("core", "ui", "cli") for path in (root / folder).rglob("*")
             if path.suffix in (".h", ".cpp")]
    if (root / "main.cpp").exists():
        paths.append(root / "main.cpp")
    return sorted(path.relative_to(root).as_posix() for path in paths)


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
    for relative in system_header_sources(root):
        if relative.startswith(PLATFORM):
            continue
        text = (root / relative).read_text(encoding="utf-8")
        for header in SYSTEM_INCLUDE.findall(text):
            if SYSTEM_HEADER.search(header):
                faults.append(f"{relative} includes <{header}> outside {PLATFORM}")
        for header in INCLUDE.findall(text):
            if header in PLATFORM_PRIVATE:
                faults.append(f"{relative} includes {header} outside {PLATFORM}")
    for fault in faults:
        print(fault)
    print(f"layout: {len(faults)} include(s) out of order")
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1] if len(sys.argv) > 1 else pathlib.Path(__file__).parent.parent))
