#!/usr/bin/python3
"""The exports as a Python user reads them: the README's lines run as they stand, and the .npy
matrix and the CSV tables agree with the stored results they were made from.

    test_exports_python.py BIN_DIR SOURCE_DIR
"""
import csv
import json
import os
import re
import struct
import subprocess
import sys
import tempfile

import numpy as np

DBL_MAX = sys.float_info.max


def run(program, *arguments):
    env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM")}
    result = subprocess.run([os.path.join(BIN_DIR, program), *arguments], env=env, capture_output=True, text=True)
    if result.returncode != 0:
        sys.exit(f"{program} {' '.join(arguments)} failed ({result.returncode}):\n{result.stderr}")
    return result


def stored_indices(folder):
    data = open(os.path.join(folder, "cluster.indices"), "rb").read()
    (count,) = struct.unpack_from(">I", data, 0)
    values = struct.unpack_from(f">{count}i", data, 4)
    # Run in the upper 16 bits, the frame a signed 12-bit field.
    return [(v >> 16, ((v & 0xFFF) ^ 0x800) - 0x800) for v in values]


def stored_distances(folder, n):
    data = open(os.path.join(folder, "cluster.distances"), "rb").read()
    (count,) = struct.unpack_from(">I", data, 0)
    assert count == n * n, (count, n)
    return np.frombuffer(data, dtype=">f8", offset=4).reshape(n, n)


def readme_lines():
    text = open(os.path.join(SOURCE_DIR, "README.md"), encoding="utf-8").read()
    block = re.search(r"<!-- python-exports -->\s*```python\n(.*?)```", text, re.S)
    assert block, "README has no Python lines for the exports"
    return block.group(1)


def check(project, out):
    # runs.csv lists the runs in the analysis' order, which the stored indices count in.
    folder_of = [row["run_folder"] for row in csv.DictReader(open(os.path.join(out, "runs.csv")))]
    assert sorted(folder_of) == sorted(name for name in os.listdir(project) if name.isdigit()), folder_of
    indices = stored_indices(project)
    n = len(indices)

    # The README's lines, run from the folder that holds "out".
    names = {}
    cwd = os.getcwd()
    os.chdir(os.path.dirname(out))
    try:
        os.rename(out, os.path.join(os.path.dirname(out), "out"))
        exec(readme_lines(), names)
    finally:
        os.rename(os.path.join(os.path.dirname(out), "out"), out)
        os.chdir(cwd)
    distances, order, segments, runs, summary = (names[k] for k in ("distances", "order", "segments", "runs", "summary"))

    # The .npy file: version 1.0, C order, float64, rows in the order of cluster.indices.
    raw = open(os.path.join(out, "distances.npy"), "rb").read()
    assert raw[:8] == b"\x93NUMPY\x01\x00", raw[:8]
    assert distances.dtype == np.float64 and distances.shape == (n, n), (distances.dtype, distances.shape)
    assert [(row["run_folder"], int(row["frame"])) for row in order] == \
        [(folder_of[s], f) for s, f in indices]
    stored = stored_distances(project, n)
    known = stored < DBL_MAX
    np.fill_diagonal(known, False)
    assert np.array_equal(distances[known], stored[known])
    assert np.all(np.isinf(distances[~known & ~np.eye(n, dtype=bool)]))
    assert np.all(np.diag(distances) == 0.0)

    # Segments: one per representative, each holding its representative frame.
    assert len(segments) == n
    assert {(s["run_folder"], int(s["representative_frame"])) for s in segments} == \
        {(folder_of[s], f) for s, f in indices}
    for s in segments:
        assert int(s["first_frame"]) <= int(s["representative_frame"]) <= int(s["last_frame"]), s

    # Runs: every run, one window per frame; the missing frame 3 is in no segment.
    windows = summary["counts"]["windows"]
    assert len(runs) == len(folder_of) == summary["counts"]["runs"]
    for row in runs.values():
        assert set(summary["parameters"]) <= set(row), row.keys()
        assert len([k for k in row if k.startswith("window_")]) == windows
        assert row["window_3"] == "", row
    assert summary["counts"]["segments"] == n
    clusters = list(csv.DictReader(open(os.path.join(out, "clusters.csv"))))
    assert len(clusters) == summary["counts"]["clusters"]
    assert json.load(open(os.path.join(out, "summary.json")))["version"]


def main():
    with tempfile.TemporaryDirectory() as tmp:
        project = os.path.join(tmp, "project")
        out = os.path.join(tmp, "exports")
        run("quiravel-make-ensemble", "--out", project, "--runs", "3", "--frames", "6", "--size", "8", "8", "8",
            "--missing-frame", "3")
        run("quiravel-analyse", "--settings", os.path.join(project, "project.xml"), "--export", out, "--quiet")
        check(project, out)
        # From the stored results, without computing: the same files.
        first = {name: open(os.path.join(out, name), "rb").read() for name in os.listdir(out) if name != "summary.json"}
        again = os.path.join(tmp, "again")
        run("quiravel-analyse", "--settings", os.path.join(project, "project.xml"), "--export", again, "--quiet")
        for name, data in first.items():
            assert open(os.path.join(again, name), "rb").read() == data, name
        assert json.load(open(os.path.join(again, "summary.json")))["stored_results_reused"] is True


BIN_DIR, SOURCE_DIR = sys.argv[1], sys.argv[2]
if __name__ == "__main__":
    main()
