# Build cost, applied to every target of the tree from one place once all of them exist
# (kv_apply_build_cost at the end of the top-level CMakeLists.txt), so that a new folder or target
# gets it without a line of its own. Neither changes what a target compiles, links or exports.
#
# - Unity builds: the sources of a library or a test program compile in batches of eight, so the
#   headers every unit includes (Asio with its coroutine machinery, nlohmann/json, GoogleTest) are
#   parsed, and their templates instantiated, once per batch rather than once per unit (eight of
#   the tunnel's units: 74 s of CPU one by one, 28 s as one batch). In every build; the Windows
#   cross build's macros come from its toolchain file, so every unit sees the same ones. The
#   targets that run moc, whose output some units include themselves, keep one unit per file.
#   Off until the whole tree has been built and tested with it (-DKESTROVA_UNITY=ON): a unit that
#   defines a helper of the same name as another unit of its library fails to compile in a batch
#   (KV_UNITY_ALONE below lists those found so far).
#   Precompiled headers were measured and left out: with GCC 12 a header of Asio and JSON is
#   130-185 MB and loading it costs 3.5-5 s of CPU per unit, about what it saves in parsing.
# - lld as linker in the native builds: a loopback test program links in 2.6 s
#   of CPU instead of 5.8 s with the default linker, and there are some 130 programs.

# Units that define a helper of the same name as another unit of their library, each in its own
# anonymous namespace: they compile alone. Named by file name, so that they stay found when a
# folder moves.
set(KV_UNITY_ALONE
  command_linux.cpp network_linux.cpp process_linux.cpp  # sysErr
  http.cpp tls.cpp websocket.cpp                         # kTuple
  flow_binding.cpp flow_key.cpp                          # load64, be16
  lease_client.cpp registration.cpp                      # Unlock, unixMillis
  failure_history.cpp                                    # millis
  device_linux.cpp                                       # kTcpFin, put16, put32
  coalesce.cpp                                           # kTcp, kTcpAck (policy_reply.cpp)
  support.cpp control_proxy.cpp faults.cpp               # lowerHex, lower, bad
  protect_test.cpp clock_test.cpp                        # bytes, kRoutes
  multipath.cpp                                          # startsWith, be16 (the gateway's)
  leases_test.cpp                                        # requestId(char) beside requestId(int)
  control_fallback_test.cpp proxy_credentials_test.cpp   # kOrigin
  route_plan_test.cpp                                    # kAdapter, kWifi, live
  heartbeat_test.cpp                                     # Scenario
  client_updates_test.cpp                                # kHour, kId
)

option(KESTROVA_UNITY "Compile the units of each library and test program in batches" ON)

include(CheckLinkerFlag)
if(NOT CMAKE_CROSSCOMPILING)
  check_linker_flag(CXX "-fuse-ld=lld" KV_HAVE_LLD)
  if(KV_HAVE_LLD)
    add_link_options(-fuse-ld=lld)
  endif()
endif()

# kv_all_targets(<out> <dir>): the build-system targets of <dir> and every folder below it.
function(kv_all_targets out dir)
  get_property(targets DIRECTORY "${dir}" PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subdirs DIRECTORY "${dir}" PROPERTY SUBDIRECTORIES)
  foreach(sub ${subdirs})
    kv_all_targets(more "${sub}")
    list(APPEND targets ${more})
  endforeach()
  set(${out} ${targets} PARENT_SCOPE)
endfunction()

# kv_unity_candidate(<out> <target>): whether the target's units may compile in batches.
function(kv_unity_candidate out target)
  set(${out} OFF PARENT_SCOPE)
  get_target_property(type ${target} TYPE)
  get_target_property(imported ${target} IMPORTED)
  get_target_property(automoc ${target} AUTOMOC)
  get_target_property(libs ${target} LINK_LIBRARIES)
  get_target_property(sources ${target} SOURCES)
  if(imported OR automoc OR NOT sources)
    return()
  endif()
  if(NOT type MATCHES "^(STATIC_LIBRARY|OBJECT_LIBRARY|SHARED_LIBRARY|EXECUTABLE)$")
    return()
  endif()
  set(cxx 0)
  foreach(s ${sources})
    if(s MATCHES "\\.c$")
      return()
    elseif(s MATCHES "\\.cpp$")
      math(EXPR cxx "${cxx} + 1")
    endif()
  endforeach()
  if(cxx GREATER 1)
    set(${out} ON PARENT_SCOPE)
  endif()
endfunction()

function(kv_apply_build_cost)
  if(NOT KESTROVA_UNITY)
    return()
  endif()
  kv_all_targets(targets "${PROJECT_SOURCE_DIR}")
  foreach(target ${targets})
    kv_unity_candidate(unity ${target})
    if(unity)
      set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 8)
      get_target_property(sources ${target} SOURCES)
      get_target_property(dir ${target} SOURCE_DIR)
      foreach(s ${sources})
        get_filename_component(name "${s}" NAME)
        if(name IN_LIST KV_UNITY_ALONE)
          get_filename_component(s "${s}" ABSOLUTE BASE_DIR "${dir}")
          set_source_files_properties("${s}" TARGET_DIRECTORY ${target}
            PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
        endif()
      endforeach()
      # GCC takes a unit included by the batch for a header and warns of every type of an
      # anonymous namespace that a coroutine frame holds; in a batch that is no fault.
      target_compile_options(${target} PRIVATE $<$<CXX_COMPILER_ID:GNU>:-Wno-subobject-linkage>)
    endif()
  endforeach()
endfunction()
