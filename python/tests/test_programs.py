"""Python and the programs give the same model files and the same predictions."""

import numpy as np
import pytest

import lkm

# (estimator parameters, the same settings as Tovu-SVM-train options)
TRAIN_CASES = [
    pytest.param({}, [], id="defaults"),
    pytest.param(dict(K=100), ["-K", "100"], id="K100"),
    pytest.param(dict(K=60, P=0.25, C=10, gamma=-0.3), ["-K", "60", "-P", "0.25", "-c", "10", "-g", "-0.3"], id="P-C-quantile"),
    pytest.param(dict(K=80, kernel="linear", C=1), ["-K", "80", "-t", "0", "-c", "1"], id="linear"),
    pytest.param(dict(K=80, kernel="poly", degree=2, coef0=1), ["-K", "80", "-t", "1", "-d", "2", "-r", "1"], id="poly"),
    pytest.param(dict(K=80, relaxation=0, gamma=2.0), ["-K", "80", "-R", "0", "-g", "2"], id="fixed-gamma-R0"),
    pytest.param(dict(K=80, probability=True), ["-K", "80", "-b", "1"], id="probability"),
    pytest.param(dict(K=80, class_weight={1: -2}), ["-K", "80", "-w1", "-2"], id="auto-class-weight"),
    pytest.param(dict(K=80, class_weight={-1: 0.5, 1: 3}), ["-K", "80", "-w-1", "0.5", "-w1", "3"], id="class-weights"),
    pytest.param(dict(K=80, add_positives=True), ["-K", "80", "-u", "1"], id="add-positives"),
    pytest.param(dict(K=10, P=0.05), ["-K", "10", "-P", "0.05"], id="KP-below-1"),
    pytest.param(dict(K=80, tol=0.01, shrinking=False), ["-K", "80", "-e", "0.01", "-h", "0"], id="tol-shrinking"),
    pytest.param(
        dict(K=60, selection="local", selection_models=3, C_grid=[0.01, 10], gamma_grid=[50.0, -0.3], K_grid=[30, 60]),
        ["-K", "60", "-L", "1", "-M", "3", "-C", "0.01:10", "-G", "50:-0.3", "-N", "30:60"],
        id="local-selection",
    ),
    pytest.param(
        dict(K=60, kernel="linear", selection="local", selection_models=2, C_grid=[0.1, 10], selection_measure="f1"),
        ["-K", "60", "-t", "0", "-L", "1", "-M", "2", "-C", "0.1:10", "-O", "3"],
        id="local-selection-linear-f1",
    ),
    pytest.param(
        dict(K=60, selection="per_problem", selection_models=1, C_grid=[1, 100], gamma_grid=[-0.3, -0.5]),
        ["-K", "60", "-L", "2", "-M", "1", "-C", "1:100", "-G", "-0.3:-0.5"],
        id="per-problem-selection",
    ),
    pytest.param(
        dict(K=60, selection="grid", cv=3, C_grid=[1, 100], gamma_grid=[-0.5, 0.5], K_grid=[30, 60]),
        ["-L", "3", "-v", "3", "-C", "1:100", "-G", "-0.5:0.5", "-N", "30:60"],
        id="grid-search",
    ),
]


def read_values(path):
    with open(path) as f:
        return [line.rstrip("\n") for line in f]


def program_predictions(programs, tmp_path, model, test_file, *options):
    out = tmp_path / "out.txt"
    programs.run("Tovu-SVM-predict", *options, "-S", "1", test_file, model, out)
    return read_values(out)


@pytest.fixture(params=["ring", "sparse"])
def dataset(request, ring_data, sparse_data, tmp_path):
    X, y, Xt, yt = ring_data if request.param == "ring" else sparse_data
    train_file, test_file = tmp_path / "train.txt", tmp_path / "test.txt"
    lkm.write_dataset(train_file, X, y)
    lkm.write_dataset(test_file, Xt, yt)
    return X, y, Xt, train_file, test_file


@pytest.mark.parametrize("params, options", TRAIN_CASES)
def test_model_file_and_predictions_match_the_programs(programs, tmp_path, dataset, params, options):
    X, y, Xt, train_file, test_file = dataset
    model = tmp_path / "program.model"
    programs.run("Tovu-SVM-train", *options, "-S", "1", train_file, model)

    clf = lkm.LocalSVMClassifier(**params).fit(X, y)
    assert clf.model_ == model.read_bytes()
    if params.get("selection") == "local":
        chosen = clf.selected_
        assert chosen["C"] in params["C_grid"] and chosen["C"] != lkm.LocalSVMClassifier().C
        header = clf.model_.decode().splitlines()[:12]
        assert f"K {chosen['K']}" in header and f"KP {chosen['KP']}" in header

    for strategy, extra in [(0, []), (1, ["-T", "1"]), (2, ["-T", "2", "-K", "3"])]:
        clf.set_params(strategy=strategy, k_centers=3)
        expected = program_predictions(programs, tmp_path, model, test_file, *extra)
        assert [f"{v:.6f}" for v in clf.predict(Xt)] == expected, f"strategy {strategy}"

    if params.get("probability"):
        for strategy, extra in [(0, []), (1, ["-T", "1"])]:
            clf.set_params(strategy=strategy)
            expected = program_predictions(programs, tmp_path, model, test_file, "-b", "1", *extra)
            positive = clf.predict_proba(Xt)[:, list(clf.classes_).index(1)]
            assert [f"{v:.6f}" for v in positive] == expected, f"strategy {strategy}"


def test_program_model_loads_and_python_model_predicts_with_the_program(programs, tmp_path, ring_data):
    X, y, Xt, yt = ring_data
    train_file, test_file = tmp_path / "train.txt", tmp_path / "test.txt"
    lkm.write_dataset(train_file, X, y)
    lkm.write_dataset(test_file, Xt, yt)

    model = tmp_path / "program.model"
    programs.run("Tovu-SVM-train", "-K", "70", "-b", "1", "-S", "1", train_file, model)
    loaded = lkm.load_model(model, strategy="center", probability=True)
    assert list(loaded.classes_) == [-1, 1]
    assert not hasattr(loaded, "n_features_in_")  # any input width, as the predictor
    expected = program_predictions(programs, tmp_path, model, test_file, "-T", "1", "-b", "1")
    assert [f"{v:.6f}" for v in loaded.predict_proba(Xt)[:, 1]] == expected

    saved = tmp_path / "python.model"
    clf = lkm.LocalSVMClassifier(K=70).fit(X, y)
    clf.save(saved)
    expected = program_predictions(programs, tmp_path, saved, test_file)
    assert [f"{v:.6f}" for v in clf.predict(Xt)] == expected


def test_loaded_model_accepts_the_width_it_was_trained_on(programs, tmp_path, ring_data):
    X, y, Xt, _ = ring_data
    # A last column of zeros: the model file stores no feature beyond index 2.
    X3, Xt3 = np.hstack([X, np.zeros((len(X), 1))]), np.hstack([Xt, np.zeros((len(Xt), 1))])
    clf = lkm.LocalSVMClassifier(K=70).fit(X3, y)
    saved = tmp_path / "three.model"
    clf.save(saved)
    expected = clf.predict(Xt3)
    loaded = lkm.load_model(saved)
    assert not hasattr(loaded, "n_features_in_")
    # Any width, as the predictor reads any file: missing or extra zero
    # columns change no distance.
    for data in (Xt3, Xt, np.hstack([Xt3, np.zeros((len(Xt), 2))])):
        np.testing.assert_array_equal(loaded.predict(data), expected)
    sized = lkm.load_model(saved, n_features=3)
    assert sized.n_features_in_ == 3
    np.testing.assert_array_equal(sized.predict(Xt3), expected)
    with pytest.raises(ValueError, match="expecting 3 features"):
        sized.predict(Xt)
    with pytest.raises(ValueError, match=r"n_features=1 is below the highest feature index the model stores \(2\)"):
        lkm.load_model(saved, n_features=1)


KELMO_CASES = [
    pytest.param(dict(K=1), ["-K", "1"], id="K1"),
    pytest.param(dict(K=5), ["-K", "5"], id="K5"),
    pytest.param(dict(K=4, relaxation=1), ["-K", "4", "-R", "1"], id="K4-ties-R1"),
    pytest.param(dict(K=3, kernel="poly", degree=2, gamma=0.5, coef0=1), ["-K", "3", "-t", "1", "-d", "2", "-g", "0.5", "-r", "1"], id="poly"),
    pytest.param(dict(selection="grid", K_grid=[1, 4, 9], cv=3), ["-N", "1:4:9", "-v", "3"], id="grid-search"),
]


@pytest.mark.parametrize("params, options", KELMO_CASES)
@pytest.mark.parametrize("n_classes", [2, 3])
def test_kelmo_predictions_match_the_program(programs, tmp_path, ring_data, params, options, n_classes):
    X, y, Xt, yt = ring_data
    if n_classes == 3:  # labels 1, 2, 3 by the angle around the origin
        y = 1 + (np.arctan2(X[:, 1], X[:, 0]) > 0) + (X[:, 0] > 0.5)
        yt = np.ones(len(Xt), dtype=int)
    train_file, test_file, out = tmp_path / "train.txt", tmp_path / "test.txt", tmp_path / "out.txt"
    lkm.write_dataset(train_file, X, y)
    lkm.write_dataset(test_file, Xt, yt)
    programs.run("Kelmo", *options, "-S", "1", train_file, test_file, out)
    clf = lkm.KelmoClassifier(**params).fit(X, y)
    assert [f"{v:g}" for v in clf.predict(Xt)] == read_values(out)


KELMOSVM_CASES = [
    pytest.param(dict(), [], id="defaults"),
    pytest.param(dict(K=15), ["-K", "15"], id="K15-estimate"),
    pytest.param(dict(K=15, gamma=0.5, C=10), ["-K", "15", "-g", "0.5", "-c", "10"], id="fixed-gamma"),
    pytest.param(dict(K=25, kernel="linear", relaxation=0), ["-K", "25", "-t", "0", "-R", "0"], id="linear"),
    pytest.param(
        dict(selection="grid", K_grid=[5, 20], C_grid=[1, 100], gamma_grid=[-0.5, 1.0], cv=3),
        ["-N", "5:20", "-C", "1:100", "-G", "-0.5:1", "-v", "3"],
        id="grid-search",
    ),
]


@pytest.mark.parametrize("params, options", KELMOSVM_CASES)
def test_kelmosvm_predictions_match_the_program(programs, tmp_path, ring_data, params, options):
    X, y, Xt, yt = ring_data
    train_file, test_file, out = tmp_path / "train.txt", tmp_path / "test.txt", tmp_path / "out.txt"
    lkm.write_dataset(train_file, X, y)
    lkm.write_dataset(test_file, Xt, yt)
    programs.run("KelmoSVM", *options, "-S", "1", train_file, test_file, out)
    clf = lkm.KelmoSVMClassifier(**params).fit(X, y)
    assert [f"{v:g}" for v in clf.predict(Xt)] == read_values(out)


def kept_by_the_program(edited, method, n):
    """Positions of the samples Ostrel kept: the #id comments of its edited
    file, or for method 0 the 0 lines of the .id file."""
    if method == 0:
        return [i for i, flag in enumerate(read_values(f"{edited}.id")) if flag == "0"]
    kept = [-int(field[1:]) for line in read_values(edited) for field in line.split("\t") if field.startswith("#")]
    assert len(kept) == len(read_values(edited)) <= n
    return kept


OSTREL_CASES = [
    pytest.param(dict(method=1, K=60), ["-T", "1", "-K", "60"], id="local-machine"),
    pytest.param(dict(method=1, K=40, P=0.25, C=10, relaxation=1), ["-K", "40", "-P", "0.25", "-c", "10", "-R", "1"], id="local-machine-P-C-R1"),
    pytest.param(dict(method="knn_svm", K=15), ["-T", "0", "-K", "15"], id="knn-svm"),
    pytest.param(dict(method="knn_svm", K=15, kernel="linear", C=1), ["-T", "0", "-K", "15", "-t", "0", "-c", "1"], id="knn-svm-linear"),
    pytest.param(dict(method="knn_majority", K=7), ["-T", "2", "-K", "7"], id="majority"),
    pytest.param(dict(method="knn_majority", K=6, conservative=True), ["-T", "2", "-K", "6", "-O", "1"], id="majority-conservative"),
    pytest.param(dict(method="knn_majority_shrinking", K=5), ["-T", "3", "-K", "5"], id="majority-shrinking"),
    pytest.param(
        dict(method="knn_svm", K=15, selection="local", selection_models=3, C_grid=[1, 100], gamma_grid=[-0.5, 1.0]),
        ["-T", "0", "-K", "15", "-L", "1", "-M", "3", "-C", "1:100", "-G", "-0.5:1"],
        id="knn-svm-selection",
    ),
    pytest.param(
        dict(method="local_machine", K=60, selection="local", selection_models=2, C_grid=[1, 100], K_grid=[30, 60]),
        ["-K", "60", "-L", "1", "-M", "2", "-C", "1:100", "-N", "30:60"],
        id="local-machine-selection",
    ),
]


@pytest.mark.parametrize("params, options", OSTREL_CASES)
def test_ostrel_sampler_keeps_what_the_program_keeps(programs, tmp_path, ring_data, params, options):
    X, y, _, _ = ring_data
    train_file, edited = tmp_path / "train.txt", tmp_path / "edited.txt"
    lkm.write_dataset(train_file, X, y)
    programs.run("Ostrel", *options, "-S", "1", train_file, edited)
    sampler = lkm.OstrelSampler(**params)
    X_kept, y_kept = sampler.fit_resample(X, y)
    method = lkm.sampler.METHODS.get(params["method"], params["method"])
    kept = kept_by_the_program(edited, method, len(X))
    assert list(sampler.sample_indices_) == kept
    assert 0 < len(kept) < len(X)
    np.testing.assert_array_equal(X_kept, X[kept])
    np.testing.assert_array_equal(y_kept, y[kept])


def program_table(stdout, columns):
    """The rows of a search table the program printed, as {column: values}."""
    lines = stdout.splitlines()
    start = next(i for i, line in enumerate(lines) if line.startswith(tuple(columns)) and "\t" in line)
    header = lines[start].split("\t")
    rows = []
    for line in lines[start + 1 :]:
        if line.startswith("***"):
            break
        rows.append(line.split("\t"))
    return {name: [row[header.index(name)] for row in rows] for name in header}


SEARCH_CASES = [
    pytest.param(
        lkm.LocalSVMClassifier, dict(selection="grid", cv=3, C_grid=[1, 100], gamma_grid=[-0.5, 0.5], K_grid=[30, 60]),
        "Tovu-SVM-train", ["-L", "3", "-v", "3", "-C", "1:100", "-G", "-0.5:0.5", "-N", "30:60"], 2,
        {"C": "C", "gamma": "gamma", "K": "K", "KP": "KP"}, id="LocalSVMClassifier",
    ),
    pytest.param(
        lkm.KelmoClassifier, dict(selection="grid", cv=4, K_grid=[1, 3, 7]), "Kelmo", ["-N", "1:3:7", "-v", "4"], 0,
        {"K": "K"}, id="KelmoClassifier",
    ),
    pytest.param(
        lkm.KelmoSVMClassifier, dict(selection="grid", cv=3, K_grid=[5, 20], C_grid=[1, 100], gamma_grid=[-0.5, 1.0]),
        "KelmoSVM", ["-N", "5:20", "-C", "1:100", "-G", "-0.5:1", "-v", "3"], 0,
        {"C": "C", "gamma": "gamma", "K": "K"}, id="KelmoSVMClassifier",
    ),
]


@pytest.mark.parametrize("estimator, params, program, options, files, columns", SEARCH_CASES)
def test_grid_search_results_are_the_programs_table(programs, tmp_path, ring_data, estimator, params, program,
                                                   options, files, columns):
    X, y, _, _ = ring_data
    train_file = tmp_path / "train.txt"
    lkm.write_dataset(train_file, X, y)
    extra = [tmp_path / "m.model"] if files else []
    table = program_table(programs.run(program, *options, "-S", "1", train_file, *extra).stdout, columns)
    clf = estimator(**params).fit(X, y)
    results = clf.cv_results_
    for param, column in columns.items():
        assert [f"{v:g}" for v in results[f"param_{param}"]] == table[column], param
    assert [f"{100 * v:.2f}" for v in results["mean_test_score"]] == table["accuracy"]
    best = clf.best_index_
    assert results["rank_test_score"][best] == 1
    assert clf.best_score_ == max(results["mean_test_score"])
    assert clf.best_params_ == {p: results[f"param_{p}"][best].item() for p in columns}
