"""What the selections choose and what they cost: -L 3 and -L 1 of
Tovu-SVM-train against the defaults, Kelmo and KelmoSVM's grid.

Usage: /usr/bin/python3 bench/grid_search_bench.py BIN_DIR [LETTER_DIR] [options]
  --threads N      the "all threads" runs (default: the CPUs this process may use)
  --letter-train N training points drawn from letter.train (default 4000; the
                   whole letter.test is the test set)
  --points N       training points of each generated set (default 4000, test 2000)
  --old-bin DIR    a build of the trainer whose -L 1 stopped its K walk at the
                   first K that scored lower, for the walk's figures
  --sets a,b,...   letter, two_class, multi_class (default all)

For every data set it prints test accuracy, the chosen cell and the time of
each setup, -L 1 and -L 3 at one thread and at --threads, and the bound the
grid search's selection time is held to: cells x folds x one training
/ (0.7 x threads), one training being the mean time of a plain training on a
fold's worth of points over the grid's K values (one thread). Selection time
is a run's time less that of the plain training with the chosen values.
Every run is timed once, wall clock, on a machine that may be shared.
"""

import argparse
import os
import re
import subprocess
import tempfile
import time
from pathlib import Path

import numpy as np

C_GRID = "1:10:100:1000"
G_GRID = "-0.05:-0.1:-0.3:-0.5:-0.9"
K_GRID = "25:50:100:200:400:1000"
FOLDS = 5
M = 10


def write_set(path, X, y):
    with open(path, "w") as f:
        for row, label in zip(X, y):
            f.write(f"{label:g} " + " ".join(f"{j + 1}:{v:.6g}" for j, v in enumerate(row) if v != 0) + "\n")


def two_class(n, seed):
    """Six features, two of them noise; +1 inside a wavy band in the first four."""
    rng = np.random.default_rng(seed)
    X = rng.uniform(-1, 1, size=(n, 6))
    band = np.sin(3 * X[:, 0]) * 0.5 + 0.4 * X[:, 1] * X[:, 2] - X[:, 3]
    y = np.where(np.abs(band) < 0.35, 1, -1)
    flip = rng.random(n) < 0.05
    y[flip] = -y[flip]
    return X, y


def multi_class(n, seed):
    """Five classes on curved boundaries in five features."""
    rng = np.random.default_rng(seed)
    X = rng.uniform(-1, 1, size=(n, 5))
    angle = np.arctan2(X[:, 1], X[:, 0]) + 0.8 * X[:, 2] ** 2 + 0.5 * np.sin(2 * X[:, 3])
    y = 1 + np.floor((angle + np.pi + 1.3) / (2 * np.pi + 2.6) * 5).astype(int) % 5
    flip = rng.random(n) < 0.05
    y[flip] = rng.integers(1, 6, size=flip.sum())
    return X, y


def letter_subset(letter_dir, n, seed, work):
    lines = Path(letter_dir, "letter.train").read_text().splitlines()
    rng = np.random.default_rng(seed)
    chosen = sorted(rng.choice(len(lines), size=min(n, len(lines)), replace=False))
    train = work / "letter_train.txt"
    train.write_text("".join(lines[i] + "\n" for i in chosen))
    return train, Path(letter_dir, "letter.test")


def run(bin_dir, program, args, threads):
    env = dict(os.environ, LKM_THREADS=str(threads))
    start = time.perf_counter()
    result = subprocess.run([str(Path(bin_dir) / program), *map(str, args)], capture_output=True, text=True,
                            env=env)
    elapsed = time.perf_counter() - start
    if result.returncode != 0:
        raise RuntimeError(f"{program} {args}: {result.stderr}")
    return result.stdout, elapsed


def accuracy(text):
    found = re.findall(r"Accuracy  = ([0-9.]+)", text)
    return 100 * float(found[-1]) if found else float("nan")


def best(text):
    values = dict(re.findall(r"\*\*\* BEST (\w) (-?[0-9.]+)", text))
    return values


def test_accuracy(bin_dir, model, test, work):
    out, _ = run(bin_dir, "Tovu-SVM-predict", ["-S", "1", test, model, work / "p.out"], 1)
    return accuracy(out)


def cell_text(values):
    return ", ".join(f"{k} {float(v):g}" for k, v in sorted(values.items()))


def measure(name, train, test, bin_dir, old_bin, threads, work):
    print(f"\n== {name}: {sum(1 for _ in open(train))} training, {sum(1 for _ in open(test))} test points")
    print(f"{'setup':34s} {'test acc':>8s}  {'threads':>7s} {'time s':>8s} {'select s':>8s}  chosen")
    model = work / "m.model"

    def plain(C, gamma, K, nthreads=1):
        _, t = run(bin_dir, "Tovu-SVM-train", ["-S", "1", "-c", C, "-g", gamma, "-K", K, train, model], nthreads)
        return t

    _, t = run(bin_dir, "Tovu-SVM-train", ["-S", "1", train, model], threads)
    print(f"{'defaults (K 1000, C 100, g -0.5)':34s} {test_accuracy(bin_dir, model, test, work):8.2f}  {threads:7d} {t:8.2f}")
    for K in (1, 3, 5):
        out, t = run(bin_dir, "Kelmo", ["-S", "1", "-K", K, train, test, work / "k.out"], threads)
        print(f"{'Kelmo -K ' + str(K):34s} {accuracy(out):8.2f}  {threads:7d} {t:8.2f}")
    out, t = run(bin_dir, "Kelmo", ["-S", "1", "-N", "1:3:5:9:15", "-v", FOLDS, train, test, work / "k.out"], threads)
    print(f"{'Kelmo -N 1:3:5:9:15 (5-fold)':34s} {accuracy(out):8.2f}  {threads:7d} {t:8.2f}           K {best(out)['K']}")
    out, t = run(bin_dir, "KelmoSVM", ["-S", "1", "-N", "25:50:100", "-C", "1:100", "-G", "-0.3:-0.5", "-v", FOLDS,
                                       train, test, work / "k.out"], threads)
    print(f"{'KelmoSVM -N 25:50:100 -C -G grid':34s} {accuracy(out):8.2f}  {threads:7d} {t:8.2f}           "
          f"{cell_text(best(out))}")

    selection = ["-C", C_GRID, "-G", G_GRID, "-N", K_GRID]
    walks = [("-L 1 -M 10, every K", bin_dir)]
    if old_bin:
        walks.append(("-L 1 -M 10, walk stops at a fall", old_bin))
    for label, where in walks:
        for nthreads in sorted({1, threads}):
            out, t = run(where, "Tovu-SVM-train", ["-L", 1, "-M", M, *selection, train, model], nthreads)
            chosen = best(out)
            acc = test_accuracy(bin_dir, model, test, work)
            final = plain(chosen["C"], chosen["G"], chosen["K"], nthreads)
            print(f"{label:34s} {acc:8.2f}  {nthreads:7d} {t:8.2f} {t - final:8.2f}  {cell_text(chosen)}")

    cells = len(C_GRID.split(":")) * len(G_GRID.split(":")) * len(K_GRID.split(":"))
    for nthreads in sorted({1, threads}):
        out, t = run(bin_dir, "Tovu-SVM-train", ["-S", "1", "-L", 3, "-v", FOLDS, *selection, train, model], nthreads)
        chosen = best(out)
        acc = test_accuracy(bin_dir, model, test, work)
        final = plain(chosen["C"], chosen["G"], chosen["K"], nthreads)
        print(f"{'-L 3 (' + str(cells) + ' cells, ' + str(FOLDS) + '-fold)':34s} {acc:8.2f}  {nthreads:7d} {t:8.2f} "
              f"{t - final:8.2f}  {cell_text(chosen)}")

    # One training of a fold's worth of points, averaged over the grid's K.
    lines = Path(train).read_text().splitlines()
    fold_part = work / "fold_part.txt"
    fold_part.write_text("".join(l + "\n" for l in lines[: len(lines) * (FOLDS - 1) // FOLDS]))
    times = []
    for K in K_GRID.split(":"):
        _, t = run(bin_dir, "Tovu-SVM-train", ["-S", "1", "-c", 100, "-g", -0.5, "-K", K, fold_part, model], 1)
        times.append(t)
    one = sum(times) / len(times)
    for nthreads in sorted({1, threads}):
        print(f"bound at {nthreads:2d} threads: {cells} cells x {FOLDS} folds x {one:.3f} s / (0.7 x {nthreads})"
              f" = {cells * FOLDS * one / (0.7 * nthreads):.1f} s")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("bin_dir")
    parser.add_argument("letter_dir", nargs="?", default=str(Path(__file__).resolve().parents[1] / "../shared/data"))
    parser.add_argument("--threads", type=int, default=len(os.sched_getaffinity(0)))
    parser.add_argument("--letter-train", type=int, default=4000)
    parser.add_argument("--points", type=int, default=4000)
    parser.add_argument("--old-bin")
    parser.add_argument("--sets", default="letter,two_class,multi_class")
    args = parser.parse_args()
    sets = args.sets.split(",")
    print(f"grid C {C_GRID}, gamma {G_GRID}, K {K_GRID}; -L 1 with M {M}, -L 3 with {FOLDS} folds")
    with tempfile.TemporaryDirectory() as tmp:
        work = Path(tmp)
        if "letter" in sets:
            train, test = letter_subset(args.letter_dir, args.letter_train, 26, work)
            measure(f"letter (two classes, {args.letter_train} drawn of 16000)", train, test, args.bin_dir,
                    args.old_bin, args.threads, work)
        for name, make in (("two_class", two_class), ("multi_class", multi_class)):
            if name not in sets:
                continue
            X, y = make(args.points + 2000, 11)
            train, test = work / f"{name}_train.txt", work / f"{name}_test.txt"
            write_set(train, X[: args.points], y[: args.points])
            write_set(test, X[args.points :], y[args.points :])
            measure(f"{name} (generated)", train, test, args.bin_dir, args.old_bin, args.threads, work)


if __name__ == "__main__":
    main()
