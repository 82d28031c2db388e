# Sourced by the build scripts: with ccache installed, every compiler call
# goes through it, so a second build of the same sources (the package, then
# the release tests; a fresh clone of a change this machine built before)
# compiles only what changed. Paths are hashed relative to the checkout, so
# two clones share the cache. Set ZAVEL_NO_CCACHE=1 to build without it.
if [ -z "${ZAVEL_NO_CCACHE:-}" ] && command -v ccache >/dev/null 2>&1; then
  export CMAKE_C_COMPILER_LAUNCHER="${CMAKE_C_COMPILER_LAUNCHER:-ccache}"
  export CMAKE_CXX_COMPILER_LAUNCHER="${CMAKE_CXX_COMPILER_LAUNCHER:-ccache}"
  export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$PWD}"
  # Debug builds carry the build directory in their debug information;
  # without this each clone would miss the cache.
  export CCACHE_NOHASHDIR="${CCACHE_NOHASHDIR:-1}"
fi
