"""Shared pieces of the estimators: input conversion, label mapping, kernels,
engine output and fitting that leaves nothing half done."""

import contextlib
import functools
import numbers
import re
import sys

import numpy as np
import scipy.sparse as sp

from . import _core

KERNELS = {"linear": 0, "poly": 1, "rbf": 2}


def kernel_code(kernel):
    """The engine's kernel number for a kernel name or number."""
    if isinstance(kernel, str):
        if kernel not in KERNELS:
            raise ValueError(f"kernel must be one of {sorted(KERNELS)} or 0, 1, 2; got {kernel!r}")
        return KERNELS[kernel]
    if isinstance(kernel, numbers.Integral) and not isinstance(kernel, bool) and 0 <= kernel <= 2:
        return int(kernel)
    raise ValueError(f"kernel must be one of {sorted(KERNELS)} or 0, 1, 2; got {kernel!r}")


def to_samples(X, labels=None):
    """Engine samples from validated X (float64 dense or CSR); zeros are not stored."""
    n = X.shape[0]
    y = np.zeros(n) if labels is None else np.ascontiguousarray(labels, dtype=np.float64)
    if sp.issparse(X):
        X = X.tocsr()
        if not X.has_canonical_format:
            X = X.copy()
            X.sum_duplicates()
        return _core.Samples.from_csr(
            X.indptr.astype(np.int64, copy=False),
            X.indices.astype(np.int32, copy=False),
            X.data.astype(np.float64, copy=False),
            X.shape[1],
            y,
        )
    return _core.Samples.from_dense(np.ascontiguousarray(X, dtype=np.float64), y)


def engine_labels(classes):
    """The engine's label of each class (classes sorted as np.unique sorts them).

    Integral numbers keep their value, so data with labels -1/+1 or 0/1 gives
    the model the programs give the same data file. Any other labels get
    positions that keep their order: -1 and +1 for two classes (the second
    class is the engine's positive class 1), 1 .. n for more.
    """
    classes = np.asarray(classes)
    if classes.dtype.kind in "iuf":
        values = classes.astype(np.float64)
        if np.all(np.isfinite(values)) and np.all(values == np.round(values)) and np.all(
            np.abs(values) < 2**31 - 1
        ):
            return values.astype(np.int64)
    if len(classes) == 2:
        return np.array([-1, 1], dtype=np.int64)
    return np.arange(1, len(classes) + 1, dtype=np.int64)


def labels_to_classes(values, engine, classes):
    """Maps engine labels back to the classes they stand for."""
    pos = np.searchsorted(engine, values)
    pos = np.clip(pos, 0, len(engine) - 1)
    if not np.all(engine[pos] == values):
        bad = values[engine[pos] != values][0]
        raise RuntimeError(f"the engine answered the label {bad:g}, which belongs to no class")
    return classes[pos]


def number_text(value, name, kind=float):
    """A parameter as the programs' options read it: an int, or a float that
    reads back exactly (repr); NaN and infinities are refused here, since an
    option reads them without complaint."""
    if isinstance(value, bool) or not isinstance(value, numbers.Real):
        raise ValueError(f"{name} must be a number; got {value!r}")
    if kind is int:
        if not float(value).is_integer():
            raise ValueError(f"{name} must be an integer; got {value!r}")
        return str(int(value))
    if not np.isfinite(value):
        raise ValueError(f"{name} must be a finite number; got {value!r}")
    return repr(float(value))


def grid_text(values, name, kind=float):
    """A ':'-separated grid option (-C, -G, -N) from a sequence of numbers."""
    values = np.atleast_1d(np.asarray(values, dtype=object))
    if values.ndim != 1 or len(values) == 0:
        raise ValueError(f"{name} must be a non-empty sequence of numbers; got {values!r}")
    return ":".join(number_text(v, name, kind) for v in values)


def code_of(value, names, what):
    """The engine's number for one of `names` (a dict) or that number itself."""
    if isinstance(value, str):
        if value in names:
            return names[value]
    elif isinstance(value, numbers.Integral) and not isinstance(value, bool) and value in names.values():
        return int(value)
    raise ValueError(f"{what} must be one of {list(names)} or {sorted(set(names.values()))}; got {value!r}")


def class_weight_options(class_weight, classes, engine, y_index):
    """-wi options for the engine labels of a class_weight dict or 'balanced'."""
    if class_weight is None:
        return []
    if isinstance(class_weight, str):
        if class_weight != "balanced":
            raise ValueError(f"class_weight must be a dict, 'balanced' or None; got {class_weight!r}")
        counts = np.bincount(y_index, minlength=len(classes))
        factors = len(y_index) / (len(classes) * counts)
        pairs = zip(engine, factors)
    else:
        pairs = []
        for cls, factor in class_weight.items():
            where = np.flatnonzero(classes == cls)
            if len(where) == 0:
                raise ValueError(f"class_weight names the class {cls!r}, which is not in y")
            pairs.append((engine[where[0]], factor))
    options = []
    for label, factor in pairs:
        options += [f"-w{int(label)}", number_text(factor, "class weight")]
    return options


def check_two_classes(classes):
    if len(classes) < 2:
        raise ValueError(
            f"The classifier needs samples of at least two classes; y holds one class only ({classes[0]!r})."
        )


def write_dataset(path, X, y):
    """Writes X and y as a dataset file of the programs: one line per sample,
    the label, then index:value for every non-zero feature (indices from 1).
    Values are written in full precision, so the programs read back exactly
    the numbers the estimators convert."""
    X = sp.csr_matrix(X, dtype=np.float64)
    X.sum_duplicates()
    X.sort_indices()
    y = np.asarray(y, dtype=np.float64)
    if y.shape != (X.shape[0],):
        raise ValueError("y must hold one label per row of X")
    # The programs refuse NaN and infinite values: a file holding one would
    # be of no use to them.
    bad = np.flatnonzero(~np.isfinite(y))
    if len(bad):
        raise ValueError(f"y holds {y[bad[0]]!r} at row {bad[0]}: the programs read only finite labels")
    bad = np.flatnonzero(~np.isfinite(X.data))
    if len(bad):
        row = int(np.searchsorted(X.indptr, bad[0], side="right") - 1)
        raise ValueError(
            f"X holds {X.data[bad[0]]!r} at row {row}, column {X.indices[bad[0]]}: "
            "the programs read only finite values"
        )
    with open(path, "w") as f:
        for i in range(X.shape[0]):
            lo, hi = X.indptr[i], X.indptr[i + 1]
            parts = [f"{y[i]!r}" if y[i] != int(y[i]) else str(int(y[i]))]
            parts += [f"{c + 1}:{v!r}" for c, v in zip(X.indices[lo:hi], X.data[lo:hi]) if v != 0]
            f.write(" ".join(parts) + "\n")


# Progress lines of the engine, as the programs print them: (pattern, phase,
# done, total) with done and total computed from the match.
_PROGRESS = [
    (re.compile(r"^--- ADD POINTS"), "tree", lambda m, n: 0, lambda m, n: 1),
    (re.compile(r"^CT Max LEV"), "tree", lambda m, n: 1, lambda m, n: 1),
    (
        re.compile(r"^createLocalProbs: level (-?\d+) \[max (-?\d+) min (-?\d+)\]"),
        "local problems",
        lambda m, n: int(m[2]) - int(m[1]) + 1,
        lambda m, n: int(m[2]) - int(m[3]) + 1,
    ),
    (re.compile(r"^train the (\d+) local SVM model \[.*?tot (\d+)"), "local SVMs", lambda m, n: int(m[1]), lambda m, n: int(m[2])),
    (re.compile(r"^(\d+) point tested"), "prediction", lambda m, n: int(m[1]), lambda m, n: n),
    (re.compile(r"^Testing the (\d+)-th point"), "prediction", lambda m, n: int(m[1]) + 1, lambda m, n: n),
    (re.compile(r"^train (\d+)\b"), "editing", lambda m, n: int(m[1]) + 1, lambda m, n: n),
]


class _ProgressLines:
    """Turns the engine's text into calls progress(phase, done, total)."""

    def __init__(self, progress, n):
        self.progress = progress
        self.n = n
        self.pending = ""

    def __call__(self, text):
        lines = (self.pending + text).split("\n")
        self.pending = lines.pop()
        for line in lines:
            for pattern, phase, done, total in _PROGRESS:
                m = pattern.match(line)
                if m:
                    self.progress(phase, done(m, self.n), total(m, self.n))
                    break


def _to_stdout(text):
    # Looked up at every call: contextlib.redirect_stdout and Jupyter replace it.
    sys.stdout.write(text)
    sys.stdout.flush()


@contextlib.contextmanager
def engine_output(verbose, n=0, phase=None, record=None):
    """The engine's text while the block runs: nowhere (verbose false), to
    sys.stdout (verbose true), or as calls verbose(phase, done, total) when
    verbose is a callable. n is the number of samples the call goes through;
    `phase`, when given, is reported done (n of n) at the end of the block,
    for calls whose engine part prints no progress of its own. A list
    `record` also receives the whole text, whatever verbose says. Yields the
    flag the engine gets."""
    if not verbose and record is None:
        yield False
        return
    progress = callable(verbose)
    show = (_ProgressLines(verbose, n) if progress else _to_stdout) if verbose else None

    def sink(text):
        if record is not None:
            record.append(text)
        if show is not None:
            show(text)

    _core.set_output(sink)
    try:
        yield True
        if progress and phase:
            verbose(phase, n, n)
    finally:
        _core.set_output(None)


def unfitted_on_failure(fit):
    """A fit that fails or is interrupted (KeyboardInterrupt) leaves the
    estimator unfitted: every attribute but its parameters is removed."""

    @functools.wraps(fit)
    def guarded(self, *args, **kwargs):
        try:
            return fit(self, *args, **kwargs)
        except BaseException:
            params = set(self.get_params(deep=False))
            for name in list(vars(self)):
                if name not in params:
                    delattr(self, name)
            raise

    return guarded


# An option letter in a program's refusal: "-K", "(-K)", "-w1"; not "-1".
_OPTION_LETTER = re.compile(r"(?<![\w.])-([A-Za-z])(?![A-Za-z])")


def _refused_letter(text):
    """The option a program's refusal is about: the first one after "needs"
    (what a setting lacks), else the first one the text names."""
    at = text.find("needs")
    for start in ((at, 0) if at >= 0 else (0,)):
        found = _OPTION_LETTER.search(text, start)
        if found:
            return found.group(1)
    return None


@contextlib.contextmanager
def parameters_named(estimator, option_parameters):
    """Refusals of the program's option parser, raised inside the block, name
    the estimator's parameter and its value, with the program's text as the
    detail: "selection_models=None is refused: local model selection (-L)
    needs -M, ...". `option_parameters` maps option letters to parameter
    names. Engine failures and other errors pass unchanged."""
    try:
        yield
    except _core.EngineError:
        raise
    except ValueError as error:
        text = str(error)
        name = option_parameters.get(_refused_letter(text))
        if name is None:
            raise
        raise ValueError(f"{name}={getattr(estimator, name)!r} is refused: {text}") from None


def check_positive(estimator, names):
    """Each named parameter must be a positive number."""
    for name in names:
        value = getattr(estimator, name)
        if isinstance(value, bool) or not isinstance(value, numbers.Real) or not value > 0:
            raise ValueError(f"{name} must be positive; got {value!r}")


def set_search_results(estimator, table, params):
    """cv_results_, best_params_, best_score_ and best_index_ of a grid
    search from the engine's table (a dict of arrays and best_index)."""
    best = int(table.pop("best_index"))
    scores = np.asarray(table["mean_test_score"], dtype=np.float64)
    results = {f"param_{p}": np.asarray(table[f"param_{p}"]) for p in params}
    results["mean_test_score"] = scores
    # Rank 1 is the chosen cell, the others by score (the search's tie rule
    # picks among equal scores).
    order = np.argsort(-np.nan_to_num(scores, nan=-np.inf), kind="stable")
    order = np.concatenate(([best], order[order != best]))
    ranks = np.empty(len(scores), dtype=np.int32)
    ranks[order] = np.arange(1, len(scores) + 1)
    results["rank_test_score"] = ranks
    estimator.cv_results_ = results
    estimator.best_index_ = best
    estimator.best_score_ = float(scores[best])
    estimator.best_params_ = {p: results[f"param_{p}"][best].item() for p in params}
