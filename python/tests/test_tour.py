"""The tour of examples/ runs as the README shows it and saves its figures."""

import os
import re
import subprocess
import sys
from pathlib import Path

import pytest

pytest.importorskip("matplotlib")


def test_the_tour_runs_and_saves_its_figures(tmp_path):
    source = Path(os.environ["LKM_SOURCE_DIR"])
    out = tmp_path / "tour"
    result = subprocess.run(
        [sys.executable, str(source / "examples" / "tour.py"), str(out)], capture_output=True, text=True, cwd=tmp_path
    )
    assert result.returncode == 0, result.stderr
    text = result.stdout
    # Accuracy against K, the selection's choice, the editing.
    assert len(re.findall(r"^\d+ +\d+  0\.\d{3}$", text, re.M)) == 5
    assert re.search(r"^selection chose C \S+, gamma \S+, K \d+: test accuracy 0\.\d{3}$", text, re.M)
    removed = re.search(r"^OstrelSampler removed (\d+) samples, (\d+) of them flipped$", text, re.M)
    assert removed and 0 < int(removed[2]) <= int(removed[1])
    for name in ("regions", "lift", "selection", "removed"):
        assert (out / f"{name}.png").read_bytes().startswith(b"\x89PNG")
    # Nothing but the figures.
    assert sorted(p.name for p in tmp_path.rglob("*")) == sorted(
        ["tour", "lift.png", "regions.png", "removed.png", "selection.png"]
    )
