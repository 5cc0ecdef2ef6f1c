"""The local SVM of Tovu-SVM-train and Tovu-SVM-predict as a scikit-learn classifier."""

import re

import numpy as np
from sklearn.base import BaseEstimator, ClassifierMixin
from sklearn.utils.metaestimators import available_if
from sklearn.utils.multiclass import check_classification_targets
from sklearn.utils.validation import check_is_fitted

from . import _core
from ._base import (
    check_two_classes,
    class_weight_options,
    set_search_results,
    code_of,
    engine_labels,
    engine_output,
    grid_text,
    kernel_code,
    labels_to_classes,
    check_positive,
    number_text,
    parameters_named,
    to_samples,
    unfitted_on_failure,
)

STRATEGIES = {"point": 0, "center": 1, "centers_vote": 2}
SELECTIONS = {"none": 0, "local": 1, "per_problem": 2, "grid": 3}
MEASURES = {"accuracy": 0, "precision": 1, "recall": 2, "f1": 3}
# The parameter behind each option letter of Tovu-SVM-train.
TRAINING_PARAMETERS = {
    "t": "kernel", "K": "K", "P": "P", "c": "C", "g": "gamma", "d": "degree", "r": "coef0",
    "R": "relaxation", "m": "cache_size", "e": "tol", "h": "shrinking", "b": "probability",
    "u": "add_positives", "T": "balance_threshold", "O": "selection_measure", "L": "selection",
    "M": "selection_models", "C": "C_grid", "G": "gamma_grid", "N": "K_grid", "w": "class_weight",
}


def _strategy_code(strategy):
    if isinstance(strategy, str):
        if strategy not in STRATEGIES:
            raise ValueError(f"strategy must be one of {sorted(STRATEGIES)} or 0, 1, 2; got {strategy!r}")
        return STRATEGIES[strategy]
    if isinstance(strategy, (int, np.integer)) and not isinstance(strategy, bool) and strategy >= 0:
        # As the predictor: any value other than 0 and 2 uses the nearest centre.
        return int(strategy) if strategy in (0, 2) else 1
    raise ValueError(f"strategy must be one of {sorted(STRATEGIES)} or 0, 1, 2; got {strategy!r}")


class LocalSVMClassifier(ClassifierMixin, BaseEstimator):
    """Local kernel machine: one SVM per neighbourhood of a cover tree.

    Training builds a cover tree over the samples, cuts it into local problems
    (a centre and its K nearest samples, the nearest K*P of which the problem
    answers for) and trains one SVM per problem; prediction sends every sample
    to one local SVM. The fitted model is the text of the programs' model
    file (``model_``): `save` writes it for ``Tovu-SVM-predict`` and
    `load_model` reads one written by ``Tovu-SVM-train``.

    Parameters (the training program's option in brackets)
    ----------
    K : int, default=1000 [-K]
        Samples per local problem.
    P : float, default=0.5 [-P]
        Fraction of each local problem it is responsible for (K' = K*P).
    C : float, default=100 [-c]
    kernel : {'rbf', 'linear', 'poly'} or 0..2, default='rbf' [-t]
    gamma : float, default=-0.5 [-g]
        A negative value estimates the width of every local problem's rbf
        kernel: its magnitude is the quantile of sampled pairwise distances.
        The polynomial kernel turns a negative gamma into 1.
    degree : int, default=3 [-d]
    coef0 : float, default=0 [-r]
    relaxation : int, default=1 [-R]
        Relaxation of the cover tree (0: base 2).
    class_weight : dict, 'balanced' or None [-wi]
        Factor of C per class; a negative factor for the class labelled 1
        adapts it to the balance of each local problem.
    add_positives : bool, default=False [-u]
        Every local model also trains on all samples labelled 1.
    probability : bool, default=False [-b]
        Train the local models for probability estimates (`predict_proba`).
    strategy : {'point', 'center', 'centers_vote'} or 0..2, default='point'
        Prediction [Tovu-SVM-predict -T]: the local model of the nearest
        training sample, of the nearest centre, or a vote of the local
        models of the `k_centers` nearest centres.
    k_centers : int, default=3 [Tovu-SVM-predict -K]
    tol : float, default=0.001 [-e]
    shrinking : bool, default=True [-h]
    cache_size : float, default=200 [-m]
        Kernel cache in MB.
    selection : {'none', 'local', 'per_problem', 'grid'} or 0..3, default='none' [-L]
        Model selection: 'local' chooses C, gamma and K from the grids on
        `selection_models` sampled neighbourhoods before the local problems
        are cut (linear kernel: C and K); 'per_problem' chooses C and gamma
        inside every local problem; 'grid' cross-validates the whole machine
        for every cell of the grids (`cv` folds) and trains with the best.
    selection_models : int or None [-M]
        Sampled neighbourhoods of model selection; needed with 'local' and
        'per_problem'.
    C_grid, gamma_grid : sequences of floats or None [-C, -G]
        Grids of the selection; None: the one value C, gamma ('grid': C 1,
        10, ..., 1e4 and the rbf estimates at quantiles 0.1, 0.3, ..., 0.9).
        A negative gamma value is a quantile for the local estimate.
    K_grid : sequence of ints or None [-N]
        K values of the selection; None: the one value K ('grid': 50, 100,
        200, ... up to a fold's training part).
    cv : int, default=5 [-v]
        Folds of the 'grid' selection.
    balance_threshold : float, default=0.33 [-T]
        Sampled neighbourhoods whose centre's class is rarer than this are
        drawn again.
    selection_measure : {'accuracy', 'precision', 'recall', 'f1'} or 0..3 [-O]
    verbose : bool or callable, default=False
        True: the engine's progress text (the program's output without
        -S 1) through sys.stdout; a callable: verbose(phase, done, total)
        calls instead, for a progress bar.

    Attributes
    ----------
    classes_ : ndarray of the class labels.
    model_ : bytes, the model file.
    n_local_models_ : int, the number of local problems and SVMs.
    selected_ : dict with the C, gamma, K and KP the training ended with
        (those the 'local' selection chose).
    selection_log_ : str, with a selection only: the training's output,
        which holds the selection tables (lkm.plot.selection_table).
    cv_results_ : dict of arrays, 'grid' only: param_C, param_gamma, param_K,
        param_KP and mean_test_score (the cross-validated measure of
        `selection_measure`) and rank_test_score, one entry per cell.
    best_params_, best_score_, best_index_ : 'grid' only: the chosen cell.
    n_features_in_ : int
        Width of the training data; a model read by `load_model` has it only
        when given `n_features`, and accepts any width otherwise.
    """

    def __init__(
        self,
        K=1000,
        P=0.5,
        C=100.0,
        kernel="rbf",
        gamma=-0.5,
        degree=3,
        coef0=0.0,
        relaxation=1,
        class_weight=None,
        add_positives=False,
        probability=False,
        strategy="point",
        k_centers=3,
        tol=0.001,
        shrinking=True,
        cache_size=200.0,
        selection="none",
        selection_models=None,
        C_grid=None,
        gamma_grid=None,
        K_grid=None,
        balance_threshold=0.33,
        selection_measure="accuracy",
        cv=5,
        verbose=False,
    ):
        self.K = K
        self.P = P
        self.C = C
        self.kernel = kernel
        self.gamma = gamma
        self.degree = degree
        self.coef0 = coef0
        self.relaxation = relaxation
        self.class_weight = class_weight
        self.add_positives = add_positives
        self.probability = probability
        self.strategy = strategy
        self.k_centers = k_centers
        self.tol = tol
        self.shrinking = shrinking
        self.cache_size = cache_size
        self.selection = selection
        self.selection_models = selection_models
        self.C_grid = C_grid
        self.gamma_grid = gamma_grid
        self.K_grid = K_grid
        self.balance_threshold = balance_threshold
        self.selection_measure = selection_measure
        self.cv = cv
        self.verbose = verbose

    # -- fitting ------------------------------------------------------------

    @unfitted_on_failure
    def fit(self, X, y):
        X, y = self._validate_data(X, y, accept_sparse="csr", dtype=np.float64, order="C")
        check_classification_targets(y)
        self.classes_, y_index = np.unique(y, return_inverse=True)
        check_two_classes(self.classes_)
        self._engine_labels = engine_labels(self.classes_)
        options = self._training_options() + class_weight_options(
            self.class_weight, self.classes_, self._engine_labels, y_index
        )
        # A selection's table is kept for the user (lkm.plot.selection_heatmap).
        selecting = code_of(self.selection, SELECTIONS, "selection") != 0
        log = [] if selecting else None
        with engine_output(self.verbose, X.shape[0], record=log) as verbose, parameters_named(
            self, TRAINING_PARAMETERS
        ):
            text, self.selected_ = _core.train_local_svm(to_samples(X, self._engine_labels[y_index]), options, verbose)
        if selecting:
            self.selection_log_ = "".join(log)
        table = self.selected_.pop("grid", None)
        if table is not None:
            set_search_results(self, table, ("C", "gamma", "K", "KP"))
        self._set_model(text)
        return self

    def _training_options(self):
        """The parameters as Tovu-SVM-train options."""
        check_positive(self, ("C", "cache_size", "tol"))
        options = [
            "-t", str(kernel_code(self.kernel)),
            "-K", number_text(self.K, "K", int),
            "-P", number_text(self.P, "P"),
            "-c", number_text(self.C, "C"),
            "-g", number_text(self.gamma, "gamma"),
            "-d", number_text(self.degree, "degree", int),
            "-r", number_text(self.coef0, "coef0"),
            "-R", number_text(self.relaxation, "relaxation", int),
            "-m", number_text(self.cache_size, "cache_size"),
            "-e", number_text(self.tol, "tol"),
            "-h", "1" if self.shrinking else "0",
            "-b", "1" if self.probability else "0",
            "-u", "1" if self.add_positives else "0",
            "-T", number_text(self.balance_threshold, "balance_threshold"),
            "-O", str(code_of(self.selection_measure, MEASURES, "selection_measure")),
            "-L", str(code_of(self.selection, SELECTIONS, "selection")),
        ]
        if code_of(self.selection, SELECTIONS, "selection") == SELECTIONS["grid"]:
            options += ["-v", number_text(self.cv, "cv", int)]
        if self.selection_models is not None:
            options += ["-M", number_text(self.selection_models, "selection_models", int)]
        for flag, grid, name, kind in (
            ("-C", self.C_grid, "C_grid", float),
            ("-G", self.gamma_grid, "gamma_grid", float),
            ("-N", self.K_grid, "K_grid", int),
        ):
            if grid is not None:
                options += [flag, grid_text(grid, name, kind)]
        return options

    def _set_model(self, text):
        self.model_ = text
        header = re.search(rb"^n_local_probs (-?\d+)$", text[:4096], re.M)
        self.n_local_models_ = int(header.group(1)) if header else 0
        # Loaded models by strategy; filled in place, so predicting leaves the
        # estimator's attributes as they are.
        self._predictors = {}

    # -- prediction ---------------------------------------------------------

    def _loaded(self):
        """The model loaded as the prediction program loads it, for the strategy."""
        check_is_fitted(self, "model_")
        code = _strategy_code(self.strategy)
        if code not in self._predictors:
            # One loaded model at a time: each holds every stored point.
            self._predictors.clear()
            self._predictors[code] = _core.LocalModel(self.model_, code)
        return self._predictors[code]

    def _test_samples(self, X):
        check_is_fitted(self, "model_")
        X = self._validate_data(X, accept_sparse="csr", dtype=np.float64, order="C", reset=False)
        return to_samples(X)

    def predict(self, X):
        samples = self._test_samples(X)
        k = int(self.k_centers)
        with engine_output(self.verbose, samples.count, "prediction") as verbose:
            values = self._loaded().predict(samples, k, verbose)
        return labels_to_classes(values, self._engine_labels, self.classes_)

    def _has_probability(self):
        if not self.probability:
            raise AttributeError("predict_proba needs probability=True")
        if _strategy_code(self.strategy) == 2:
            raise AttributeError("predict_proba answers for one local model: strategy 'point' or 'center'")
        return True

    @available_if(_has_probability)
    def predict_proba(self, X):
        """Class probabilities from each sample's local model; classes that
        model never saw get 0, a model of one class gives it 1."""
        samples = self._test_samples(X)
        return self._loaded().predict_proba(samples, [int(v) for v in self._engine_labels])

    @available_if(_has_probability)
    def predict_log_proba(self, X):
        with np.errstate(divide="ignore"):
            return np.log(self.predict_proba(X))

    def _has_decision(self):
        check_is_fitted(self, "model_")
        if len(self.classes_) != 2:
            raise AttributeError("decision_function is defined for two classes")
        if _strategy_code(self.strategy) == 2:
            raise AttributeError("decision_function answers for one local model: strategy 'point' or 'center'")
        return True

    @available_if(_has_decision)
    def decision_function(self, X):
        """Decision value of each sample's local SVM, positive for classes_[1];
        a local model that saw one class only answers +1 or -1."""
        samples = self._test_samples(X)
        return self._loaded().decision_function(samples, int(self._engine_labels[1]))

    # -- model files and pickling --------------------------------------------

    def save(self, path):
        """Writes the model file, readable by Tovu-SVM-predict."""
        check_is_fitted(self, "model_")
        with open(path, "wb") as f:
            f.write(self.model_)

    def __getstate__(self):
        state = self.__dict__.copy()
        state["_predictors"] = {}
        return state

    def __setstate__(self, state):
        self.__dict__.update(state)
        # Pickled bytes may have been changed on the way: read them now, so
        # that a damaged model fails here with the model reader's message.
        if "model_" in state:
            try:
                self._loaded()
            except ValueError as error:
                raise ValueError(f"the pickled model file does not read: {error}") from None

    def _more_tags(self):
        return {"binary_only": False}


def load_model(path, n_features=None, **params):
    """A fitted LocalSVMClassifier from a model file of Tovu-SVM-train.

    The classes are the labels of the stored training points; `params` are
    prediction parameters (strategy, k_centers, probability, verbose). The
    file does not store the width of the data it was trained on: without
    `n_features` any input width is accepted, as the predictor accepts any
    file; with it, input must have that many columns (at least the highest
    feature index the model stores).
    """
    clf = LocalSVMClassifier(**params)
    code = _strategy_code(clf.strategy)
    # The reader's messages name the file, as the predictor's do.
    predictor = _core.LocalModel.from_file(str(path), code)
    if n_features is not None:
        width = int(number_text(n_features, "n_features", int))
        if width < max(predictor.max_feature_index, 1):
            raise ValueError(
                f"n_features={n_features!r} is below the highest feature index the model stores "
                f"({predictor.max_feature_index})"
            )
    with open(path, "rb") as f:
        clf._set_model(f.read())
    clf._predictors[code] = predictor
    labels = np.unique(predictor.point_labels())
    if np.all(labels == np.round(labels)):
        labels = labels.astype(np.int64)
    clf.classes_ = labels
    clf._engine_labels = labels.astype(np.int64)
    if n_features is not None:
        clf.n_features_in_ = width
    return clf
