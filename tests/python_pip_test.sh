#!/bin/sh
# pip builds and installs the Python module offline (--no-index) through the
# build backend kept in the repository, which needs no package from
# outside: from a copy of the source tree with pip's build isolation, for
# each Python given and for the python3 first on PATH when that is another
# interpreter (one that cannot import setuptools or wheel is the case this
# guards); then from the source distribution the backend makes, without
# build isolation. Each installed module round-trips a tar through
# zubrix.open, and python3 -m zubrix runs.
# Usage: python_pip_test.sh SOURCE_DIR PYTHON...
set -eu
source=$1
shift
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*"; exit 1; }
export CMAKE_BUILD_PARALLEL_LEVEL=2 PIP_DISABLE_PIP_VERSION_CHECK=1 PIP_ROOT_USER_ACTION=ignore

mkdir "$work/source"
for part in CMakeLists.txt LICENSE README.md pyproject.toml cmake docs examples include python src; do
    cp -R "$source/$part" "$work/source/"
done
rm -rf "$work/source/python/tests"

# The interpreters, each once.
pythons=""
seen=""
for candidate in "$@" "$(command -v python3 || true)"; do
    [ -n "$candidate" ] || continue
    real=$("$candidate" -c 'import os, sys; print(os.path.realpath(sys.executable))' 2> /dev/null) || continue
    case " $seen " in *" $real "*) continue ;; esac
    seen="$seen $real"
    if ! "$real" -c 'import sys; sys.exit(sys.version_info < (3, 10))'; then
        echo "skipped: $real is older than 3.10"
    elif ! "$real" -m pip --version > /dev/null 2>&1; then
        echo "skipped: $real has no pip"
    elif ! "$real" -c 'import os, sys, sysconfig; sys.exit(not os.path.exists(os.path.join(sysconfig.get_paths()["include"], "Python.h")))'; then
        echo "skipped: $real has no headers (Debian: python3-dev)"
    else
        pythons="$pythons $real"
    fi
done
[ -n "$pythons" ] || { echo "no Python with pip and headers"; exit 77; }

# Installs with pip's arguments into $work/$2 with Python $1, then uses it.
install_and_use() {
    python=$1 target=$work/$2
    shift 2
    (cd "$work" && "$python" -m pip install --no-index --target "$target" "$@" > "$target.log" 2>&1) ||
        { tail -30 "$target.log"; fail "$python -m pip install $*"; }
    PYTHONPATH=$target "$python" -c '
import io, sys, tarfile, zubrix
assert zubrix.__file__.startswith(sys.argv[1]), zubrix.__file__
data = io.BytesIO()
with zubrix.open(data, "wb", 0) as f, tarfile.open(fileobj=f, mode="w|") as tar:
    tar.add(sys.argv[2], arcname="README.md")
data.seek(0)
with zubrix.open(data) as f, tarfile.open(fileobj=f, mode="r|") as tar:
    assert tar.extractfile(tar.next()).read() == open(sys.argv[2], "rb").read()
' "$target" "$source/README.md" || fail "the module that $python -m pip install $* installed"
    PYTHONPATH=$target "$python" -m zubrix -0 -c "$source/README.md" | PYTHONPATH=$target "$python" -m zubrix -d |
        cmp - "$source/README.md" || fail "python -m zubrix installed by $python"
    echo "$python -m pip install $*: OK"
}

number=0
for python in $pythons; do
    number=$((number + 1))
    install_and_use "$python" "tree$number" ./source
done

first=${pythons# }
first=${first%% *}
sdist=$(cd "$work/source" && "$first" -c '
import sys
sys.path.insert(0, "python/build_backend")
import zubrix_build
print(zubrix_build.build_sdist(sys.argv[1]))' "$work") || fail "build_sdist"
install_and_use "$first" sdist --no-build-isolation "./$sdist"
