"""`pip install clients/python` with no package index at all (as on a
machine without network): the package's own build backend needs nothing
from outside, and the wheel holds the package and true metadata."""

import base64
import hashlib
import pathlib
import shutil
import subprocess
import sys
import zipfile

import pytest

SOURCE = pathlib.Path(__file__).resolve().parents[1]
OFFLINE = {"PIP_NO_INDEX": "1", "PIP_DISABLE_PIP_VERSION_CHECK": "1", "PIP_NO_CACHE_DIR": "1"}


def pip_available():
    return subprocess.run([sys.executable, "-m", "pip", "--version"], capture_output=True).returncode == 0


needs_pip = pytest.mark.skipif(not pip_available(), reason=f"{sys.executable} has no pip (Debian: python3-pip)")


def run(*args, cwd=None):
    import os

    env = dict(os.environ, **OFFLINE)
    p = subprocess.run(list(args), capture_output=True, text=True, env=env, cwd=cwd, timeout=120)
    assert p.returncode == 0, f"{args}:\n{p.stdout}\n{p.stderr}"
    return p


@pytest.fixture
def tree(tmp_path):
    """A copy of the package source (a build writes nothing into the repository)."""
    dst = tmp_path / "src"
    shutil.copytree(SOURCE, dst, ignore=shutil.ignore_patterns("tests", "__pycache__", "*.egg-info", "build"))
    return dst


@needs_pip
def test_wheel_builds_offline_with_the_package_and_its_metadata(tree, tmp_path):
    out = tmp_path / "wheels"
    run(sys.executable, "-m", "pip", "wheel", "--no-index", "--no-deps", "-w", str(out), str(tree))
    (wheel,) = out.glob("camclient-*-py3-none-any.whl")
    with zipfile.ZipFile(wheel) as z:
        names = set(z.namelist())
        sources = {p.relative_to(SOURCE).as_posix() for p in (SOURCE / "camclient").glob("*.py")}
        assert sources <= names and sources, (sources, names)
        info = next(n.split("/")[0] for n in names if n.endswith(".dist-info/METADATA"))
        meta = z.read(f"{info}/METADATA").decode()
        assert "Name: camclient\n" in meta and "Requires-Dist: numpy\n" in meta, meta
        # Every file is in RECORD with its true hash and size.
        record = [l.split(",") for l in z.read(f"{info}/RECORD").decode().splitlines()]
        listed = {r[0] for r in record}
        assert listed == names, names ^ listed
        for name, digest, size in record:
            if name.endswith("RECORD"):
                continue
            data = z.read(name)
            want = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
            assert (digest, int(size)) == (f"sha256={want}", len(data)), name


@needs_pip
def test_pip_install_offline_into_a_fresh_environment(tree, tmp_path):
    venv = tmp_path / "venv"
    p = subprocess.run([sys.executable, "-m", "venv", "--system-site-packages", str(venv)], capture_output=True, text=True)
    if p.returncode != 0:
        pytest.skip(f"no venv module: {p.stderr.strip()[-200:]} (Debian: python3-venv)")
    py = str(venv / "bin" / "python")
    run(py, "-m", "pip", "install", "--no-index", str(tree))
    where = run(py, "-c", "import camclient; print(camclient.__file__)", cwd=tmp_path).stdout.strip()
    assert str(venv) in where, where
