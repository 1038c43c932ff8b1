#!/usr/bin/env python3
"""Reads a CSV file with Python's own csv module, as a spreadsheet-minded reader would, and
compares every field with the expected rows (a JSON list of lists of texts).

Usage: csv_check.py FILE.csv EXPECTED.json. Exit status 0 when all fields match."""
import csv
import json
import sys


def main():
    csv_path, expected_path = sys.argv[1], sys.argv[2]
    with open(expected_path, encoding="utf-8") as f:
        expected = json.load(f)
    with open(csv_path, "rb") as f:
        raw = f.read()
    if not raw.startswith(b"\xef\xbb\xbf"):
        print("no byte order mark")
        return 1
    # utf-8-sig drops the byte order mark; newline="" lets the reader see CR LF and quoted
    # line breaks itself.
    with open(csv_path, encoding="utf-8-sig", newline="") as f:
        rows = list(csv.reader(f))
    if rows == expected:
        return 0
    if len(rows) != len(expected):
        print(f"{len(rows)} records, expected {len(expected)}")
    for number, (got, want) in enumerate(zip(rows, expected)):
        if got != want:
            print(f"record {number}: got {got!r}, expected {want!r}")
    return 1


if __name__ == "__main__":
    sys.exit(main())
