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


# Calls of many seconds (a fit of about 17 s on two threads, an editing and
# a prediction of about 7 s), so that the signal lands inside the engine; the
# child reports how the call ended.
CHILD = textwrap.dedent(
    """
    import sys, time
    import numpy as np
    import lkm
    rng = np.random.default_rng(1)
    X = rng.uniform(-1, 1, size=(40000, 6))
    y = np.where((X ** 2).sum(axis=1) < 2, 1, -1)
    y[rng.random(len(y)) < 0.1] *= -1
    mode = sys.argv[1]
    if mode == "fit":
        est = lkm.LocalSVMClassifier(K=100).fit(X[:1000], y[:1000])
        call = lambda: est.set_params(K=2000, C=1000).fit(X, y)
        small = lambda: est.set_params(K=100).fit(X[:1000], y[:1000]).score(X[:1000], y[:1000]) > 0.7
    elif mode == "fit_resample":
        est = lkm.OstrelSampler(method="knn_svm", K=200).fit(X[:500], y[:500])
        call = lambda: est.fit_resample(X[:8000], y[:8000])
        small = lambda: len(est.set_params(K=10).fit_resample(X[:500], y[:500])[0]) > 0
    else:
        est = lkm.KelmoSVMClassifier(K=300).fit(X, y)
        call = lambda: est.predict(X[:3000])
        small = lambda: len(est.predict(X[:5])) == 5
    print("calling", flush=True)
    try:
        call()
    except KeyboardInterrupt:
        caught = time.monotonic()
        fitted = sorted(name for name in vars(est) if name.endswith("_"))
        # The engine is whole again for the next call.
        print("interrupted", fitted, small(), flush=True)
        print(caught, flush=True)
        sys.exit(0)
    print("not interrupted", flush=True)
    """
)


# fit: early (the tree or the local problems) and later (the local SVMs).
@pytest.mark.parametrize(
    "mode, threads, delay", [("fit", "1", 0.3), ("fit", "2", 1.5), ("fit_resample", "2", 0.5), ("predict", "2", 0.5)]
)
def test_ctrl_c_stops_a_call_within_a_second_and_leaves_no_half_fit(mode, threads, delay):
    env = dict(os.environ, LKM_THREADS=threads)
    child = subprocess.Popen(
        [sys.executable, "-c", CHILD, mode], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env
    )
    try:
        assert child.stdout.readline() == "calling\n"
        time.sleep(delay)
        sent = time.monotonic()
        child.send_signal(signal.SIGINT)
        out, err = child.communicate(timeout=60)
    finally:
        child.kill()
    report, caught = out.splitlines()
    # A fit that was stopped leaves no trace of the earlier fit either; a
    # prediction leaves the fitted estimator as it was.
    fitted = "['classes_', 'n_features_in_']" if mode == "predict" else "[]"
    assert report == f"interrupted {fitted} True", err
    # The monotonic clock is the machine's, the same in both processes. About
    # a second on a loaded machine: the engine checks far more often.
    assert float(caught) - sent < 1.5
