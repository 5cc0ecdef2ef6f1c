"""Kelmo's kNN classifier and KelmoSVM's per-sample SVM as scikit-learn classifiers."""

import numpy as np
import scipy.sparse as sp
from sklearn.base import BaseEstimator, ClassifierMixin
from sklearn.utils.metaestimators import available_if
from sklearn.utils.multiclass import check_classification_targets
from sklearn.utils.validation import check_is_fitted

from . import _core
from ._base import (
    check_two_classes,
    engine_labels,
    engine_output,
    grid_text,
    kernel_code,
    labels_to_classes,
    number_text,
    parameters_named,
    set_search_results,
    to_samples,
    unfitted_on_failure,
)

# The parameter behind each option letter of Kelmo and KelmoSVM.
TREE_PARAMETERS = {"K": "K", "t": "kernel", "g": "gamma", "d": "degree", "r": "coef0", "R": "relaxation", "c": "C"}


class _TreeClassifier(ClassifierMixin, BaseEstimator):
    """A cover tree over the training samples, built in `fit` and rebuilt
    after unpickling (the training data is kept, as in any kNN method)."""

    @unfitted_on_failure
    def fit(self, X, y):
        X, y = self._validate_data(X, y, accept_sparse="csr", dtype=np.float64, order="C")
        check_classification_targets(y)
        self.classes_, y_index = np.unique(y, return_inverse=True)
        check_two_classes(self.classes_)
        self._engine_labels = engine_labels(self.classes_)
        self._fit_X = sp.csr_matrix(X) if sp.issparse(X) else X
        self._fit_y = self._engine_labels[y_index].astype(np.float64)
        # The tree, filled in place, so that predicting after unpickling
        # leaves the estimator's attributes as they are.
        self._tree = {}
        self._search()
        self._built()
        return self

    # (parameter, option, kind) of each grid of the estimator's search.
    _grid_params = ()

    def _search(self):
        """selection='grid': every cell of the grids cross-validated on the
        training set, the best cell's values in best_params_ for the tree."""
        for name in ("best_params_", "best_score_", "best_index_", "cv_results_"):
            self.__dict__.pop(name, None)
        if self.selection == "none":
            return
        if self.selection != "grid":
            raise ValueError(f"selection must be 'none' or 'grid'; got {self.selection!r}")
        options = self._options() + ["-v", number_text(self.cv, "cv", int)]
        for param, flag, kind in self._grid_params:
            grid = getattr(self, f"{param}_grid")
            options += [flag, grid_text(grid if grid is not None else [getattr(self, param)], f"{param}_grid", kind)]
        with engine_output(self.verbose, self._fit_X.shape[0]):
            table = self._grid_search(to_samples(self._fit_X, self._fit_y), options, bool(self.verbose))
        set_search_results(self, table, tuple(param for param, _, _ in self._grid_params))

    def _built(self):
        check_is_fitted(self, "_fit_X")
        if "model" not in self._tree:
            with engine_output(self.verbose, self._fit_X.shape[0]), parameters_named(self, TREE_PARAMETERS):
                self._tree["model"] = self._make_model(to_samples(self._fit_X, self._fit_y))
        return self._tree["model"]

    def _test_samples(self, X):
        check_is_fitted(self, "_fit_X")
        X = self._validate_data(X, accept_sparse="csr", dtype=np.float64, order="C", reset=False)
        return to_samples(X)

    def predict(self, X):
        """Predicts the class of every sample of X."""
        samples = self._test_samples(X)
        model = self._built()
        with engine_output(self.verbose, samples.count, "prediction"):
            values = model.predict(samples)
        return labels_to_classes(values, self._engine_labels, self.classes_)

    def __getstate__(self):
        state = self.__dict__.copy()
        state["_tree"] = {}
        return state

    def _options(self):
        """The parameters as the program's options."""
        if hasattr(self, "C") and not self.C > 0:
            raise ValueError(f"C must be positive; got {self.C!r}")
        chosen = getattr(self, "best_params_", {})
        options = [
            "-K", number_text(chosen.get("K", self.K), "K", int),
            "-t", str(kernel_code(self.kernel)),
            "-g", number_text(chosen.get("gamma", self.gamma), "gamma"),
            "-d", number_text(self.degree, "degree", int),
            "-r", number_text(self.coef0, "coef0"),
            "-R", number_text(self.relaxation, "relaxation", int),
        ]
        if hasattr(self, "C"):
            options += ["-c", number_text(chosen.get("C", self.C), "C")]
        return options

    def _more_tags(self):
        return {"binary_only": False}


class KelmoClassifier(_TreeClassifier):
    """k-nearest-neighbour classifier in a kernel-induced space (Kelmo).

    With K=1 a sample gets the most frequent label of the nearest tree node's
    samples; otherwise the most frequent label among its K nearest samples,
    a tie going to the tied label of the nearest of them.

    Parameters (Kelmo's option in brackets)
    ----------
    K : int, default=1 [-K]
    kernel : {'rbf', 'linear', 'poly'} or 0..2, default='rbf' [-t]
        Linear and rbf both give Euclidean neighbours.
    gamma, degree, coef0 : polynomial kernel only, defaults -0.5 (read as 1), 3, 0 [-g, -d, -r]
    relaxation : int, default=0 [-R]
    selection : {'none', 'grid'}, default='none'
        'grid': every K of K_grid is cross-validated on the training set
        (`cv` folds, all on the same folds) and the best predicts [-N, -v].
    K_grid : sequence of ints or None
        None: the one value K.
    cv : int, default=5
    verbose : bool or callable, default=False
        True: the engine's progress text (the program's output without
        -S 1) through sys.stdout; a callable: verbose(phase, done, total)
        calls instead, for a progress bar.

    Attributes
    ----------
    cv_results_ : dict of arrays, 'grid' only: param_K, mean_test_score
        (cross-validated accuracy) and rank_test_score.
    best_params_, best_score_, best_index_ : 'grid' only: the chosen K.
    """

    _grid_params = (("K", "-N", int),)

    def __init__(self, K=1, kernel="rbf", gamma=-0.5, degree=3, coef0=0.0, relaxation=0, selection="none",
                 K_grid=None, cv=5, verbose=False):
        self.K = K
        self.kernel = kernel
        self.gamma = gamma
        self.degree = degree
        self.coef0 = coef0
        self.relaxation = relaxation
        self.selection = selection
        self.K_grid = K_grid
        self.cv = cv
        self.verbose = verbose

    @staticmethod
    def _grid_search(samples, options, verbose):
        return _core.knn_grid_search(samples, options, verbose)

    def _make_model(self, samples):
        return _core.KnnModel(samples, self._options(), bool(self.verbose))

    def predict_proba(self, X):
        """Share of each class among the labels that decide a sample (the
        nearest node's samples for K=1, the K labels otherwise). `predict`
        picks a largest share; of tied ones, that of the nearest sample."""
        samples = self._test_samples(X)
        counts = self._built().label_counts(samples, [float(v) for v in self._engine_labels])
        return counts / counts.sum(axis=1, keepdims=True)


class KelmoSVMClassifier(_TreeClassifier):
    """Classifies every sample with an SVM trained on its K nearest training
    samples (KelmoSVM). Prediction trains one small SVM per sample.

    Parameters (KelmoSVM's option in brackets)
    ----------
    K : int, default=1 [-K]
    C : float, default=100 [-c]
    kernel : {'rbf', 'linear', 'poly'} or 0..2, default='rbf' [-t]
    gamma : float, default=-0.5 [-g]
        Zero or negative with the rbf kernel: estimated per sample from its
        neighbourhood, the magnitude being the distance quantile.
    degree, coef0 : defaults 3, 0 [-d, -r]
    relaxation : int, default=1 [-R]
    selection : {'none', 'grid'}, default='none'
        'grid': every cell of K_grid x gamma_grid x C_grid is cross-validated
        on the training set (`cv` folds, all cells on the same folds) and the
        best predicts [-N, -G, -C, -v].
    K_grid, C_grid, gamma_grid : sequences or None
        Grids of the search; None: the one value K, C, gamma.
    cv : int, default=5
    verbose : bool or callable, default=False
        True: the engine's progress text (the program's output without
        -S 1) through sys.stdout; a callable: verbose(phase, done, total)
        calls instead, for a progress bar.

    Attributes
    ----------
    cv_results_ : dict of arrays, 'grid' only: param_C, param_gamma, param_K,
        mean_test_score (cross-validated accuracy) and rank_test_score.
    best_params_, best_score_, best_index_ : 'grid' only: the chosen cell.
    """

    def __init__(
        self,
        K=1,
        C=100.0,
        kernel="rbf",
        gamma=-0.5,
        degree=3,
        coef0=0.0,
        relaxation=1,
        selection="none",
        K_grid=None,
        C_grid=None,
        gamma_grid=None,
        cv=5,
        verbose=False,
    ):
        self.K = K
        self.C = C
        self.kernel = kernel
        self.gamma = gamma
        self.degree = degree
        self.coef0 = coef0
        self.relaxation = relaxation
        self.selection = selection
        self.K_grid = K_grid
        self.C_grid = C_grid
        self.gamma_grid = gamma_grid
        self.cv = cv
        self.verbose = verbose

    _grid_params = (("K", "-N", int), ("C", "-C", float), ("gamma", "-G", float))

    @staticmethod
    def _grid_search(samples, options, verbose):
        return _core.knn_svm_grid_search(samples, options, verbose)

    def _make_model(self, samples):
        return _core.KnnSvmModel(samples, self._options(), bool(self.verbose))

    def _binary(self):
        check_is_fitted(self, "_fit_X")
        if len(self.classes_) != 2:
            raise AttributeError("decision_function is defined for two classes")
        return True

    @available_if(_binary)
    def decision_function(self, X):
        """Decision value of each sample's own SVM, positive for classes_[1];
        a neighbourhood of one class answers +1 or -1."""
        samples = self._test_samples(X)
        return self._built().decision_function(samples, int(self._engine_labels[1]))
