#!/bin/sh
# pip builds and installs the Python module from a copy of the source tree,
# offline, with Debian's setuptools (--no-build-isolation), into a virtual
# environment that sees Debian's packages; the installed module then
# round-trips a tar through zubrix.open, and python3 -m zubrix runs.
# Usage: python_pip_test.sh SOURCE_DIR PYTHON
set -eu
source=$1 python=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*"; exit 1; }

"$python" -m venv --system-site-packages "$work/env" > /dev/null 2>&1 || { echo "python3-venv is not installed"; exit 77; }
"$work/env/bin/python" -m pip --version > /dev/null 2>&1 || { echo "python3-pip is not installed"; exit 77; }
mkdir "$work/source"
for part in CMakeLists.txt LICENSE README.md MANIFEST.in pyproject.toml setup.py cmake docs examples include python src; do
    cp -R "$source/$part" "$work/source/"
done
(cd "$work" && "$work/env/bin/python" -m pip install --no-build-isolation --no-index ./source > pip.log 2>&1) ||
    { tail -30 "$work/pip.log"; fail "pip install"; }
cd "$work"
"$work/env/bin/python" -c '
import io, sys, tarfile, zubrix
assert zubrix.__file__.startswith(sys.argv[1]), zubrix.__file__
data = io.BytesIO()
with zubrix.open(data, "wb", 0) as f, tarfile.open(fileobj=f, mode="w|") as tar:
    tar.add(sys.argv[2], arcname="README.md")
data.seek(0)
with zubrix.open(data) as f, tarfile.open(fileobj=f, mode="r|") as tar:
    assert tar.extractfile(tar.next()).read() == open(sys.argv[2], "rb").read()
' "$work/env" "$source/README.md" || fail "the module pip installed"
"$work/env/bin/python" -m zubrix -0 -c "$source/README.md" | "$work/env/bin/python" -m zubrix -d | cmp - "$source/README.md" ||
    fail "python -m zubrix"
echo "pip install --no-build-isolation: OK"
