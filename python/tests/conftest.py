import os
import subprocess
from pathlib import Path

import numpy as np
import pytest


def ring(n, seed):
    """Two classes no straight line separates: +1 inside the ring 0.5 <= r <= 1."""
    rng = np.random.default_rng(seed)
    X = rng.uniform(-1.5, 1.5, size=(n, 2))
    r2 = (X**2).sum(axis=1)
    y = np.where((r2 >= 0.25) & (r2 <= 1.0), 1, -1)
    flip = rng.random(n) < 0.03
    y[flip] = -y[flip]
    return X, y


@pytest.fixture(scope="session")
def ring_data():
    X, y = ring(500, 7)
    return X[:350], y[:350], X[350:], y[350:]


@pytest.fixture(scope="session")
def sparse_data():
    """Sparse samples with a few hundred features, labels -1/+1."""
    rng = np.random.default_rng(3)
    n, d = 300, 200
    X = np.zeros((n, d))
    y = np.where(rng.random(n) < 0.4, 1, -1)
    for i in range(n):
        cols = rng.choice(d, size=8, replace=False)
        X[i, cols] = rng.random(8)
        if y[i] == 1:
            X[i, :5] += rng.random(5)
    return X[:220], y[:220], X[220:], y[220:]


class Programs:
    """Runs the suite's programs from the build's bin folder."""

    def __init__(self, bin_dir):
        self.bin_dir = Path(bin_dir)

    def run(self, name, *args):
        result = subprocess.run(
            [str(self.bin_dir / name), *map(str, args)], capture_output=True, text=True, timeout=600
        )
        assert result.returncode == 0, f"{name} {args} failed:\n{result.stdout}\n{result.stderr}"
        return result


@pytest.fixture(scope="session")
def programs():
    bin_dir = os.environ.get("LKM_BIN_DIR")
    assert bin_dir, "LKM_BIN_DIR must name the folder of the built programs"
    return Programs(bin_dir)
