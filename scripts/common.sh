# Shared by the scripts: repository root, dependencies, parallelism and ccache settings.
KV_ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
"$KV_ROOT/scripts/setup-deps"

# The scripts and tests run the system's python3 (setup-deps installs it). A version manager's shim
# ahead of it in PATH (pyenv's: a shell script that starts two more programs, 0.6 s of CPU per call
# on a busy machine against 0.05 s) would be paid by every one of the tests' many short calls.
if [ -x /usr/bin/python3 ] && [ "$(command -v python3)" != /usr/bin/python3 ]; then
  mkdir -p "$KV_ROOT/build/tools"
  ln -sfn /usr/bin/python3 "$KV_ROOT/build/tools/python3"
  export PATH="$KV_ROOT/build/tools:$PATH"
fi

# About 2.5 GB per heavy translation unit.
kv_mem_kb=$(awk '/MemAvailable/ {print $2}' /proc/meminfo)
kv_jobs=$(( kv_mem_kb / 2600000 ))
kv_cpus=$(nproc)
[ "$kv_jobs" -gt "$kv_cpus" ] && kv_jobs=$kv_cpus
[ "$kv_jobs" -lt 1 ] && kv_jobs=1
# A caller that shares the machine with other builds may set KV_JOBS itself.
export KV_JOBS=${KV_JOBS:-$kv_jobs}

export CCACHE_BASEDIR="$KV_ROOT"
export CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime
export CCACHE_MAXSIZE=${CCACHE_MAXSIZE:-8G}
export CCACHE_NOHASHDIR=1

kv_build() {  # kv_build <preset> [targets...]
  local preset=$1; shift
  cmake --preset "$preset" -S "$KV_ROOT" >/dev/null &&
    cmake --build "$KV_ROOT/build/$preset" -j "$KV_JOBS" ${1:+--target "$@"}
}

# The Windows libraries built by scripts/windows-deps: outside the checkout, shared by checkouts.
export KV_WINDOWS_DEPS=${KV_WINDOWS_DEPS:-${XDG_CACHE_HOME:-$HOME/.cache}/kestrova/windows-deps}
# Sources no package archive here serves (Qt's qtdeclarative release), kept beside that prefix.
export KV_WINDOWS_SOURCES=${KV_WINDOWS_SOURCES:-$(dirname "$KV_WINDOWS_DEPS")/sources}
