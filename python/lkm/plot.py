"""Pictures of what a local machine did (matplotlib, an optional dependency).

Every function draws on `ax` (a new figure when None) and returns the
figure; the plotted collections carry labels ("samples", "centres",
"removed", ...) so that a caller can find the points again. From the shell,
on the programs' own files (written with the Agg backend, no display):

    python -m lkm.plot MODEL DATA out.png            decision regions of a model file
    python -m lkm.plot selection LOG out.png         the -L 1 table of a training's output
    python -m lkm.plot lift DATA PROBABILITIES out.png   gain chart of -b 1 output
    python -m lkm.plot edited DATA EDITED out.png    the samples Ostrel removed
"""

import re
import sys

import numpy as np
import scipy.sparse as sp

try:
    import matplotlib

    if __name__ == "__main__":
        matplotlib.use("Agg")
    import matplotlib.pyplot as plt
except ImportError as error:  # pragma: no cover - depends on the machine
    raise ImportError("lkm.plot needs matplotlib (Debian: python3-matplotlib)") from error


def _axes(ax):
    if ax is None:
        fig, ax = plt.subplots(figsize=(6, 5))
    return ax.figure, ax


def _dense(X):
    X = X.toarray() if sp.issparse(X) else np.asarray(X, dtype=np.float64)
    if X.ndim != 2 or X.shape[1] != 2:
        raise ValueError(f"the picture needs samples of two features; X has shape {X.shape}")
    return X


def local_centres(model):
    """The centres of the local problems of a fitted LocalSVMClassifier (or
    the bytes of a model file): the stored points of rank 0, as a dense
    array of n_features columns, in file order."""
    text = model if isinstance(model, (bytes, bytearray)) else model.model_
    lines = text.decode().splitlines()
    header = {}
    for i, line in enumerate(lines):
        key, _, value = line.partition(" ")
        if key and (key[0].isdigit() or key[0] in "+-"):
            first_point = i
            break
        header[key] = value
    n_points = int(header["n_points"])
    rows = []
    for line in lines[first_point : first_point + n_points]:
        tokens = line.split()
        if int(tokens[1]) != 0:
            continue
        # label, rank, model, count, the features, then the sentinel.
        rows.append({int(i): float(v) for i, v in (t.split(":") for t in tokens[4:-1])})
    width = max([max(r, default=0) for r in rows], default=0)
    if not isinstance(model, (bytes, bytearray)):
        # A loaded model knows its width only when told it.
        width = max(width, getattr(model, "n_features_in_", 0))
    centres = np.zeros((len(rows), width))
    for r, row in enumerate(rows):
        for i, v in row.items():
            centres[r, i - 1] = v
    return centres


def decision_regions(estimator, X, y, ax=None, resolution=200):
    """The predicted class over the box of X (two features), the samples
    coloured by class and, for a LocalSVMClassifier, the local problems'
    centres."""
    X = _dense(X)
    y = np.asarray(y)
    fig, ax = _axes(ax)
    lo, hi = X.min(axis=0), X.max(axis=0)
    pad = 0.05 * np.where(hi > lo, hi - lo, 1)
    gx, gy = np.meshgrid(
        np.linspace(lo[0] - pad[0], hi[0] + pad[0], resolution), np.linspace(lo[1] - pad[1], hi[1] + pad[1], resolution)
    )
    classes = np.asarray(estimator.classes_)
    grid = estimator.predict(np.column_stack([gx.ravel(), gy.ravel()]))
    codes = np.searchsorted(classes, grid).reshape(gx.shape)
    ax.contourf(gx, gy, codes, levels=np.arange(len(classes) + 1) - 0.5, cmap="coolwarm", alpha=0.3)
    ax.scatter(X[:, 0], X[:, 1], c=np.searchsorted(classes, y), cmap="coolwarm", s=12, edgecolors="none", label="samples")
    if hasattr(estimator, "model_"):
        centres = local_centres(estimator)[:, :2]
        ax.scatter(centres[:, 0], centres[:, 1], marker="x", c="black", s=40, label="centres")
    ax.set_title(f"{type(estimator).__name__}: decision regions")
    ax.legend(loc="upper right")
    return fig


def selection_table(text):
    """The -L 1 table of a training's output (`Tovu-SVM-train` without -S 1,
    or `LocalSVMClassifier.selection_log_`): dict with the K, gamma and C
    values and scores[K, gamma, C] in percent."""
    blocks = re.findall(r"^K = (\d+), KP = \d+\nG/C\t(.*)\n((?:[-+0-9.e]+\t.*\n)+)", text, re.M)
    if not blocks:
        raise ValueError("the text holds no model selection table (train with -L 1, not silent)")
    Ks, gammas, Cs, scores = [], None, None, []
    for K, header, rows in blocks:
        Ks.append(int(K))
        Cs = [float(c) for c in header.split()]
        table = [[float(v) for v in row.split()] for row in rows.strip("\n").split("\n")]
        gammas = [r[0] for r in table]
        scores.append([r[1:] for r in table])
    return {"K": Ks, "gamma": gammas, "C": Cs, "scores": np.array(scores)}


def selection_heatmap(table, fig=None):
    """The selection scores as one heatmap per C: K down, gamma across.
    `table` is selection_table's dict or the text it reads."""
    if isinstance(table, str):
        table = selection_table(table)
    scores = table["scores"]
    n_c = scores.shape[2]
    if fig is None:
        fig = plt.figure(figsize=(3.2 * n_c + 1, 3.2))
    axes = fig.subplots(1, n_c, squeeze=False)[0]
    lo, hi = np.nanmin(scores), np.nanmax(scores)
    for c, ax in enumerate(axes):
        image = ax.imshow(scores[:, :, c], vmin=lo, vmax=hi, cmap="viridis", aspect="auto")
        ax.set_title(f"C = {table['C'][c]:g}")
        ax.set_xticks(range(len(table["gamma"])), [f"{g:g}" for g in table["gamma"]])
        ax.set_yticks(range(len(table["K"])), [str(k) for k in table["K"]])
        ax.set_xlabel("gamma")
        if c == 0:
            ax.set_ylabel("K")
        for (i, j), v in np.ndenumerate(scores[:, :, c]):
            ax.text(j, i, f"{v:.1f}", ha="center", va="center", color="white", fontsize=8)
    fig.colorbar(image, ax=list(axes), label="score (%)")
    return fig


def gain_curve(y_true, scores, positive=1):
    """Share of the samples taken (highest scores first) and share of the
    positives among them, both from 0 to 1."""
    y_true = np.asarray(y_true)
    order = np.argsort(-np.asarray(scores, dtype=np.float64), kind="stable")
    hits = (y_true[order] == positive).astype(np.float64)
    taken = np.arange(len(hits) + 1) / max(len(hits), 1)
    found = np.concatenate([[0], np.cumsum(hits)]) / max(hits.sum(), 1)
    return taken, found


def lift_chart(y_true, scores, ax=None, positive=1, top=0.2):
    """Gain chart of probability outputs (`predict_proba`, `-b 1`): the share
    of positives found against the share of samples taken, the diagonal of a
    random order, and the lift at the top share `top` (precision there over
    the positive rate)."""
    fig, ax = _axes(ax)
    taken, found = gain_curve(y_true, scores, positive)
    ax.plot(taken, found, label="model")
    ax.plot([0, 1], [0, 1], "--", color="grey", label="random")
    k = int(np.ceil(top * (len(taken) - 1)))
    lift = found[k] / taken[k] if taken[k] > 0 else float("nan")
    ax.scatter([taken[k]], [found[k]], color="black", zorder=3, label=f"lift {lift:.2f} at {top:.0%}")
    ax.set_xlabel("share of samples, highest score first")
    ax.set_ylabel("share of positives found")
    ax.set_title("gain chart")
    ax.legend(loc="lower right")
    return fig


def removed_samples(X, y, removed, ax=None):
    """A two-feature dataset with the samples an editing removed marked:
    `removed` is a boolean mask (OstrelSampler.removed_) or an OstrelSampler
    fitted on X, y."""
    X = _dense(X)
    y = np.asarray(y)
    mask = np.asarray(getattr(removed, "removed_", removed), dtype=bool)
    fig, ax = _axes(ax)
    classes = np.unique(y)
    kept = ~mask
    ax.scatter(X[kept, 0], X[kept, 1], c=np.searchsorted(classes, y[kept]), cmap="coolwarm", s=12, label="kept")
    ax.scatter(X[mask, 0], X[mask, 1], marker="x", c="black", s=30, label="removed")
    ax.set_title(f"{mask.sum()} of {len(mask)} samples removed")
    ax.legend(loc="upper right")
    return fig


# -- the command line ---------------------------------------------------------

USAGE = __doc__[__doc__.index("    python -m") :]


def _dataset(path, n_features=None):
    from sklearn.datasets import load_svmlight_file

    X, y = load_svmlight_file(path, n_features=n_features)
    return X, y


def _edited_ids(path):
    """Input positions of the samples an edited dataset keeps: its `#id`
    comments (minus the position), or None without them."""
    ids = []
    with open(path) as f:
        for line in f:
            m = re.search(r"#(-?\d+)", line)
            if m is None:
                return None
            ids.append(-int(m.group(1)))
    return ids


def figure_from_files(args):
    """The figure a command line (without the output file) asks for, or None
    for a command line that is not one of the forms above."""
    from .local_svm import load_model

    if args and args[0] == "selection" and len(args) == 2:
        with open(args[1]) as f:
            fig = selection_heatmap(f.read())
    elif args and args[0] == "lift" and len(args) == 3:
        _, y = _dataset(args[1])
        fig = lift_chart(y, np.loadtxt(args[2], ndmin=1))
    elif args and args[0] == "edited" and len(args) == 3:
        X, y = _dataset(args[1])
        ids = _edited_ids(args[2])
        if ids is None:
            # Method 0's side file: one flag per input sample, 1 removed.
            mask = np.loadtxt(args[2] + ".id", ndmin=1).astype(bool)
        else:
            mask = np.ones(len(y), dtype=bool)
            mask[ids] = False
        fig = removed_samples(X, y, mask)
    elif len(args) == 2 and args[0] not in ("selection", "lift", "edited"):
        clf = load_model(args[0])
        # A loaded model takes any width; the regions need two features.
        X, y = _dataset(args[1])
        if X.shape[1] < 2:
            X, y = _dataset(args[1], n_features=2)
        fig = decision_regions(clf, X, y)
    else:
        return None
    return fig


def main(argv=None):
    args = list(sys.argv[1:] if argv is None else argv)
    fig = figure_from_files(args[:-1]) if len(args) >= 3 else None
    if fig is None:
        sys.stderr.write("usage:\n" + USAGE)
        return 2
    fig.savefig(args[-1], dpi=100)
    return 0


if __name__ == "__main__":
    sys.exit(main())
