"""scikit-learn's estimator checks on every estimator of the package."""

import pytest
from sklearn.utils.estimator_checks import parametrize_with_checks

import lkm

ESTIMATORS = [lkm.LocalSVMClassifier(), lkm.KelmoClassifier(), lkm.KelmoSVMClassifier(), lkm.OstrelSampler()]

# Checks that cannot apply, by estimator class and check name, with the reason.
SKIPPED = {}


@parametrize_with_checks(ESTIMATORS)
def test_sklearn_compatible(estimator, check):
    name = getattr(check, "func", check).__name__
    reason = SKIPPED.get((type(estimator).__name__, name))
    if reason:
        pytest.skip(reason)
    check(estimator)
