#!/usr/bin/env python3
"""Prints where ./dev test spent its time: one line per stage, then the slowest tests.

Usage: budget_report.py REPORT_DIR BUDGET_SECONDS

REPORT_DIR holds steps.tsv (step, seconds, exit status, one line per step run), one CTest
JUnit file per test build (plain.xml, asan.xml, tsan.xml), each step's log, and `stopped`
when the budget ended a step.
"""
import os
import re
import sys
import xml.etree.ElementTree as ET

# Stage rows of the table: (label, build step, test step, JUnit file of its tests).
STAGES = [
    ("plain", "build", "plain-tests", "plain.xml"),
    ("ASan+UBSan", "asan-build", "asan-tests", "asan.xml"),
    ("TSan", "tsan-build", "tsan-tests", "tsan.xml"),
    ("Windows (Wine)", "windows-build", "windows-tests", None),
    ("fuzzing", "fuzz-build", "fuzz-tests", None),
]
SLOWEST = 10
LONGEST_TEST_SECONDS = 120


def clock(seconds):
    seconds = int(round(seconds))
    return f"{seconds // 60}m{seconds % 60:02d}s"


def read_steps(report_dir):
    steps = {}
    path = os.path.join(report_dir, "steps.tsv")
    if os.path.exists(path):
        with open(path, encoding="utf-8") as f:
            for line in f:
                name, seconds, status = line.rstrip("\n").split("\t")
                steps[name] = (int(seconds), int(status))
    return steps


def read_junit(path):
    """[(test, seconds, passed)] from CTest's JUnit file, [] when there is none."""
    if not os.path.exists(path):
        return []
    tests = []
    for case in ET.parse(path).iter("testcase"):
        failed = case.find("failure") is not None or case.find("error") is not None
        skipped = case.get("status") == "notrun" or case.find("skipped") is not None
        tests.append((case.get("name"), float(case.get("time") or 0), not (failed or skipped)))
    return tests


def still_running(log_path):
    """Tests CTest started but never finished in a log, or the fuzz target being run."""
    if not os.path.exists(log_path):
        return []
    started, finished = [], set()
    with open(log_path, encoding="utf-8", errors="replace") as f:
        for line in f:
            if m := re.match(r"\s*Start\s+\d+: (\S+)", line):
                started.append(m.group(1))
            elif m := re.search(r"Test\s+#\d+: (\S+) \.", line):
                finished.add(m.group(1))
            elif m := re.match(r"fuzzing (\S+) for", line):
                started.append("fuzz_" + m.group(1))
            elif m := re.match(r"\[\d+/\d+\] (.*)", line):
                started = [m.group(1)]  # a build: its last step
    return [name for name in started if name not in finished]


def status_text(step, steps):
    if step not in steps:
        return "not run"
    return "ok" if steps[step][1] == 0 else f"failed ({steps[step][1]})"


def main():
    report_dir, budget = sys.argv[1], int(sys.argv[2])
    steps = read_steps(report_dir)
    runs = {}
    print()
    cores = len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else os.cpu_count()
    print(f"./dev test: where the time went ({cores} cores, budget {clock(budget)})")
    print(f"{'stage':<16}{'build':>9}{'tests':>9}  result")
    total = 0
    for label, build_step, test_step, junit in STAGES:
        build_s = steps.get(build_step, (0, 0))[0]
        test_s = steps.get(test_step, (0, 0))[0]
        total += build_s + test_s
        result = status_text(build_step, steps)
        if build_step in steps and steps[build_step][1] == 0:
            result = status_text(test_step, steps)
        if junit:
            tests = read_junit(os.path.join(report_dir, junit))
            runs[label] = tests
            if tests:
                passed = sum(1 for _, _, ok in tests if ok)
                result += f", {passed}/{len(tests)} tests passed"
        build_text = clock(build_s) if build_step in steps else "-"
        test_text = clock(test_s) if test_step in steps else "-"
        print(f"{label:<16}{build_text:>9}{test_text:>9}  {result}")
    print(f"{'total':<16}{clock(total):>18}")

    timed = [(seconds, label, name) for label, tests in runs.items() for name, seconds, _ in tests]
    timed.sort(reverse=True)
    if timed:
        print(f"slowest tests (limit {LONGEST_TEST_SECONDS} s each):")
        for seconds, label, name in timed[:SLOWEST]:
            mark = "  OVER THE LIMIT" if seconds > LONGEST_TEST_SECONDS else ""
            print(f"  {seconds:7.1f} s  {label:<12} {name}{mark}")

    stopped = os.path.join(report_dir, "stopped")
    if os.path.exists(stopped):
        with open(stopped, encoding="utf-8") as f:
            for line in f:
                print(line.rstrip("\n"))
        for step, (_, status) in steps.items():
            if status in (124, 137):
                running = still_running(os.path.join(report_dir, f"{step}.log"))
                if running:
                    print(f"budget: still running in {step}: {', '.join(running)}")


if __name__ == "__main__":
    main()
