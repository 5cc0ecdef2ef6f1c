"""The editing methods of Ostrel as a sampler: fit_resample(X, y) returns the
samples a method keeps (the convention of imbalanced-learn's samplers)."""

import warnings
from collections import OrderedDict

import numpy as np
import scipy.sparse as sp
from sklearn.base import BaseEstimator, OneToOneFeatureMixin
from sklearn.utils.multiclass import check_classification_targets, type_of_target

from . import _core
from ._base import (
    check_two_classes,
    class_weight_options,
    code_of,
    engine_labels,
    engine_output,
    grid_text,
    kernel_code,
    check_positive,
    number_text,
    parameters_named,
    to_samples,
    unfitted_on_failure,
)

METHODS = {"knn_svm": 0, "local_machine": 1, "knn_majority": 2, "knn_majority_shrinking": 3}
SELECTIONS = {"none": 0, "local": 1}
# The parameter behind each option letter of Ostrel.
OSTREL_PARAMETERS = {
    "T": "method", "t": "kernel", "K": "K", "P": "P", "c": "C", "g": "gamma", "d": "degree",
    "r": "coef0", "R": "relaxation", "O": "conservative", "e": "tol", "h": "shrinking",
    "m": "cache_size", "L": "selection", "M": "selection_models", "C": "C_grid", "G": "gamma_grid",
    "N": "K_grid", "w": "class_weight",
}


def _one_label_per_sample(y):
    """y as one label per sample, and whether it came one-hot encoded (one
    column per class, as imbalanced-learn's samplers accept it)."""
    if sp.issparse(y) or np.ndim(y) != 2 or np.shape(y)[1] < 2:
        return y, False
    if type_of_target(y) == "multilabel-indicator":
        y = np.asarray(y)
        if np.all(y.sum(axis=1) == 1):
            return y.argmax(axis=1), True
    raise ValueError(
        "y holds several labels per sample. Multilabel and multioutput targets are not supported."
    )


def _rows(data, indices):
    """The rows `indices` of X or y, in the container they came in: a list,
    a pandas object (its index kept), a sparse matrix (its format kept) or
    an array."""
    if isinstance(data, list):
        return [data[i] for i in indices]
    if hasattr(data, "iloc"):
        return data.iloc[indices]
    if sp.issparse(data):
        return sp.csr_matrix(data)[indices].asformat(data.format)
    return np.asarray(data)[indices]


class OstrelSampler(OneToOneFeatureMixin, BaseEstimator):
    """Removes the samples whose labels the models or neighbourhoods around
    them contradict (Ostrel), as a sampler with ``fit_resample(X, y)``.

    Parameters (Ostrel's option in brackets)
    ----------
    method : {'knn_svm', 'local_machine', 'knn_majority', 'knn_majority_shrinking'}
        or 0..3, default='local_machine' [-T]
        'knn_svm': an SVM trained on the K nearest other samples mispredicts
        the sample; 'local_machine': the local model of a local problem whose
        first K*P points hold it mispredicts it; 'knn_majority': its label is
        not the only most frequent among its K nearest other samples;
        'knn_majority_shrinking': that test fails for some prefix of them.
    K : int, default=1000 [-K]
    P : float, default=0.5 [-P]
    C : float, default=100 [-c]
    kernel : {'rbf', 'linear', 'poly'} or 0..2, default='rbf' [-t]
    gamma : float, default=-0.5 [-g]
        Negative: estimated on each neighbourhood or local problem, its
        magnitude the distance quantile.
    degree, coef0 : defaults 3, 0 [-d, -r]
    relaxation : int, default=3 [-R]
    conservative : bool, default=False [-O]
        The majority methods keep a sample whose label ties for the most
        frequent, and remove one without neighbours.
    class_weight : dict, 'balanced' or None [-wi]
    tol : float, default=0.001 [-e]
    shrinking : bool, default=True [-h]
    cache_size : float, default=100 [-m]
    selection : {'none', 'local'} or 0..1, default='none' [-L]
        'local' selects the SVM settings first: for 'local_machine' C, gamma
        and K as the training program does, for 'knn_svm' C (and gamma)
        once on `selection_models` neighbourhoods.
    selection_models : int or None [-M]
    C_grid, gamma_grid, K_grid : sequences or None [-C, -G, -N]
    verbose : bool or callable, default=False
        True: the engine's progress text (the program's output without
        -S 1) through sys.stdout; a callable: verbose(phase, done, total)
        calls instead, for a progress bar.

    Attributes
    ----------
    sample_indices_ : ndarray, the positions of the kept samples in X.
    removed_ : ndarray of bool, True for every removed sample.
    classes_ : ndarray of the class labels.
    sampling_strategy_ : OrderedDict, every class (all are edited) with its
        number of samples before the editing, as imbalanced-learn's
        cleaning samplers state what they clean.
    n_features_in_, feature_names_in_ (pandas input) : as scikit-learn's.
    """

    def __init__(
        self,
        method="local_machine",
        K=1000,
        P=0.5,
        C=100.0,
        kernel="rbf",
        gamma=-0.5,
        degree=3,
        coef0=0.0,
        relaxation=3,
        conservative=False,
        class_weight=None,
        tol=0.001,
        shrinking=True,
        cache_size=100.0,
        selection="none",
        selection_models=None,
        C_grid=None,
        gamma_grid=None,
        K_grid=None,
        verbose=False,
    ):
        self.method = method
        self.K = K
        self.P = P
        self.C = C
        self.kernel = kernel
        self.gamma = gamma
        self.degree = degree
        self.coef0 = coef0
        self.relaxation = relaxation
        self.conservative = conservative
        self.class_weight = class_weight
        self.tol = tol
        self.shrinking = shrinking
        self.cache_size = cache_size
        self.selection = selection
        self.selection_models = selection_models
        self.C_grid = C_grid
        self.gamma_grid = gamma_grid
        self.K_grid = K_grid
        self.verbose = verbose

    @unfitted_on_failure
    def fit(self, X, y):
        """Finds the samples to remove; `fit_resample` also returns the rest."""
        y, _ = _one_label_per_sample(y)
        X, y = self._validate_data(X, y, accept_sparse="csr", dtype=np.float64, order="C")
        check_classification_targets(y)
        self.classes_, y_index = np.unique(y, return_inverse=True)
        check_two_classes(self.classes_)
        self.sampling_strategy_ = OrderedDict(zip(self.classes_.tolist(), np.bincount(y_index).tolist()))
        engine = engine_labels(self.classes_)
        options = self._options() + class_weight_options(self.class_weight, self.classes_, engine, y_index)
        with engine_output(self.verbose, X.shape[0]) as verbose, parameters_named(self, OSTREL_PARAMETERS):
            flags = _core.editing_flags(to_samples(X, engine[y_index]), options, verbose)
        self.removed_ = flags.astype(bool)
        self.sample_indices_ = np.flatnonzero(~self.removed_)
        # As Ostrel: an edit that empties a class is kept, and said.
        for c, cls in enumerate(self.classes_):
            members = y_index == c
            if np.all(self.removed_[members]):
                warnings.warn(
                    f"the edit removed every sample of class {cls} ({int(members.sum())} samples)",
                    stacklevel=2,
                )
        return self

    def fit_resample(self, X, y):
        """The samples the method keeps, in input order, and their labels,
        each in the container it came in (one-hot labels stay one-hot)."""
        self.fit(X, y)
        return _rows(X, self.sample_indices_), _rows(y, self.sample_indices_)

    def _options(self):
        """The parameters as Ostrel options."""
        check_positive(self, ("C", "cache_size", "tol"))
        options = [
            "-T", str(code_of(self.method, METHODS, "method")),
            "-t", str(kernel_code(self.kernel)),
            "-K", number_text(self.K, "K", int),
            "-P", number_text(self.P, "P"),
            "-c", number_text(self.C, "C"),
            "-g", number_text(self.gamma, "gamma"),
            "-d", number_text(self.degree, "degree", int),
            "-r", number_text(self.coef0, "coef0"),
            "-R", number_text(self.relaxation, "relaxation", int),
            "-O", "1" if self.conservative else "0",
            "-e", number_text(self.tol, "tol"),
            "-h", "1" if self.shrinking else "0",
            "-m", number_text(self.cache_size, "cache_size"),
            "-L", str(code_of(self.selection, SELECTIONS, "selection")),
        ]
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

    def _more_tags(self):
        return {"binary_only": False, "requires_y": True, "sample_indices": True}
