# Build cost, applied to every target of the tree from one place once all of them exist
# (kv_apply_build_cost at the end of the top-level CMakeLists.txt), so that a new folder or target
# gets it without a line of its own.
#
# - Precompiled headers: Asio with its coroutine support, nlohmann/json and the standard library
#   parse once per kind of target instead of once per translation unit (about half of a typical
#   unit's compile time). Three headers are built: one for libraries (-fPIC), one for programs
#   (-fPIE) and one for test programs (-fPIE, with GoogleTest); every other target reuses one of
#   them. Only with GCC: clang's reuse rules are stricter and its builds (ThreadSanitizer, fuzz)
#   are small. The Qt targets get a header of Qt's most used classes: a library with several units
#   its own, the Qt test programs one they share.
# - lld as linker where the compiler can use it: a test program links in a fraction of the time.
#
# Neither changes what a target compiles, links or exports.

option(KESTROVA_PCH "Reuse precompiled third-party headers across targets (GCC)" ON)

include(CheckLinkerFlag)
if(NOT CMAKE_CROSSCOMPILING)
  check_linker_flag(CXX "-fuse-ld=lld" KV_HAVE_LLD)
  if(KV_HAVE_LLD)
    add_link_options(-fuse-ld=lld)
  endif()
endif()

set(KV_PCH_HEADERS
  <algorithm> <array> <atomic> <chrono> <cstdint> <cstring> <deque> <functional> <map> <memory>
  <mutex> <optional> <set> <span> <string> <string_view> <system_error> <thread> <vector>
  <boost/asio.hpp> <nlohmann/json.hpp>)
set(KV_PCH_QT_HEADERS
  <algorithm> <deque> <functional> <map> <memory> <optional> <vector>
  <QObject> <QString> <QStringList> <QVariant> <QVariantMap> <QHash> <QSet> <QPointer> <QDir> <QFile>
  <QDateTime> <QRegularExpression> <QCoreApplication> <QGuiApplication> <QJsonDocument>
  <QJsonObject> <QJsonArray> <QImage> <QQmlEngine> <QQmlComponent> <QQmlContext> <QQuickItem>
  <QQuickWindow> <QQuickView>)

# kv_pch_donor(<name> <PIC|PIE> <headers-variable> [libraries...]): a target that builds the
# shared header once.
function(kv_pch_donor name kind headers)
  set(src "${CMAKE_BINARY_DIR}/${name}.cpp")
  if(NOT EXISTS "${src}")
    file(WRITE "${src}" "// Builds the precompiled header that other targets reuse.\n")
  endif()
  add_library(${name} OBJECT "${src}")
  # GCC takes the header only where every macro it was built with is defined the same way: the
  # donor links the least its users have in common.
  target_link_libraries(${name} PRIVATE ${ARGN})
  if(kind STREQUAL "PIE")
    # What CMake gives an executable with POSITION_INDEPENDENT_CODE; GCC refuses a header built
    # with another code model.
    set_target_properties(${name} PROPERTIES POSITION_INDEPENDENT_CODE OFF)
    target_compile_options(${name} PRIVATE -fPIE)
  endif()
  target_precompile_headers(${name} PRIVATE ${${headers}})
endfunction()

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

# kv_pch_kind(<out> <target>): LIB, EXE, TEST, QTTEST (reuse a shared header), QTOWN (a header
# of its own) or "" (left alone).
function(kv_pch_kind out target)
  set(${out} "" PARENT_SCOPE)
  get_target_property(type ${target} TYPE)
  get_target_property(imported ${target} IMPORTED)
  get_target_property(automoc ${target} AUTOMOC)
  get_target_property(own ${target} PRECOMPILE_HEADERS)
  get_target_property(reuse ${target} PRECOMPILE_HEADERS_REUSE_FROM)
  get_target_property(libs ${target} LINK_LIBRARIES)
  get_target_property(sources ${target} SOURCES)
  if(imported OR own OR reuse OR NOT sources)
    return()
  endif()
  if(NOT type MATCHES "^(STATIC_LIBRARY|OBJECT_LIBRARY|SHARED_LIBRARY|EXECUTABLE)$")
    return()
  endif()
  # C sources are left as they are; so are the units that compile Asio and Beast themselves.
  if(target MATCHES "^kv_pch_" OR target MATCHES "^kv_(asio|beast)$")
    return()
  endif()
  list(LENGTH sources count)
  foreach(s ${sources})
    if(s MATCHES "\\.c$")
      return()
    endif()
  endforeach()
  if(automoc OR libs MATCHES "Qt6?::|(^|;)(app|kv_runner)(;|$)")
    if(type STREQUAL "EXECUTABLE" AND libs MATCHES "GTest::")
      set(${out} QTTEST PARENT_SCOPE)
    elseif(NOT type STREQUAL "EXECUTABLE" AND count GREATER_EQUAL 4)
      set(${out} QTOWN PARENT_SCOPE)
    endif()
    return()
  endif()
  # A program of nothing but the standard library or nlohmann lacks Asio's settings.
  if(NOT libs MATCHES "(^|;)kv_|Boost::")
    return()
  endif()
  if(type STREQUAL "EXECUTABLE")
    if(libs MATCHES "GTest::")
      set(${out} TEST PARENT_SCOPE)
    else()
      set(${out} EXE PARENT_SCOPE)
    endif()
  else()
    set(${out} LIB PARENT_SCOPE)
  endif()
endfunction()

function(kv_apply_build_cost)
  if(NOT KESTROVA_PCH OR CMAKE_CROSSCOMPILING OR NOT CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    return()
  endif()
  kv_all_targets(targets "${PROJECT_SOURCE_DIR}")
  set(donors "")
  foreach(target ${targets})
    kv_pch_kind(kind ${target})
    if(NOT kind)
      continue()
    elseif(kind STREQUAL "QTOWN")
      target_precompile_headers(${target} PRIVATE ${KV_PCH_QT_HEADERS})
      continue()
    endif()
    set(donor kv_pch_${kind})
    string(TOLOWER ${donor} donor)
    if(NOT donor IN_LIST donors)
      if(kind STREQUAL "LIB")
        kv_pch_donor(${donor} PIC KV_PCH_HEADERS kv_thirdparty)
      elseif(kind STREQUAL "EXE")
        kv_pch_donor(${donor} PIE KV_PCH_HEADERS kv_thirdparty)
      elseif(kind STREQUAL "TEST")
        kv_pch_donor(${donor} PIE KV_PCH_HEADERS kv_thirdparty GTest::gtest)
        target_precompile_headers(${donor} PRIVATE <gtest/gtest.h>)
      else()
        # Qt's targets carry -fPIC to executables as well. Their imported targets belong to the
        # folders that looked them up.
        find_package(Qt6 6.4 REQUIRED COMPONENTS Gui Quick)
        kv_pch_donor(${donor} PIC KV_PCH_QT_HEADERS Qt6::Gui Qt6::Quick GTest::gtest)
        target_precompile_headers(${donor} PRIVATE <gtest/gtest.h>)
      endif()
      list(APPEND donors ${donor})
    endif()
    target_precompile_headers(${target} REUSE_FROM ${donor})
  endforeach()
endfunction()
