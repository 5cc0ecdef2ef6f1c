"""The reference point of Kelmo's queries: scikit-learn's k-nearest-neighbour
classifier on a ball tree, one whole process, reading the same files.

Usage: /usr/bin/python3 bench/ball_tree_reference.py TRAIN TEST OUTPUT K N_JOBS

Writes one predicted label a line into OUTPUT (as Kelmo's %g writes them) and
prints the fit and predict times. kelmo_scan_bench runs it as a child and
times the whole process, reading and imports included.
"""

import sys
import time

from sklearn.datasets import load_svmlight_file
from sklearn.neighbors import KNeighborsClassifier


def main():
    train, test, output, k, jobs = sys.argv[1:6]
    x, y = load_svmlight_file(train)
    xt, _ = load_svmlight_file(test, n_features=x.shape[1])
    x, xt = x.toarray(), xt.toarray()
    start = time.perf_counter()
    model = KNeighborsClassifier(n_neighbors=int(k), algorithm="ball_tree", n_jobs=int(jobs)).fit(x, y)
    fitted = time.perf_counter()
    predicted = model.predict(xt)
    done = time.perf_counter()
    with open(output, "w") as out:
        out.writelines("%d\n" % v for v in predicted)
    print("fit %.2f s, predict %.2f s" % (fitted - start, done - fitted))


if __name__ == "__main__":
    main()
