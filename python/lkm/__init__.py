"""Local kernel machines for scikit-learn: the engine of the Tovu-SVM, Kelmo and
KelmoSVM programs, on numpy arrays and scipy.sparse matrices."""

from ._base import write_dataset
from .knn import KelmoClassifier, KelmoSVMClassifier
from .local_svm import LocalSVMClassifier, load_model

__all__ = [
    "LocalSVMClassifier",
    "KelmoClassifier",
    "KelmoSVMClassifier",
    "load_model",
    "write_dataset",
]
