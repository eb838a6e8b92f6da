"""The extension zubrix._zubrix for pip: built by the project's CMake build
(its target zubrix_python, the library linked in statically) for the Python
that runs this, and copied where setuptools puts extensions. Everything else
is in pyproject.toml."""
import os
import pathlib
import re
import subprocess
import sys

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

TOP = pathlib.Path(__file__).resolve().parent


def version():
    """The library's version, from the macros of its C header."""
    header = (TOP / "include" / "zubrix" / "zubrix_c.h").read_text()
    return ".".join(re.search(rf"#define ZUBRIX_VERSION_{part} (\d+)", header).group(1)
                    for part in ("MAJOR", "MINOR", "PATCH"))


class CMakeBuild(build_ext):
    def build_extension(self, extension):
        tree = pathlib.Path(self.build_temp).resolve() / "cmake"
        jobs = os.environ.get("CMAKE_BUILD_PARALLEL_LEVEL") or str(len(os.sched_getaffinity(0)))
        subprocess.run(["cmake", "-S", str(TOP), "-B", str(tree), "-DCMAKE_BUILD_TYPE=Release", "-DZUBRIX_TESTS=OFF",
                        f"-DPython3_EXECUTABLE={sys.executable}"], check=True)
        subprocess.run(["cmake", "--build", str(tree), "--target", "zubrix_python", "-j", jobs], check=True)
        built = next((tree / "python" / "zubrix").glob("_zubrix.*.so"))
        self.copy_file(str(built), self.get_ext_fullpath(extension.name))


setup(version=version(), ext_modules=[Extension("zubrix._zubrix", sources=[])], cmdclass={"build_ext": CMakeBuild})
