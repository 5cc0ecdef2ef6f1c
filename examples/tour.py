"""A short tour of the Python package on the shipped ring example.

Run it from the source folder after the build (see README):

    PYTHONPATH=build/python /usr/bin/python3 examples/tour.py [OUT_DIR]

It trains local SVMs on the ring, shows the test accuracy against K, flips
some training labels and lets OstrelSampler edit them out again, and saves
its pictures into OUT_DIR (default build/tour).
"""

import sys
from pathlib import Path

import matplotlib

matplotlib.use("Agg")

import numpy as np  # noqa: E402
from sklearn.datasets import load_svmlight_file  # noqa: E402

import lkm  # noqa: E402
from lkm import plot  # noqa: E402

here = Path(__file__).resolve().parent
out = Path(sys.argv[1]) if len(sys.argv) > 1 else Path("build") / "tour"
out.mkdir(parents=True, exist_ok=True)

X, y = load_svmlight_file(str(here / "train.txt"))
Xt, yt = load_svmlight_file(str(here / "test.txt"), n_features=X.shape[1])
X, Xt = X.toarray(), Xt.toarray()
print(f"ring: {len(y)} training and {len(yt)} test samples, {X.shape[1]} features")

# 1. One SVM per neighbourhood of K samples: small K follows the ring closely.
print("\nK     local SVMs  test accuracy")
for K in (25, 50, 100, 200, 400):
    clf = lkm.LocalSVMClassifier(K=K).fit(X, y)
    print(f"{K:<5} {clf.n_local_models_:>10}  {clf.score(Xt, yt):.3f}")

clf = lkm.LocalSVMClassifier(K=100, probability=True).fit(X, y)
plot.decision_regions(clf, X, y).savefig(out / "regions.png")
plot.lift_chart(yt, clf.predict_proba(Xt)[:, list(clf.classes_).index(1)]).savefig(out / "lift.png")

# 2. Model selection chooses C, gamma and K on sampled neighbourhoods.
chosen = lkm.LocalSVMClassifier(
    selection="local", selection_models=5, C_grid=[1, 10, 100], gamma_grid=[-0.1, -0.5, 1], K_grid=[50, 100, 200]
).fit(X, y)
print(f"\nselection chose C {chosen.selected_['C']:g}, gamma {chosen.selected_['gamma']:g}, K {chosen.selected_['K']}:"
      f" test accuracy {chosen.score(Xt, yt):.3f}")
plot.selection_heatmap(chosen.selection_log_).savefig(out / "selection.png")

# 3. Noisy labels: flip 10 % of them, then let the local machine edit them out.
rng = np.random.default_rng(0)
flipped = rng.random(len(y)) < 0.10
noisy = np.where(flipped, -y, y)
print(f"\n{flipped.sum()} training labels flipped")
print(f"trained on the noisy labels: test accuracy {lkm.LocalSVMClassifier(K=50).fit(X, noisy).score(Xt, yt):.3f}")
sampler = lkm.OstrelSampler(K=50)
X_kept, y_kept = sampler.fit_resample(X, noisy)
caught = (sampler.removed_ & flipped).sum()
print(f"OstrelSampler removed {sampler.removed_.sum()} samples, {caught} of them flipped")
print(f"trained on the edited set: test accuracy {lkm.LocalSVMClassifier(K=50).fit(X_kept, y_kept).score(Xt, yt):.3f}")
plot.removed_samples(X, noisy, sampler).savefig(out / "removed.png")

print(f"\nfigures in {out}/: regions.png lift.png selection.png removed.png")
