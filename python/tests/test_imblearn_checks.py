"""imbalanced-learn's own sampler checks on OstrelSampler."""

import pytest

imblearn_checks = pytest.importorskip("imblearn.utils.estimator_checks")

import lkm  # noqa: E402


@imblearn_checks.parametrize_with_checks([lkm.OstrelSampler()])
def test_imblearn_compatible(estimator, check):
    check(estimator)


def test_pandas_rows_come_back_with_their_index_and_a_pipeline_edits_before_fitting(ring_data):
    pd = pytest.importorskip("pandas")
    from imblearn.pipeline import make_pipeline

    X, y, Xt, yt = ring_data
    df = pd.DataFrame(X, columns=["a", "b"], index=[f"s{i}" for i in range(len(X))])
    labels = pd.Series(y, index=df.index, name="label")
    sampler = lkm.OstrelSampler(method="knn_majority", K=7)
    X_kept, y_kept = sampler.fit_resample(df, labels)
    assert list(X_kept.columns) == ["a", "b"] and y_kept.name == "label"
    assert list(X_kept.index) == list(y_kept.index) == [f"s{i}" for i in sampler.sample_indices_]
    assert list(sampler.get_feature_names_out()) == ["a", "b"]
    # In a pipeline the classifier trains on the kept samples only.
    pipe = make_pipeline(lkm.OstrelSampler(method="knn_majority", K=7), lkm.LocalSVMClassifier(K=60)).fit(X, y)
    alone = lkm.LocalSVMClassifier(K=60).fit(X[sampler.sample_indices_], y[sampler.sample_indices_])
    assert pipe[-1].model_ == alone.model_
