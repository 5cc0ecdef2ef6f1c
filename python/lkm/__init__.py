"""Local kernel machines for scikit-learn: the engine of the Tovu-SVM, Kelmo,
KelmoSVM and Ostrel programs, on numpy arrays and scipy.sparse matrices."""

# The engine first: without it (the source folder before a build) the
# modules below would fail with a circular-import message instead.
try:
    from . import _core
except ImportError as error:
    raise ImportError(
        "lkm's engine lkm._core is not built: build the package first (see README: "
        "pip install --no-build-isolation . or PYTHONPATH=build/python after the CMake build)"
    ) from error

from ._base import write_dataset
from ._core import EngineError, __version__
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
