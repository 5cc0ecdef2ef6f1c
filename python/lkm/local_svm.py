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
    engine_labels,
    kernel_code,
    labels_to_classes,
    to_samples,
)

STRATEGIES = {"point": 0, "center": 1, "centers_vote": 2}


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
    verbose : bool, default=False
        Print the engine's progress (the programs' output without -S 1).

    Attributes
    ----------
    classes_ : ndarray of the class labels.
    model_ : bytes, the model file.
    n_local_models_ : int, the number of local problems and SVMs.
    n_features_in_ : int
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
        self.verbose = verbose

    # -- fitting ------------------------------------------------------------

    def fit(self, X, y):
        X, y = self._validate_data(X, y, accept_sparse="csr", dtype=np.float64, order="C")
        check_classification_targets(y)
        self.classes_, y_index = np.unique(y, return_inverse=True)
        check_two_classes(self.classes_)
        self._engine_labels = engine_labels(self.classes_)
        weight_labels, weights = self._class_weights(y_index)
        text = _core.train_local_svm(
            to_samples(X, self._engine_labels[y_index]),
            kernel=kernel_code(self.kernel),
            degree=int(self.degree),
            gamma=float(self.gamma),
            coef0=float(self.coef0),
            C=float(self.C),
            K=int(self.K),
            P=float(self.P),
            relaxation=int(self.relaxation),
            cache_mb=float(self.cache_size),
            tolerance=float(self.tol),
            shrinking=bool(self.shrinking),
            probability=bool(self.probability),
            add_positives=bool(self.add_positives),
            weight_labels=weight_labels,
            weights=weights,
            verbose=bool(self.verbose),
        )
        self._set_model(text)
        return self

    def _class_weights(self, y_index):
        if self.class_weight is None:
            return [], []
        n_classes = len(self.classes_)
        if isinstance(self.class_weight, str):
            if self.class_weight != "balanced":
                raise ValueError(f"class_weight must be a dict, 'balanced' or None; got {self.class_weight!r}")
            counts = np.bincount(y_index, minlength=n_classes)
            factors = len(y_index) / (n_classes * counts)
            return [int(v) for v in self._engine_labels], [float(f) for f in factors]
        labels, weights = [], []
        for cls, factor in self.class_weight.items():
            where = np.flatnonzero(self.classes_ == cls)
            if len(where) == 0:
                raise ValueError(f"class_weight names the class {cls!r}, which is not in y")
            labels.append(int(self._engine_labels[where[0]]))
            weights.append(float(factor))
        return labels, weights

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
        values = self._loaded().predict(samples, k, bool(self.verbose))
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

    def _more_tags(self):
        return {"binary_only": False}


def load_model(path, **params):
    """A fitted LocalSVMClassifier from a model file of Tovu-SVM-train.

    The classes are the labels of the stored training points; `params` are
    prediction parameters (strategy, k_centers, probability, verbose).
    """
    message = _core.check_model_file(str(path))
    if message:
        raise ValueError(f"{path}: {message}")
    with open(path, "rb") as f:
        text = f.read()
    clf = LocalSVMClassifier(**params)
    clf._set_model(text)
    predictor = clf._loaded()
    labels = np.unique(predictor.point_labels())
    if np.all(labels == np.round(labels)):
        labels = labels.astype(np.int64)
    clf.classes_ = labels
    clf._engine_labels = labels.astype(np.int64)
    clf.n_features_in_ = predictor.max_feature_index
    return clf
