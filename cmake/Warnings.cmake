# Warnings for our own targets only; third-party headers come in as system includes. A folder may
# set KV_EXTRA_WARNINGS for what its targets change of these (they come after them).
function(kv_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wno-missing-field-initializers
    $<$<CXX_COMPILER_ID:GNU>:-Wshadow=local> ${KV_EXTRA_WARNINGS})
endfunction()
