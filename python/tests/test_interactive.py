"""What a user at a prompt or in a notebook meets: progress through
sys.stdout or a callable, and Ctrl-C during a long call."""

import contextlib
import io
import os
import signal
import subprocess
import sys
import textwrap
import time

import pytest

import lkm


def test_verbose_text_goes_through_sys_stdout(ring_data, capfd):
    X, y, Xt, _ = ring_data
    text = io.StringIO()
    with contextlib.redirect_stdout(text):
        clf = lkm.LocalSVMClassifier(K=60, verbose=True).fit(X, y)
        lkm.OstrelSampler(method="knn_svm", K=10, verbose=True).fit(X, y)
    assert "--- ADD POINTS" in text.getvalue()
    assert f"train the {clf.n_local_models_} local SVM model" in text.getvalue()
    assert "train 0" in text.getvalue()
    # Nothing reached the process's own standard output around Python's.
    assert capfd.readouterr().out == ""


def test_a_callable_verbose_receives_every_phase(ring_data, capfd):
    X, y, Xt, _ = ring_data
    calls = []
    clf = lkm.LocalSVMClassifier(K=60, verbose=lambda *c: calls.append(c)).fit(X, y)
    phases = [c[0] for c in calls]
    assert phases[0] == "tree" and "local problems" in phases
    svms = [c for c in calls if c[0] == "local SVMs"]
    assert [c[1] for c in svms] == list(range(1, clf.n_local_models_ + 1))
    assert all(c[2] == clf.n_local_models_ for c in svms)
    levels = [c for c in calls if c[0] == "local problems"]
    assert levels[-1][1] == levels[-1][2]
    for strategy in ("point", "center", "centers_vote"):
        calls.clear()
        clf.set_params(strategy=strategy).predict(Xt)
        assert calls[-1] == ("prediction", len(Xt), len(Xt)), strategy
    calls.clear()
    lkm.KelmoSVMClassifier(K=10, verbose=lambda *c: calls.append(c)).fit(X, y).predict(Xt[:5])
    assert [c for c in calls if c[0] == "prediction"][-1] == ("prediction", 5, 5)
    assert capfd.readouterr().out == ""


# A fit of many seconds (about 17 s on two threads), so that the signal
# lands inside the engine; the child reports how the fit ended.
CHILD = textwrap.dedent(
    """
    import sys, time
    import numpy as np
    import lkm
    rng = np.random.default_rng(1)
    X = rng.uniform(-1, 1, size=(40000, 6))
    y = np.where((X ** 2).sum(axis=1) < 2, 1, -1)
    y[rng.random(len(y)) < 0.1] *= -1
    clf = lkm.LocalSVMClassifier(K=100).fit(X[:1000], y[:1000])
    print("fitting", flush=True)
    try:
        clf.set_params(K=2000, C=1000).fit(X, y)
    except KeyboardInterrupt:
        caught = time.monotonic()
        unfitted = not hasattr(clf, "model_") and not hasattr(clf, "classes_")
        # The engine is whole again for the next call.
        again = clf.set_params(K=100).fit(X[:1000], y[:1000]).score(X[:1000], y[:1000]) > 0.7
        print("interrupted", unfitted, again, flush=True)
        print(caught, flush=True)
        sys.exit(0)
    print("not interrupted", flush=True)
    """
)


# Early: in the tree or the local problems; later: among the local SVMs.
@pytest.mark.parametrize("threads, delay", [("1", 0.3), ("2", 1.5)])
def test_ctrl_c_stops_a_fit_within_a_second_and_leaves_it_unfitted(threads, delay):
    env = dict(os.environ, LKM_THREADS=threads)
    child = subprocess.Popen(
        [sys.executable, "-c", CHILD], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env
    )
    try:
        assert child.stdout.readline() == "fitting\n"
        time.sleep(delay)
        sent = time.monotonic()
        child.send_signal(signal.SIGINT)
        out, err = child.communicate(timeout=60)
    finally:
        child.kill()
    # A refit that was stopped leaves no trace of the earlier fit either.
    report, caught = out.splitlines()
    assert report == "interrupted True True", err
    # The monotonic clock is the machine's, the same in both processes. About
    # a second on a loaded machine: the engine checks far more often.
    assert float(caught) - sent < 1.5
