"""Every Python example in the README and docs/ runs as written: a block is
run as a script, a block of pytest tests under pytest (with wicket's
fixtures and examples/thermostat importable), and a block that starts with
"# needs a device:" is compiled only, since it talks to hardware."""

import os
import re
import subprocess
import sys
from pathlib import Path
from typing import List, Tuple

import pytest

ROOT = Path(__file__).resolve().parents[2]
NEEDS_DEVICE = "# needs a device:"


def blocks() -> List[Tuple[str, str]]:
    found = []
    for page in [ROOT / "README.md", *sorted((ROOT / "docs").glob("*.md"))]:
        text = page.read_text()
        for match in re.finditer(r"^```python\n(.*?)^```", text, re.S | re.M):
            line = text.count("\n", 0, match.start()) + 1
            found.append((f"{page.relative_to(ROOT)}:{line}", match.group(1)))
    return found


def test_the_pages_have_examples() -> None:
    # A changed fence or a moved page must not leave the test below with nothing to run.
    assert len(blocks()) >= 6


@pytest.mark.parametrize("where,code", blocks(), ids=[where for where, _ in blocks()])
def test_the_example_runs_as_written(where: str, code: str, tmp_path: Path) -> None:
    if code.startswith(NEEDS_DEVICE):
        compile(code, where, "exec")
        return
    env = dict(os.environ, PYTHONPATH=str(ROOT / "examples" / "thermostat"))
    if re.search(r"^def test_", code, re.M):
        (tmp_path / "test_example.py").write_text(code)
        command = [sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider", str(tmp_path)]
    else:
        (tmp_path / "example.py").write_text(code)
        command = [sys.executable, str(tmp_path / "example.py")]
    done = subprocess.run(command, cwd=tmp_path, env=env, capture_output=True, timeout=120)
    assert done.returncode == 0, f"{where}:\n{done.stdout.decode()}{done.stderr.decode()}"
