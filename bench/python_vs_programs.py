"""Time of fit and predict from Python against the programs on the same data.

Usage: PYTHONPATH=build/python /usr/bin/python3 bench/python_vs_programs.py BIN_DIR TRAIN TEST [K] [REPEATS]

Every run is timed wall-clock, the best of REPEATS. The Python side reads the
files once with scikit-learn's reader (not timed) and times the conversion
into engine vectors on its own, so that its share of fit and predict shows.
"""

import subprocess
import sys
import tempfile
import time
from pathlib import Path

from sklearn.datasets import load_svmlight_file

import lkm
from lkm._base import to_samples


def best_of(repeats, run):
    times = []
    for _ in range(repeats):
        start = time.perf_counter()
        run()
        times.append(time.perf_counter() - start)
    return min(times)


def main():
    bin_dir, train, test = Path(sys.argv[1]), sys.argv[2], sys.argv[3]
    K = int(sys.argv[4]) if len(sys.argv) > 4 else 1000
    repeats = int(sys.argv[5]) if len(sys.argv) > 5 else 3
    X, y = load_svmlight_file(train)
    Xt, yt = load_svmlight_file(test, n_features=X.shape[1])
    Xd, Xtd = X.toarray(), Xt.toarray()

    with tempfile.TemporaryDirectory() as tmp:
        model, out = Path(tmp) / "m", Path(tmp) / "o"
        def program(*args):
            subprocess.run([bin_dir / args[0], *args[1:]], check=True, stdout=subprocess.DEVNULL)

        program_fit = best_of(repeats, lambda: program("Tovu-SVM-train", "-K", str(K), "-S", "1", train, model))
        program_predict = best_of(repeats, lambda: program("Tovu-SVM-predict", "-S", "1", test, model, out))

        clf = lkm.LocalSVMClassifier(K=K)
        rows = []
        for name, train_X, test_X in (("csr", X, Xt), ("dense", Xd, Xtd)):
            convert = best_of(repeats, lambda: to_samples(train_X, y))
            convert_test = best_of(repeats, lambda: to_samples(test_X))
            fit = best_of(repeats, lambda: clf.fit(train_X, y))
            clf.save(Path(tmp) / "p")
            same = (Path(tmp) / "p").read_bytes() == model.read_bytes()

            def predict_fresh():
                # A fresh load per call, as the program loads its model file.
                clf._predictors.clear()
                clf.predict(test_X)

            predict = best_of(repeats, predict_fresh)
            predict_loaded = best_of(repeats, lambda: clf.predict(test_X))
            accuracy = clf.score(test_X, yt)
            rows.append((name, convert, fit, same, convert_test, predict, predict_loaded, accuracy))

    print(f"data {train} ({X.shape[0]} x {X.shape[1]}), test {test} ({Xt.shape[0]}), K={K}, best of {repeats}")
    print(f"programs: Tovu-SVM-train {program_fit:.3f} s, Tovu-SVM-predict {program_predict:.3f} s (process, file reading included)")
    for name, convert, fit, same, convert_test, predict, predict_loaded, accuracy in rows:
        print(f"python {name}: fit {fit:.3f} s (conversion {convert:.4f} s = {100 * convert / fit:.1f}%), "
              f"model file equal to the program's: {same}; predict {predict:.3f} s with the model load, "
              f"{predict_loaded:.3f} s loaded (conversion {convert_test:.4f} s); accuracy {accuracy:.4f}")


if __name__ == "__main__":
    main()
