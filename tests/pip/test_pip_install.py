"""`pip install .` as a user runs it, offline: a copy of the source tree (without its build trees)
pip-installed with --no-build-isolation --no-index into a virtual environment over Debian's
packages, the module imported from there outside the source tree and checked against qln; then
`python3 -m build --no-isolation --wheel` on the same copy, and `--sdist`: the source archive
holds every file of the tree (which the tests configure and build; configuring the unpacked
archive again would add 10 to 15 seconds and nothing more).

    test_pip_install.py WORK_DIR SOURCE_DIR QLN [CMAKE_TREE]

setup.py builds the module in CMAKE_TREE (QUILLORAN_CMAKE_BUILD_DIR): the suite names its own
tree, where the module is built already, so pip only copies it. Without it, WORK_DIR/cmake is
configured and the module built there as on a fresh machine (three minutes here), and kept for
the next run."""
import os
import shutil
import subprocess
import sys
import tarfile
import time
import zipfile

work, source, qln = (os.path.abspath(path) for path in sys.argv[1:4])
tree = os.path.abspath(sys.argv[4]) if len(sys.argv) > 4 else os.path.join(work, "cmake")
copy = os.path.join(work, "source")
venv = os.path.join(work, "venv")
dist = os.path.join(work, "dist")
elsewhere = os.path.join(work, "elsewhere")
env = dict(os.environ, QUILLORAN_CMAKE_BUILD_DIR=tree,
           PIP_DISABLE_PIP_VERSION_CHECK="1")
env.pop("PYTHONPATH", None)


def run(command, cwd):
    started = time.monotonic()
    done = subprocess.run(command, cwd=cwd, env=env, capture_output=True, text=True)
    print(f"{time.monotonic() - started:6.1f} s  {' '.join(command)}")
    if done.returncode != 0:
        sys.exit(f"FAIL: {' '.join(command)} ended with {done.returncode}:\n"
                 f"{done.stdout[-6000:]}\n{done.stderr[-6000:]}")
    return done.stdout


def not_copied(folder, names):
    skipped = {".git", "__pycache__"} | {n for n in names if n.endswith(".egg-info")}
    if os.path.samefile(folder, source):
        skipped.add("build")
    # The tree this test runs in, wherever it is.
    return {n for n in names if n in skipped or os.path.abspath(os.path.join(folder, n)) == work}


for folder in (copy, venv, dist, elsewhere):
    shutil.rmtree(folder, ignore_errors=True)
# Files keep their times, so that the kept CMake tree rebuilds only what changed.
shutil.copytree(source, copy, ignore=not_copied, symlinks=True)
os.makedirs(elsewhere)

run(["/usr/bin/python3", "-m", "venv", "--system-site-packages", venv], work)
python = os.path.join(venv, "bin", "python")
run([python, "-m", "pip", "install", "--no-build-isolation", "--no-index", "."], copy)

# From the virtual environment, outside the source tree: the installed module
# and its Pillow plugin give qln's bytes and pixels, and its version is qln's.
check = r"""
import importlib.metadata, os, subprocess, sys
import numpy as np
from PIL import Image
import quilloran  # registers the Pillow plugin by itself

qln, prefix = sys.argv[1], sys.prefix
for module in (quilloran, sys.modules["quilloran.pillow"]):
    assert module.__file__.startswith(prefix + os.sep), (module.__file__, prefix)
number = subprocess.run([qln, "--version"], capture_output=True, text=True, check=True).stdout
assert number == "qln %s\n" % quilloran.__version__, (number, quilloran.__version__)
assert importlib.metadata.version("quilloran") == quilloran.__version__

y, x = np.mgrid[0:72, 0:96]
pixels = (120 + 80 * np.sin(x * 0.1) * np.cos(y * 0.07)).astype(np.uint8)
Image.fromarray(pixels).save("picture.png")
subprocess.run([qln, "encode", "-q", "picture.png", "qln.qln"], check=True)
subprocess.run([qln, "decode", "-q", "qln.qln", "qln.png"], check=True)
data = quilloran.encode(pixels)
assert data == open("qln.qln", "rb").read()
decoded = np.asarray(Image.open("qln.png"))
assert np.array_equal(quilloran.decode(data), decoded)
assert np.array_equal(np.asarray(Image.open("qln.qln")), decoded)
Image.fromarray(pixels).save("pillow.qln", stream_format=2)
assert quilloran.info(open("pillow.qln", "rb").read())["format"] == 2
print("quilloran", quilloran.__version__, "from", quilloran.__file__)
"""
print(run([python, "-c", check, qln], elsewhere).strip())

# The wheel, from the same CMake tree: nothing is built again.
run(["/usr/bin/python3", "-m", "build", "--no-isolation", "--wheel", "--outdir", dist, "."], copy)
wheels = os.listdir(dist)
assert len(wheels) == 1 and wheels[0].endswith(".whl"), wheels
version = subprocess.run([qln, "--version"], capture_output=True, text=True).stdout.split()[1]
tag = f"cp{sys.version_info.major}{sys.version_info.minor}"
assert wheels[0].startswith(f"quilloran-{version}-{tag}-{tag}-linux_"), wheels[0]
with zipfile.ZipFile(os.path.join(dist, wheels[0])) as wheel:
    names = wheel.namelist()
for wanted in ("quilloran/pillow.py", f"quilloran.cpython-{tag[2:]}"):
    assert any(name.startswith(wanted) for name in names), (wanted, names)
print("wheel", wheels[0], "holds", ", ".join(n for n in names if ".dist-info/" not in n))

def source_files(folder):
    """The tree's files by relative path, less hidden ones and what builds leave."""
    found = set()
    for where, folders, names in os.walk(folder):
        folders[:] = [f for f in folders if not f.startswith(".") and f != "__pycache__" and
                      not f.endswith(".egg-info") and not (where == folder and f == "build")]
        found.update(os.path.relpath(os.path.join(where, n), folder) for n in names
                     if not n.startswith("."))
    return found


# The source archive: what `pip install` of it needs is the whole tree CMake configures.
run(["/usr/bin/python3", "-m", "build", "--no-isolation", "--sdist", "--outdir", dist, "."], copy)
archives = [name for name in os.listdir(dist) if name.endswith(".tar.gz")]
assert archives == [f"quilloran-{version}.tar.gz"], archives
unpacked = os.path.join(work, "unpacked")
shutil.rmtree(unpacked, ignore_errors=True)
with tarfile.open(os.path.join(dist, archives[0])) as archive:
    archive.extractall(unpacked)
top = os.path.join(unpacked, f"quilloran-{version}")
missing = source_files(copy) - source_files(top)
assert not missing, ("not in the source archive", sorted(missing))
print("source archive", archives[0], "holds the tree's", len(source_files(top)), "files")
print("1 passed, 0 failed")
