"""lkm.plot draws, headlessly, the points it was given: the samples, the
local problems' centres, the removed samples, the selection scores."""

import os
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest

matplotlib = pytest.importorskip("matplotlib")
matplotlib.use("Agg")

import lkm  # noqa: E402
from lkm import plot  # noqa: E402

EXAMPLES = Path(os.environ["LKM_SOURCE_DIR"]) / "examples"


def points(fig, label):
    """Offsets of the scatter collection called `label` in the figure."""
    found = [c for ax in fig.axes for c in ax.collections if c.get_label() == label]
    assert len(found) == 1, [c.get_label() for ax in fig.axes for c in ax.collections]
    return np.asarray(found[0].get_offsets())


def renders(fig, path):
    fig.savefig(path)
    data = Path(path).read_bytes()
    assert data.startswith(b"\x89PNG") and len(data) > 5000
    return True


def test_decision_regions_show_the_samples_and_one_centre_per_local_problem(ring_data, tmp_path):
    X, y, _, _ = ring_data
    clf = lkm.LocalSVMClassifier(K=60).fit(X, y)
    fig = plot.decision_regions(clf, X, y, resolution=60)
    np.testing.assert_array_equal(points(fig, "samples"), X)
    centres = points(fig, "centres")
    assert len(centres) == clf.n_local_models_
    # Every centre is a training sample (as the model file stores it: six digits).
    assert all(np.any(np.all(np.isclose(X, c, rtol=1e-5, atol=1e-6), axis=1)) for c in centres)
    assert renders(fig, tmp_path / "regions.png")
    # A kNN rule has no centres to show.
    fig = plot.decision_regions(lkm.KelmoClassifier(K=5).fit(X, y), X, y, resolution=40)
    assert not [c for c in fig.axes[0].collections if c.get_label() == "centres"]


def test_the_removed_samples_are_the_samplers(ring_data, tmp_path):
    X, y, _, _ = ring_data
    sampler = lkm.OstrelSampler(method="knn_majority", K=7).fit(X, y)
    assert 0 < sampler.removed_.sum() < len(y)
    fig = plot.removed_samples(X, y, sampler)
    np.testing.assert_array_equal(points(fig, "removed"), X[sampler.removed_])
    np.testing.assert_array_equal(points(fig, "kept"), X[~sampler.removed_])
    assert renders(fig, tmp_path / "removed.png")


def test_the_heatmap_holds_the_selection_scores_and_the_choice_is_their_best(ring_data, tmp_path):
    X, y, _, _ = ring_data
    clf = lkm.LocalSVMClassifier(
        K=60, selection="local", selection_models=3, C_grid=[1, 100], gamma_grid=[-0.5, 2], K_grid=[40, 80]
    ).fit(X, y)
    table = plot.selection_table(clf.selection_log_)
    assert (table["K"], table["gamma"], table["C"]) == ([40, 80], [-0.5, 2.0], [1.0, 100.0])
    scores = table["scores"]
    best = np.unravel_index(np.nanargmax(scores), scores.shape)
    assert (table["K"][best[0]], table["gamma"][best[1]], table["C"][best[2]]) == (
        clf.selected_["K"],
        clf.selected_["gamma"],
        clf.selected_["C"],
    )
    fig = plot.selection_heatmap(table)
    images = [ax.images[0].get_array() for ax in fig.axes if ax.images]
    for c, image in enumerate(images):
        np.testing.assert_array_equal(image, scores[:, :, c])
    assert renders(fig, tmp_path / "selection.png")
    with pytest.raises(ValueError, match="no model selection table"):
        plot.selection_table("no table here")


def test_the_gain_curve_counts_the_positives_highest_score_first(tmp_path):
    taken, found = plot.gain_curve([1, -1, 1, -1], [0.9, 0.8, 0.7, 0.1])
    np.testing.assert_allclose(taken, [0, 0.25, 0.5, 0.75, 1])
    np.testing.assert_allclose(found, [0, 0.5, 0.5, 1, 1])
    fig = plot.lift_chart([1, -1, 1, -1, -1], [0.9, 0.8, 0.7, 0.1, 0.2])
    # The top 20 % is the first sample, a positive: lift 1 / 0.4.
    np.testing.assert_allclose(points(fig, "lift 2.50 at 20%"), [[0.2, 0.5]])
    assert renders(fig, tmp_path / "lift.png")


def test_the_command_line_draws_from_the_programs_files(tmp_path, programs):
    train, test = EXAMPLES / "train.txt", EXAMPLES / "test.txt"
    model, log = tmp_path / "ring.model", tmp_path / "sel.log"
    programs.run("Tovu-SVM-train", "-S", "1", "-K", "100", "-b", "1", train, model)
    probabilities = tmp_path / "ring.prob"
    programs.run("Tovu-SVM-predict", "-b", "1", test, model, probabilities)
    log.write_text(
        programs.run(
            "Tovu-SVM-train", "-L", "1", "-M", "3", "-C", "1:10", "-G", "-0.5", "-N", "50:100", train, tmp_path / "s.model"
        ).stdout
    )
    edited = tmp_path / "ring.edited"
    programs.run("Ostrel", "-S", "1", "-T", "0", "-K", "20", train, edited)

    fig = plot.figure_from_files(["edited", str(train), str(edited)])
    flags = np.loadtxt(str(edited) + ".id").astype(bool)
    X = lkm_dense(train)
    np.testing.assert_array_equal(points(fig, "removed"), X[flags])
    fig = plot.figure_from_files([str(model), str(train)])
    assert len(points(fig, "centres")) == lkm.load_model(model).n_local_models_
    assert plot.figure_from_files(["selection", str(log)]).axes[0].images

    env = dict(os.environ, MPLBACKEND="Agg")
    for args in (
        [model, train],
        ["selection", log],
        ["lift", test, probabilities],
        ["edited", train, edited],
    ):
        out = tmp_path / "out.png"
        result = subprocess.run(
            [sys.executable, "-m", "lkm.plot", *map(str, args), str(out)], capture_output=True, text=True, env=env
        )
        assert result.returncode == 0, result.stderr
        assert out.read_bytes().startswith(b"\x89PNG")
        out.unlink()
    result = subprocess.run([sys.executable, "-m", "lkm.plot", "x"], capture_output=True, text=True, env=env)
    assert result.returncode == 2 and "python -m lkm.plot MODEL DATA out.png" in result.stderr


def lkm_dense(path):
    from sklearn.datasets import load_svmlight_file

    return load_svmlight_file(str(path))[0].toarray()
