"""pip's build of the Python module: CMake builds python/zinto.cpp and the
library as `make` does, and the install puts them in site-packages as

    zinto.cpython-*.so            the module
    zinto.pyi                     its type stub
    zinto.libs/3476d9283757a97e95081e5cd39273c2.so   the library, found from the module

  pip install --no-build-isolation .                 (in a venv)
  pip install --no-build-isolation --no-deps --target DIR .

$CXX chooses the compiler (clang++ when there is one, as `make`);
$CMAKE_BUILD_PARALLEL_LEVEL the build's jobs; $ZINTO_BUILD_DIR an already
configured build folder to build the module in instead of a fresh one in
build-pip/.
"""

import os
import shutil
import subprocess
import sys

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

ROOT = os.path.dirname(os.path.abspath(__file__))
LIBRARY = "3476d9283757a97e95081e5cd39273c2.so"


class CMakeBuild(build_ext):
    def build_extension(self, ext):
        build = os.environ.get("ZINTO_BUILD_DIR")
        if not build:
            build = os.path.abspath(os.path.join(self.build_temp, "cmake"))
            configure = ["cmake", "-S", ROOT, "-B", build, "-DCMAKE_BUILD_TYPE=Release", "-DZINTO_BUILD_TESTS=OFF",
                         "-DZINTO_BUILD_BENCH=OFF", "-DPython_EXECUTABLE=" + sys.executable]
            if shutil.which("ninja"):
                configure += ["-G", "Ninja"]
            compiler = os.environ.get("CXX") or shutil.which("clang++")
            if compiler:
                configure.append("-DCMAKE_CXX_COMPILER=" + compiler)
            subprocess.check_call(configure)
        subprocess.check_call(["cmake", "--build", build, "--target", "zinto_python"])

        module = self.get_ext_fullpath(ext.name)
        folder = os.path.dirname(module)
        os.makedirs(os.path.join(folder, "zinto.libs"), exist_ok=True)
        shutil.copyfile(os.path.join(build, "python", os.path.basename(module)), module)
        shutil.copymode(os.path.join(build, "python", os.path.basename(module)), module)
        shutil.copyfile(os.path.join(ROOT, "python", "zinto.pyi"), os.path.join(folder, "zinto.pyi"))
        shutil.copyfile(os.path.join(build, LIBRARY), os.path.join(folder, "zinto.libs", LIBRARY))


# Only the module: the source tree's folders are not Python packages. Built
# in build-pip/, apart from make's build/.
setup(ext_modules=[Extension("zinto", sources=[])], cmdclass={"build_ext": CMakeBuild}, packages=[], py_modules=[],
      options={"build": {"build_base": "build-pip"}})
