"""The package's own build backend (PEP 517 and PEP 660), standard library
only: pip builds the wheel without fetching anything, so `pip install
clients/python` works offline, build isolation or not.

The wheel holds the `camclient` package and its metadata from pyproject.toml.
"""

import base64
import hashlib
import io
import os
import pathlib
import tarfile
import zipfile

try:
    import tomllib
except ImportError:  # Python before 3.11
    tomllib = None

HERE = pathlib.Path(__file__).resolve().parent.parent
PACKAGE = "camclient"


def _project():
    if tomllib is None:
        raise RuntimeError("building camclient needs Python 3.11 or newer (tomllib); with an older Python "
                           "put clients/python on sys.path instead")
    with open(HERE / "pyproject.toml", "rb") as f:
        return tomllib.load(f)["project"]


def _metadata(project):
    lines = [
        "Metadata-Version: 2.1",
        f"Name: {project['name']}",
        f"Version: {project['version']}",
        f"Summary: {project.get('description', '')}",
    ]
    if "requires-python" in project:
        lines.append(f"Requires-Python: {project['requires-python']}")
    lines += [f"Requires-Dist: {d}" for d in project.get("dependencies", [])]
    readme = project.get("readme")
    text = (HERE / readme).read_text(encoding="utf-8") if readme else ""
    if text:
        lines.append("Description-Content-Type: text/markdown")
    return "\n".join(lines) + "\n\n" + text


def _dist_name(project):
    return f"{project['name'].replace('-', '_')}-{project['version']}"


def _package_files():
    for p in sorted((HERE / PACKAGE).rglob("*.py")):
        yield p.relative_to(HERE).as_posix(), p.read_bytes()


def _record_line(name, data):
    digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
    return f"{name},sha256={digest},{len(data)}"


def _write_wheel(wheel_directory, files, project):
    dist = _dist_name(project)
    info = f"{dist}.dist-info"
    files = list(files) + [
        (f"{info}/METADATA", _metadata(project).encode("utf-8")),
        (f"{info}/WHEEL", b"Wheel-Version: 1.0\nGenerator: camclient-backend\nRoot-Is-Purelib: true\n"
                          b"Tag: py3-none-any\n"),
    ]
    record = "\n".join(_record_line(n, d) for n, d in files) + f"\n{info}/RECORD,,\n"
    name = f"{dist}-py3-none-any.whl"
    with zipfile.ZipFile(os.path.join(wheel_directory, name), "w", zipfile.ZIP_DEFLATED) as z:
        for n, d in files + [(f"{info}/RECORD", record.encode("utf-8"))]:
            z.writestr(zipfile.ZipInfo(n, date_time=(2020, 1, 1, 0, 0, 0)), d)
    return name


def get_requires_for_build_wheel(config_settings=None):
    return []


def get_requires_for_build_sdist(config_settings=None):
    return []


def get_requires_for_build_editable(config_settings=None):
    return []


def build_wheel(wheel_directory, config_settings=None, metadata_directory=None):
    return _write_wheel(wheel_directory, _package_files(), _project())


def build_editable(wheel_directory, config_settings=None, metadata_directory=None):
    """A wheel whose .pth file puts the source tree on sys.path."""
    project = _project()
    pth = (f"{_dist_name(project)}.pth", (str(HERE) + "\n").encode("utf-8"))
    return _write_wheel(wheel_directory, [pth], project)


def build_sdist(sdist_directory, config_settings=None):
    project = _project()
    dist = _dist_name(project)
    name = f"{dist}.tar.gz"
    members = [("PKG-INFO", _metadata(project).encode("utf-8"))]
    for rel in ("pyproject.toml", "README.md", "_build/backend.py"):
        members.append((rel, (HERE / rel).read_bytes()))
    members += list(_package_files())
    with tarfile.open(os.path.join(sdist_directory, name), "w:gz", format=tarfile.PAX_FORMAT) as t:
        for rel, data in members:
            ti = tarfile.TarInfo(f"{dist}/{rel}")
            ti.size = len(data)
            ti.mtime = 1577836800
            t.addfile(ti, io.BytesIO(data))
    return name
