#!/usr/bin/python3
"""quiravel-analyse beside the window's own analysis of the same project: each from a cold start
of its program to the clusters, from the same stored state, in turns for several rounds.
Prints every time, both medians and their ratio (headless / window). Not run by CI.

The window is quiravel-host with --send-load on an X display (Xvfb is started when there is
none), timed until it logs that its clustering is done; quiravel-analyse runs without a display
and is timed until it says how many clusters it found (and, apart, until it exits). Without --stored both start without stored results (the whole
analysis); with --stored both start from complete stored results.

  bench/compare-analyse.py [--build DIR] [--data DIR] [--runs N] [--frames N] [--size N]
                           [--rounds N] [--stored] [--keep]

--data is where the generated project lives (made when missing, default
/tmp/quiravel-compare-analyse; 64 runs x 100 frames x 64^3 take 6.4 GB), --keep leaves it there.
"""
import argparse
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

STORED = ("cluster.items", "cluster.parents", "cluster.indices", "cluster.distances", "cluster.manifest")


def remove_stored(data):
    for name in STORED:
        try:
            os.remove(os.path.join(data, name))
        except FileNotFoundError:
            pass


def time_window(build, data, env):
    env = dict(env, QUIRAVEL_PORT=str(49990), QUIRAVEL_SOCKET=f"quiravel-compare-analyse-{os.getpid()}")
    start = time.monotonic()
    host = subprocess.Popen([os.path.join(build, "bin", "quiravel-host"), "--settings",
                             os.path.join(data, "project.xml"), "--load", data, "--send-load"],
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, env=env, text=True, errors="replace")
    elapsed = None
    for line in host.stdout:
        if "Clustering took" in line:
            elapsed = time.monotonic() - start
            break
    subprocess.run([os.path.join(build, "bin", "quiravel-send"), "quit"], env=env, capture_output=True)
    try:
        host.communicate(timeout=60)
    except subprocess.TimeoutExpired:
        host.kill()
        host.communicate()
    if elapsed is None:
        sys.exit("compare-analyse: the window never finished its clustering")
    return elapsed


def time_headless(build, data, env):
    """Until it says how many clusters it found, as the window is timed until its clustering is
    done; the time to its exit (its memory given back) is kept apart."""
    env = {k: v for k, v in env.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM")}
    start = time.monotonic()
    analyse = subprocess.Popen([os.path.join(build, "bin", "quiravel-analyse"), "--settings",
                                os.path.join(data, "project.xml"), "--load", data], env=env,
                               stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True, errors="replace")
    elapsed = None
    lines = []
    for line in analyse.stderr:
        lines.append(line)
        if " segments in " in line and elapsed is None:
            elapsed = time.monotonic() - start
    analyse.wait()
    EXIT_TIMES.append(time.monotonic() - start)
    if analyse.returncode != 0 or elapsed is None:
        sys.exit(f"compare-analyse: quiravel-analyse failed ({analyse.returncode}): {''.join(lines)}")
    return elapsed


EXIT_TIMES = []


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0],
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    here = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    parser.add_argument("--build", default=os.path.join(here, "build"))
    parser.add_argument("--data", default="/tmp/quiravel-compare-analyse")
    parser.add_argument("--runs", type=int, default=64)
    parser.add_argument("--frames", type=int, default=100)
    parser.add_argument("--size", type=int, default=64)
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--stored", action="store_true")
    parser.add_argument("--keep", action="store_true")
    args = parser.parse_args()

    data = os.path.abspath(args.data)
    if not os.path.exists(os.path.join(data, "project.xml")):
        subprocess.run([os.path.join(args.build, "bin", "quiravel-make-ensemble"), "--out", data, "--runs",
                        str(args.runs), "--frames", str(args.frames), "--size", str(args.size), str(args.size),
                        str(args.size)], check=True)

    env = dict(os.environ)
    xvfb = None
    if not env.get("DISPLAY"):
        display = f":{90 + os.getpid() % 400}"
        runtime = tempfile.mkdtemp(prefix="compare-analyse-")
        xvfb = subprocess.Popen(["Xvfb", display, "-screen", "0", "1280x1024x24", "-nolisten", "tcp"],
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        time.sleep(1)
        env.update(DISPLAY=display, XDG_RUNTIME_DIR=runtime)
    try:
        if args.stored:
            time_headless(args.build, data, env)
        times = {"window": [], "headless": []}
        for round_ in range(args.rounds):
            order = ("window", "headless") if round_ % 2 == 0 else ("headless", "window")
            for which in order:
                if not args.stored:
                    remove_stored(data)
                timer = time_window if which == "window" else time_headless
                elapsed = timer(args.build, data, env)
                times[which].append(elapsed)
                print(f"round {round_ + 1} {which:8s} {elapsed:8.3f} s", flush=True)
        window, headless = statistics.median(times["window"]), statistics.median(times["headless"])
        print(f"median window {window:.3f} s, quiravel-analyse {headless:.3f} s, ratio {headless / window:.3f}"
              f" (quiravel-analyse to its exit: median {statistics.median(EXIT_TIMES):.3f} s)")
    finally:
        if xvfb:
            xvfb.send_signal(signal.SIGTERM)
            xvfb.wait()
        if not args.keep and args.data == parser.get_default("data"):
            shutil.rmtree(data, ignore_errors=True)


if __name__ == "__main__":
    main()
