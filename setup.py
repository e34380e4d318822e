"""The Python module quilloran, built by CMake for `pip install .` and `python3 -m build`.

The compiled module (the target quilloran_python) and its Python submodules (the
folder quilloran/, with the Pillow plugin) are copied from the CMake tree into
the wheel side by side, as `cmake --install` lays them out. The CMake tree is
build/temp.*/cmake under the source tree, or QUILLORAN_CMAKE_BUILD_DIR when
set: a tree configured there before (build/native, say) is built again only
as far as it is out of date. QLN_JOBS sets the parallel jobs (default 2)."""
import os
import re
import shutil
import subprocess
import sys
from pathlib import Path

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

SOURCE = Path(__file__).resolve().parent


def project_version():
    text = (SOURCE / "CMakeLists.txt").read_text(encoding="utf-8")
    return re.search(r"project\(quilloran VERSION ([\d.]+)", text).group(1)


class CMakeBuild(build_ext):
    def build_extension(self, ext):
        tree = os.environ.get("QUILLORAN_CMAKE_BUILD_DIR")
        tree = Path(tree).resolve() if tree else Path(self.build_temp).resolve() / "cmake"
        if not (tree / "CMakeCache.txt").exists():
            generator = ["-G", "Ninja"] if shutil.which("ninja") else []
            self.spawn(["cmake", "-S", str(SOURCE), "-B", str(tree), *generator,
                        "-DCMAKE_BUILD_TYPE=Release", f"-DPython_EXECUTABLE={sys.executable}"])
        jobs = os.environ.get("QLN_JOBS", "2")
        self.spawn(["cmake", "--build", str(tree), "--target", "quilloran_python",
                    "--parallel", jobs])
        built = tree / "python"
        module = Path(self.get_ext_fullpath(ext.name))
        if not (built / module.name).exists():
            sys.exit(f"CMake built no {module.name} in {built} "
                     f"(is {tree} a tree for {sys.executable}?)")
        module.parent.mkdir(parents=True, exist_ok=True)
        shutil.copy2(built / module.name, module)
        shutil.copytree(built / "quilloran", module.parent / "quilloran", dirs_exist_ok=True)


setup(
    version=project_version(),
    # The module and its submodules come from CMake; nothing here is a package of
    # its own (the flat layout's folders are the C++ project).
    packages=[],
    py_modules=[],
    ext_modules=[Extension("quilloran", sources=[])],
    cmdclass={"build_ext": CMakeBuild},
    zip_safe=False,
)
