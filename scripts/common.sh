# Shared helpers for the set-up and build scripts: repo paths, logging, job count.
# Sourced, never run.

QLN_ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
QLN_BUILD="$QLN_ROOT/build"
QLN_DEPS_DIR="$QLN_BUILD/deps"
QLN_DEPS_PREFIX="$QLN_DEPS_DIR/windows"
QLN_TOOLCHAIN_FILE="$QLN_ROOT/cmake/mingw-w64-x86_64.cmake"
QLN_MINGW_HOST=x86_64-w64-mingw32
# The machines are small and shared: two parallel jobs unless told otherwise.
QLN_JOBS="${QLN_JOBS:-2}"

qln_log() { printf '[%s] %s\n' "$(basename "$0")" "$*" >&2; }
qln_die() { qln_log "error: $*"; exit 1; }
