"""Local kernel machines for scikit-learn: the engine of the Tovu-SVM, Kelmo,
KelmoSVM and Ostrel programs, on numpy arrays and scipy.sparse matrices."""

from ._base import write_dataset
from ._core import EngineError
from .knn import KelmoClassifier, KelmoSVMClassifier
from .local_svm import LocalSVMClassifier, load_model
from .sampler import OstrelSampler

__all__ = [
    "LocalSVMClassifier",
    "KelmoClassifier",
    "KelmoSVMClassifier",
    "OstrelSampler",
    "EngineError",
    "load_model",
    "write_dataset",
]
