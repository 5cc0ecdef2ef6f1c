"""Input conversion, label mapping, errors, pickling and model files."""

import pickle
import subprocess

import numpy as np
import pytest
import scipy.sparse as sp

import lkm

ESTIMATORS = [
    pytest.param(lambda: lkm.LocalSVMClassifier(K=60), id="LocalSVM"),
    pytest.param(lambda: lkm.KelmoClassifier(K=5), id="Kelmo"),
    pytest.param(lambda: lkm.KelmoSVMClassifier(K=15), id="KelmoSVM"),
]


def test_dense_and_sparse_input_give_the_same_model(sparse_data):
    X, y, Xt, _ = sparse_data
    dense = lkm.LocalSVMClassifier(K=60).fit(X, y)
    csr = sp.csr_matrix(X)
    assert lkm.LocalSVMClassifier(K=60).fit(csr, y).model_ == dense.model_

    # Unsorted indices, duplicates that add up and stored zeros: the same matrix.
    indptr, indices, data = [0], [], []
    for row in X:
        cols = np.flatnonzero(row)[::-1]
        zero = np.setdiff1d(np.arange(X.shape[1]), cols)[0]
        indices += list(cols) + list(cols) + [zero]
        data += list(row[cols] / 2) + list(row[cols] / 2) + [0.0]
        indptr.append(len(indices))
    messy = sp.csr_matrix((data, indices, indptr), shape=X.shape)
    assert not messy.has_canonical_format
    assert lkm.LocalSVMClassifier(K=60).fit(messy, y).model_ == dense.model_
    for other in (sp.csc_matrix(X), sp.coo_matrix(X), X.tolist()):
        assert lkm.LocalSVMClassifier(K=60).fit(other, y).model_ == dense.model_
    X32 = X.astype(np.float32)
    assert (
        lkm.LocalSVMClassifier(K=60).fit(X32, y).model_
        == lkm.LocalSVMClassifier(K=60).fit(sp.csr_matrix(X32.astype(np.float64)), y).model_
    )
    np.testing.assert_array_equal(dense.predict(sp.csr_matrix(Xt)), dense.predict(Xt))


@pytest.mark.parametrize("make", ESTIMATORS)
def test_predictions_do_not_depend_on_the_batches(make, ring_data):
    X, y, Xt, _ = ring_data
    clf = make().fit(X, y)
    whole = clf.predict(Xt)
    # Separate calls free the previous vectors; new ones may take their addresses.
    parts = np.concatenate([clf.predict(Xt[i : i + 7]) for i in range(0, len(Xt), 7)])
    np.testing.assert_array_equal(parts, whole)
    np.testing.assert_array_equal(clf.predict(Xt[::-1])[::-1], whole)


@pytest.mark.parametrize("make", ESTIMATORS)
@pytest.mark.parametrize(
    "labels",
    [
        pytest.param(["no", "yes"], id="strings"),
        pytest.param([0, 1], id="0-1"),
        pytest.param([False, True], id="bools"),
        pytest.param([-2.0, 7.0], id="floats"),
        pytest.param(["a", "b", "c"], id="three-strings"),
        pytest.param([3, 10, 20], id="three-ints"),
    ],
)
def test_any_labels_map_to_the_engine_and_back(make, labels, ring_data):
    X, y, Xt, yt = ring_data
    classes = np.array(labels)
    # Classes by the angle around the origin, so that each is learnable.
    part = np.minimum((np.arctan2(X[:, 1], X[:, 0]) + np.pi) / (2 * np.pi) * len(classes), len(classes) - 1)
    y_named = classes[part.astype(int)]
    clf = make().fit(X, y_named)
    np.testing.assert_array_equal(clf.classes_, np.unique(classes))
    pred = clf.predict(X)
    assert pred.dtype == y_named.dtype
    assert np.mean(pred == y_named) > 0.8
    if hasattr(clf, "decision_function"):
        dec = clf.decision_function(X)
        np.testing.assert_array_equal(clf.classes_[(dec > 0).astype(int)], pred)


def test_integral_labels_keep_their_values_in_the_model(ring_data):
    X, y, _, _ = ring_data
    def point_labels(labels):
        text = lkm.LocalSVMClassifier(K=60).fit(X, labels).model_.decode()
        points = text.splitlines()[11 : 11 + len(X)]  # after the 11 header lines of an rbf model
        return {line.split()[0] for line in points}

    assert point_labels(np.where(y == 1, 1, 0)) == {"0", "1"}
    assert point_labels(np.where(y == 1, 7, 3)) == {"3", "7"}
    assert point_labels(np.where(y == 1, "pos", "neg")) == {"-1", "1"}


@pytest.mark.parametrize("make", ESTIMATORS)
def test_pickle_keeps_the_predictions(make, ring_data):
    X, y, Xt, _ = ring_data
    clf = make().fit(X, y)
    again = pickle.loads(pickle.dumps(clf))
    np.testing.assert_array_equal(again.predict(Xt), clf.predict(Xt))


def test_probabilities_and_decisions_of_the_local_svm(ring_data):
    X, y, Xt, yt = ring_data
    clf = lkm.LocalSVMClassifier(K=80, probability=True).fit(X, y)
    proba = clf.predict_proba(Xt)
    assert proba.shape == (len(Xt), 2)
    np.testing.assert_allclose(proba.sum(axis=1), 1)
    assert np.mean(clf.predict(Xt) == yt) > 0.8
    assert not hasattr(lkm.LocalSVMClassifier(K=80).fit(X, y), "predict_proba")
    assert not hasattr(clf.set_params(strategy="centers_vote"), "decision_function")


BAD_FIT = [
    pytest.param(dict(X=np.array([[np.nan, 1.0], [0.0, 1.0]]), y=[0, 1]), "NaN", id="nan"),
    pytest.param(dict(X=np.array([[np.inf, 1.0], [0.0, 1.0]]), y=[0, 1]), "infinity", id="inf"),
    pytest.param(dict(X=np.array([[1e200, 1.0], [0.0, 1.0]]), y=[0, 1]), "squared norm", id="overflow"),
    pytest.param(dict(X=np.ones((4, 2)), y=[1, 1, 1, 1]), "one class", id="one-class"),
    pytest.param(dict(X=np.ones((4, 2)), y=[0, 1, 0]), "inconsistent", id="wrong-y-length"),
    pytest.param(dict(X=np.ones(4), y=[0, 1, 0, 1]), "2D array", id="1d-X"),
    pytest.param(dict(X=np.ones((4, 2)), y=[0.5, 1.5, 0.25, 1.0]), "Unknown label type", id="continuous-y"),
]


@pytest.mark.parametrize("make", ESTIMATORS)
@pytest.mark.parametrize("data, message", BAD_FIT)
def test_bad_training_input_raises(make, data, message):
    with pytest.raises(ValueError, match=message):
        make().fit(np.asarray(data["X"]), np.asarray(data["y"]))


@pytest.mark.parametrize("make", ESTIMATORS)
def test_bad_prediction_input_raises(make, ring_data):
    X, y, _, _ = ring_data
    clf = make().fit(X, y)
    with pytest.raises(ValueError, match="features"):
        clf.predict(np.ones((3, 5)))
    with pytest.raises(ValueError, match="NaN"):
        clf.predict(np.array([[np.nan, 0.0]]))


BAD_KERNELS = [
    pytest.param(dict(kernel="sigmoid"), id="sigmoid"),
    pytest.param(dict(kernel=4), id="kernel4"),
    pytest.param(dict(kernel=True), id="bool"),
]


@pytest.mark.parametrize("make", ESTIMATORS)
@pytest.mark.parametrize("params", BAD_KERNELS)
def test_kernels_the_tree_cannot_use_are_refused(make, params, ring_data):
    X, y, _, _ = ring_data
    with pytest.raises(ValueError, match="kernel must be one of"):
        make().set_params(**params).fit(X, y)


# Each estimator with the program whose parser reads its settings and the
# file arguments that program's command line needs.
PROGRAM_OF = [
    pytest.param(lambda: lkm.LocalSVMClassifier(K=60), "Tovu-SVM-train", 2, id="LocalSVM"),
    pytest.param(lambda: lkm.KelmoClassifier(K=5), "Kelmo", 3, id="Kelmo"),
    pytest.param(lambda: lkm.KelmoSVMClassifier(K=15), "KelmoSVM", 3, id="KelmoSVM"),
    pytest.param(lambda: lkm.OstrelSampler(K=15), "Ostrel", 2, id="Ostrel"),
]
REFUSED_VALUES = [
    pytest.param(dict(K=0), ["-K", "0"], id="K0"),
    pytest.param(dict(relaxation=-1), ["-R", "-1"], id="relaxation-negative"),
    pytest.param(dict(relaxation=2000000), ["-R", "2000000"], id="relaxation-too-large"),
]


@pytest.mark.parametrize("make, program, files", PROGRAM_OF)
@pytest.mark.parametrize("params, options", REFUSED_VALUES)
def test_values_the_program_refuses_raise_its_message(make, program, files, params, options, programs, ring_data):
    X, y, _, _ = ring_data
    run = subprocess.run(
        [str(programs.bin_dir / program), *options, *[f"file{i}" for i in range(files)]],
        capture_output=True, text=True,
    )
    assert run.returncode == 1 and run.stderr
    with pytest.raises(ValueError) as raised:
        estimator = make().set_params(**params)
        estimator.fit_resample(X, y) if hasattr(estimator, "fit_resample") else estimator.fit(X, y)
    # The parameter and its value first, the program's own text as the detail.
    ((name, value),) = params.items()
    assert str(raised.value) == f"{name}={value!r} is refused: {run.stderr.strip()}"


@pytest.mark.parametrize(
    "params, message",
    [
        pytest.param(dict(tol=0), "tol must be positive; got 0", id="tol0"),
        pytest.param(dict(C=-1), "C must be positive", id="C"),
        pytest.param(dict(gamma=float("nan")), "gamma must be a finite number", id="gamma-nan"),
        pytest.param(dict(K=2.5), "K must be an integer", id="K-fraction"),
        pytest.param(
            dict(selection="local"),
            r"^selection_models=None is refused: local model selection \(-L\) needs -M",
            id="selection-without-models",
        ),
        pytest.param(
            dict(selection="local", selection_models=2, K_grid=[10, 0]),
            r"^K_grid=\[10, 0\] is refused: every K value of -N must be >= 1$",
            id="K-grid-0",
        ),
        pytest.param(dict(selection="global"), "selection must be one of", id="selection-name"),
        pytest.param(dict(selection_measure=4), "selection_measure must be one of", id="measure"),
        pytest.param(dict(balance_threshold=2), "^balance_threshold=2 is refused: balance threshold -T must be at most 1$", id="balance"),
        pytest.param(
            dict(class_weight={1: 1e307}),
            r"^class_weight=\{1: 1e\+307\} is refused: class weight -w1 times the cost \(-c, -C\) must be a finite",
            id="weight-overflow",
        ),
        pytest.param(dict(C_grid=[]), "C_grid must be a non-empty sequence", id="empty-grid"),
        pytest.param(dict(class_weight={7: 2.0}), "class 7", id="unknown-class-weight"),
        pytest.param(dict(strategy="nearest"), "strategy", id="strategy"),
    ],
)
def test_bad_local_svm_parameters_raise(params, message, ring_data):
    X, y, _, _ = ring_data
    with pytest.raises(ValueError, match=message):
        lkm.LocalSVMClassifier(K=60).set_params(**params).fit(X, y).predict(X)


def test_engine_failures_raise_and_the_process_goes_on(ring_data):
    X, y, _, _ = ring_data
    # Finite values whose distance overflows: the tree cannot order them.
    far = np.array([[1e154, 0.0], [-1e154, 0.0], [0.0, 1.0], [0.0, 2.0]])
    labels = np.array([1, -1, 1, -1])
    for make in (lambda: lkm.LocalSVMClassifier(K=2), lambda: lkm.OstrelSampler(method="knn_majority", K=2)):
        with pytest.raises(lkm.EngineError, match="cover tree: a distance is not a finite number"):
            make().fit(far, labels)
    assert lkm.LocalSVMClassifier(K=60).fit(X, y).score(X, y) > 0.9


def test_malformed_model_file_raises_the_message_of_the_predictor(tmp_path, ring_data, programs):
    X, y, Xt, yt = ring_data
    good = tmp_path / "good.model"
    lkm.LocalSVMClassifier(K=60).fit(X, y).save(good)
    text = good.read_text()
    test_file = tmp_path / "test.txt"
    lkm.write_dataset(test_file, Xt, yt)

    lines = text.splitlines(keepends=True)
    damaged = {
        "version": text.replace("COVER TREE version 0.5", "COVER TREE version 0.6", 1),
        "cut": text[: len(text) // 2],
        "kernel": text.replace("kernel_type 2\n", "kernel_type 9\n", 1),
        "points": text.replace("n_points 350\n", "n_points 2147483647\n", 1),
        "point-line": "".join(lines[:11] + ["1 0 0 3 1:x\n"] + lines[12:]),
        "no-models": text[: text.index("MODELS")],
    }
    for name, content in damaged.items():
        path = tmp_path / f"{name}.model"
        path.write_text(content)
        run = subprocess.run(
            [str(programs.bin_dir / "Tovu-SVM-predict"), str(test_file), str(path), str(tmp_path / "out")],
            capture_output=True, text=True,
        )
        assert run.returncode == 1, name
        with pytest.raises(ValueError) as raised:
            lkm.load_model(path)
        # The program's whole message, on whichever stream it went to.
        assert str(raised.value) == (run.stdout + run.stderr).strip(), name
    with pytest.raises(ValueError, match="can't open model file"):
        lkm.load_model(tmp_path / "missing.model")
    # The process is still here and a good file loads.
    assert lkm.load_model(good).n_local_models_ > 0

    # A pickled model whose text was damaged on the way.
    fitted = lkm.LocalSVMClassifier(K=60).fit(X, y)
    fitted.model_ = fitted.model_[: len(fitted.model_) // 2]
    with pytest.raises(ValueError, match="pickled model file does not read: model file: "):
        pickle.loads(pickle.dumps(fitted))


def test_verbose_prints_the_engine_progress(ring_data, capfd):
    X, y, _, _ = ring_data
    lkm.LocalSVMClassifier(K=60).fit(X, y)
    assert capfd.readouterr().out == ""
    # The per-problem selection prints its tables even in the programs' silent mode.
    selecting = dict(K=60, selection="per_problem", selection_models=1, C_grid=[1, 10])
    lkm.LocalSVMClassifier(**selecting).fit(X, y)
    lkm.OstrelSampler(method="knn_svm", K=10).fit(X, y)
    assert capfd.readouterr().out == ""
    lkm.LocalSVMClassifier(verbose=True, **selecting).fit(X, y)
    assert "*** L7 MODEL SELECTION ON C and G" in capfd.readouterr().out
    lkm.LocalSVMClassifier(K=60, verbose=True).fit(X, y)
    assert "train the 1 local SVM model" in capfd.readouterr().out


def test_readme_example_runs_as_shown(tmp_path, programs):
    import os
    import re
    import subprocess
    import sys
    from pathlib import Path

    source = Path(os.environ["LKM_SOURCE_DIR"])
    readme = (source / "README.md").read_text()
    block = re.search(r"## Python package.*?```python\n(.*?)```", readme, re.S).group(1)
    assert len(block.strip().splitlines()) == 5
    # The example writes into build/; run it in a copy of the layout it expects.
    (tmp_path / "build").mkdir()
    (tmp_path / "examples").symlink_to(source / "examples")
    result = subprocess.run([sys.executable, "-c", block], cwd=tmp_path, capture_output=True, text=True)
    assert result.returncode == 0, result.stderr
    assert float(result.stdout) > 0.9
    # As the README says: the file the trainer writes with the same options.
    programs.run("Tovu-SVM-train", "-K", "100", "-S", "1", source / "examples" / "train.txt", tmp_path / "program.model")
    assert (tmp_path / "build" / "example.model").read_bytes() == (tmp_path / "program.model").read_bytes()


SAMPLERS = [
    pytest.param(dict(method=0, K=15), id="knn-svm"),
    pytest.param(dict(method=1, K=60, C=1), id="local-machine"),
    pytest.param(dict(method=2, K=7), id="majority"),
    pytest.param(dict(method=3, K=5), id="shrinking"),
]


@pytest.mark.parametrize("params", SAMPLERS)
def test_sampler_on_dense_sparse_and_named_labels(params, sparse_data):
    X, y, _, _ = sparse_data
    X_kept, y_kept = lkm.OstrelSampler(**params).fit_resample(X, y)
    assert 0 < len(y_kept) < len(y)
    csr = sp.csr_matrix(X)
    X_csr, y_csr = lkm.OstrelSampler(**params).fit_resample(csr, y)
    assert sp.issparse(X_csr)
    np.testing.assert_array_equal(X_csr.toarray(), X_kept)
    np.testing.assert_array_equal(y_csr, y_kept)
    # Labels of any kind stand for the same engine labels: -1/+1 become "neg"/"pos".
    named = np.where(y == 1, "pos", "neg")
    sampler = lkm.OstrelSampler(**params)
    _, named_kept = sampler.fit_resample(X.tolist(), named)
    np.testing.assert_array_equal(named_kept, np.where(y_kept == 1, "pos", "neg"))
    again = pickle.loads(pickle.dumps(sampler))
    np.testing.assert_array_equal(again.sample_indices_, sampler.sample_indices_)


@pytest.mark.parametrize("data, message", BAD_FIT)
def test_bad_sampler_input_raises(data, message):
    with pytest.raises(ValueError, match=message):
        lkm.OstrelSampler(method="knn_majority", K=2).fit_resample(np.asarray(data["X"]), np.asarray(data["y"]))


@pytest.mark.parametrize(
    "params, message",
    [
        pytest.param(dict(method=4), "method must be one of", id="method"),
        pytest.param(dict(K=0), "^K=0 is refused: neighborhood size -K must be >= 1$", id="K0"),
        pytest.param(dict(relaxation=-2), "^relaxation=-2 is refused: relaxation parameter -R must be >= 0$", id="relaxation"),
        pytest.param(dict(selection="local"), "^selection_models=None is refused: .* needs -M", id="selection-without-models"),
        pytest.param(dict(tol=-1), "tol must be positive; got -1", id="tol"),
        pytest.param(dict(selection="per_problem"), "selection must be one of", id="no-per-problem"),
    ],
)
def test_bad_sampler_parameters_raise(params, message, ring_data):
    X, y, _, _ = ring_data
    with pytest.raises(ValueError, match=message):
        lkm.OstrelSampler(**params).fit_resample(X, y)


def test_sampler_keeps_sparse_formats_and_lists(sparse_data):
    # pandas containers: test_imblearn_checks.py
    X, y, _, _ = sparse_data
    sampler = lkm.OstrelSampler(method="knn_majority", K=7)
    X_kept, y_kept = sampler.fit_resample(X, y)
    for fmt in ("csr", "csc", "coo"):
        matrix_kept, _ = sampler.fit_resample(sp.csr_matrix(X).asformat(fmt), y)
        assert matrix_kept.format == fmt
        np.testing.assert_array_equal(matrix_kept.toarray(), X_kept)
    list_kept, labels_kept = sampler.fit_resample(X.tolist(), y.tolist())
    assert isinstance(list_kept, list) and isinstance(labels_kept, list)
    np.testing.assert_array_equal(np.array(list_kept), X_kept)
    np.testing.assert_array_equal(labels_kept, y_kept)


def test_column_names_reach_a_transformer_after_the_sampler(sparse_data):
    pd = pytest.importorskip("pandas")
    pipeline = pytest.importorskip("imblearn.pipeline")
    from sklearn.compose import ColumnTransformer
    from sklearn.linear_model import LogisticRegression
    from sklearn.preprocessing import StandardScaler

    X, y, _, _ = sparse_data
    frame = pd.DataFrame(X[:, :6], columns=list("abcdef"))
    model = pipeline.make_pipeline(
        lkm.OstrelSampler(method="knn_majority", K=7),
        ColumnTransformer([("scaled", StandardScaler(), ["a", "b", "c"])]),
        LogisticRegression(),
    )
    assert model.fit(frame, y).score(frame, y) > 0.5


def test_an_edit_that_empties_a_class_warns(ring_data):
    X, _, _, _ = ring_data
    X = X[:40]
    y = np.where(np.arange(40) % 8 == 0, "rare", "common")  # 5 spread out among 35
    with pytest.warns(UserWarning, match=r"^the edit removed every sample of class rare \(5 samples\)$"):
        _, y_kept = lkm.OstrelSampler(method="knn_majority", K=1000).fit_resample(X, y)
    assert set(y_kept) == {"common"}
    import warnings

    with warnings.catch_warnings():
        warnings.simplefilter("error")
        lkm.OstrelSampler(method="knn_majority", K=1).fit_resample(X, np.where(X[:, 0] > 0, 1, -1))


@pytest.mark.parametrize(
    "X, y, message",
    [
        pytest.param([[1.0, np.nan]], [1], r"^X holds nan at row 0, column 1: ", id="nan"),
        pytest.param([[0.0, 1.0], [np.inf, 0.0]], [1, -1], r"^X holds inf at row 1, column 0: ", id="inf"),
        pytest.param(sp.csr_matrix([[0.0, 2.0], [0.0, -np.inf]]), [1, -1], r"^X holds -inf at row 1, column 1: ", id="sparse"),
        pytest.param([[1.0]], [np.nan], r"^y holds nan at row 0: ", id="label"),
    ],
)
def test_write_dataset_refuses_values_the_programs_refuse(tmp_path, X, y, message):
    path = tmp_path / "data.txt"
    with pytest.raises(ValueError, match=message):
        lkm.write_dataset(path, X, y)
    assert not path.exists()
