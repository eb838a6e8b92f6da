"""The build backend of the Python package zubrix, for pip (PEP 517), kept
in the repository (pyproject.toml names it with backend-path), so that
`pip install .` needs nothing that pip would have to download: no
setuptools, no wheel, only CMake and the C and C++ compilers that build the
library, for any CPython 3.10 or later.

build_wheel runs the project's CMake build for the Python that runs it (the
target zubrix_python: the extension, with the library linked in
statically, and the package's files, gathered in BUILD/python/zubrix) and
zips that folder with the wheel's METADATA, WHEEL and RECORD by hand.
build_sdist packs what that build reads. CMAKE_BUILD_PARALLEL_LEVEL sets
the build's jobs (all cores when not set).
"""
import base64
import hashlib
import io
import os
import pathlib
import re
import subprocess
import sys
import sysconfig
import tarfile
import tempfile
import time
import zipfile

TOP = pathlib.Path(__file__).resolve().parents[2]
NAME = "zubrix"

# What the CMake build reads, for the source distribution.
SOURCES = ["CMakeLists.txt", "LICENSE", "README.md", "pyproject.toml", "cmake", "docs", "examples", "include",
           "python", "src"]


def _version():
    """The library's version, from the macros of its C header."""
    header = (TOP / "include" / "zubrix" / "zubrix_c.h").read_text()
    return ".".join(re.search(rf"#define ZUBRIX_VERSION_{part} (\d+)", header).group(1)
                    for part in ("MAJOR", "MINOR", "PATCH"))


def _metadata():
    """The core metadata (version 2.1), with docs/python.md as the description."""
    lines = [
        "Metadata-Version: 2.1",
        f"Name: {NAME}",
        f"Version: {_version()}",
        "Summary: Context-mixing compression in the manner of the lzma module",
        "Author: The zubrix developers",
        "License: MIT",
        "Requires-Python: >=3.10",
        "Classifier: License :: OSI Approved :: MIT License",
        "Classifier: Operating System :: POSIX :: Linux",
        "Classifier: Programming Language :: C",
        "Classifier: Programming Language :: Python :: 3",
        "Classifier: Topic :: System :: Archiving :: Compression",
        "Description-Content-Type: text/markdown",
    ]
    return "\n".join(lines) + "\n\n" + (TOP / "docs" / "python.md").read_text(encoding="utf-8")


def _tag():
    """The wheel's tag for this interpreter: cp311-cp311-linux_x86_64."""
    python = f"cp{sys.version_info.major}{sys.version_info.minor}"
    soabi = sysconfig.get_config_var("SOABI") or ""  # cpython-311-x86_64-linux-gnu, cpython-313t-...
    abi = "cp" + soabi.split("-")[1] if soabi.startswith("cpython-") else python
    platform = re.sub(r"[^A-Za-z0-9]", "_", sysconfig.get_platform())
    return f"{python}-{abi}-{platform}"


def _build_extension(tree):
    """Runs the CMake build into tree; returns the folder of the package."""
    jobs = os.environ.get("CMAKE_BUILD_PARALLEL_LEVEL") or str(len(os.sched_getaffinity(0)))
    subprocess.run(["cmake", "-S", str(TOP), "-B", str(tree), "-DCMAKE_BUILD_TYPE=Release", "-DZUBRIX_TESTS=OFF",
                    f"-DPython3_EXECUTABLE={sys.executable}"], check=True, stdout=sys.stderr)
    subprocess.run(["cmake", "--build", str(tree), "--target", "zubrix_python", "-j", jobs], check=True,
                   stdout=sys.stderr)
    package = tree / "python" / NAME
    if not any(package.glob("_zubrix.*.so")):
        raise RuntimeError("the CMake build made no extension: are Python's headers installed (python3-dev)?")
    return package


def _record_line(path, data):
    digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
    return f"{path},sha256={digest},{len(data)}"


def _zip_info(path):
    info = zipfile.ZipInfo(path, date_time=time.gmtime(_source_date())[:6])
    info.external_attr = 0o644 << 16
    info.compress_type = zipfile.ZIP_DEFLATED
    return info


def _source_date():
    """SOURCE_DATE_EPOCH when set, so that the same sources give the same archives."""
    return max(int(os.environ.get("SOURCE_DATE_EPOCH", "315532800")), 315532800)


# PEP 517 hooks

def get_requires_for_build_wheel(config_settings=None):
    return []


def get_requires_for_build_sdist(config_settings=None):
    return []


def prepare_metadata_for_build_wheel(metadata_directory, config_settings=None):
    dist_info = f"{NAME}-{_version()}.dist-info"
    folder = pathlib.Path(metadata_directory) / dist_info
    folder.mkdir(parents=True, exist_ok=True)
    (folder / "METADATA").write_text(_metadata(), encoding="utf-8")
    return dist_info


def build_wheel(wheel_directory, config_settings=None, metadata_directory=None):
    tag = _tag()
    version = _version()
    dist_info = f"{NAME}-{version}.dist-info"
    wheel_name = f"{NAME}-{version}-{tag}.whl"
    with tempfile.TemporaryDirectory(prefix="zubrix-build-") as scratch:
        package = _build_extension(pathlib.Path(scratch))
        files = [(f"{NAME}/{path.name}", path.read_bytes()) for path in sorted(package.iterdir()) if path.is_file()]
    files += [
        (f"{dist_info}/METADATA", _metadata().encode()),
        (f"{dist_info}/WHEEL", (f"Wheel-Version: 1.0\nGenerator: {NAME}_build\nRoot-Is-Purelib: false\n"
                                f"Tag: {tag}\n").encode()),
        (f"{dist_info}/LICENSE", (TOP / "LICENSE").read_bytes()),
    ]
    record = [_record_line(path, data) for path, data in files] + [f"{dist_info}/RECORD,,"]
    files.append((f"{dist_info}/RECORD", ("\n".join(record) + "\n").encode()))
    target = pathlib.Path(wheel_directory) / wheel_name
    with zipfile.ZipFile(target, "w") as wheel:
        for path, data in files:
            info = _zip_info(path)
            if path.endswith(".so"):
                info.external_attr = 0o755 << 16
            wheel.writestr(info, data)
    return wheel_name


def build_sdist(sdist_directory, config_settings=None):
    base = f"{NAME}-{_version()}"
    name = f"{base}.tar.gz"

    def normalized(info):
        parts = pathlib.PurePath(info.name).parts
        if "__pycache__" in parts or parts[1:3] == ("python", "tests"):
            return None
        info.uid = info.gid = 0
        info.uname = info.gname = ""
        info.mtime = _source_date()
        return info

    with tarfile.open(pathlib.Path(sdist_directory) / name, "w:gz", format=tarfile.PAX_FORMAT) as sdist:
        for part in SOURCES:
            sdist.add(TOP / part, arcname=f"{base}/{part}", filter=normalized)
        metadata = _metadata().encode()
        info = tarfile.TarInfo(f"{base}/PKG-INFO")
        info.size, info.mode, info.mtime = len(metadata), 0o644, _source_date()
        sdist.addfile(info, io.BytesIO(metadata))
    return name
