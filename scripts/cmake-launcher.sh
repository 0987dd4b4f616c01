# Sourced by the build scripts: compile through ccache when it is installed,
# so that repeated builds (and the sanitizer build beside the normal one)
# recompile only what changed.
launcher=()
if command -v ccache >/dev/null; then
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
  export CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime
  # Paths relative to the checkout, so that two checkouts of the tree share cached objects.
  export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=1
fi
