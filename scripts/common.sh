# Shared by the scripts: repository root, dependencies, parallelism and ccache settings.
KV_ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
"$KV_ROOT/scripts/setup-deps"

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
