#!/usr/bin/env python3
"""Gathers the paired benchmarks of one `make bench` run into one table.

Every paired benchmark labels itself "ratio|figure|anchor|unit|goal|note" and
reports the counters agent and anchor (medians of interleaved rounds, in
unit) and ratio (the median of the per-round ratios agent / anchor). This
reads the JSON files the benchmarks wrote (--benchmark_out) in the folder
given and prints one row per such benchmark.
"""
import json
import pathlib
import sys


def rows(folder):
    for path in sorted(pathlib.Path(folder).glob("*.json")):
        try:
            report = json.loads(path.read_text())
        except (OSError, ValueError) as error:
            print(f"ratio_table: skipping {path.name}: {error}", file=sys.stderr)
            continue
        for run in report.get("benchmarks", []):
            label = run.get("label", "")
            if not label.startswith("ratio|") or run.get("run_type") == "aggregate":
                continue
            _, figure, anchor, unit, goal, note = (label.split("|") + [""] * 6)[:6]
            yield [figure, f"{run.get('agent', 0):.4g} {unit}", anchor,
                   f"{run.get('anchor', 0):.4g} {unit}", f"{run.get('ratio', 0):.2f}x", goal, note]


def main():
    folder = sys.argv[1] if len(sys.argv) > 1 else "."
    table = [["figure", "agent (median)", "anchor", "anchor (median)", "ratio (median)", "goal", "note"]]
    table += list(rows(folder))
    if len(table) == 1:
        print("ratio_table: no paired benchmarks found in", folder)
        return
    widths = [max(len(row[i]) for row in table) for i in range(len(table[0]))]
    line = lambda row: "| " + " | ".join(cell.ljust(width) for cell, width in zip(row, widths)) + " |"
    print()
    print(line(table[0]))
    print("|" + "|".join("-" * (width + 2) for width in widths) + "|")
    for row in table[1:]:
        print(line(row))


if __name__ == "__main__":
    main()
