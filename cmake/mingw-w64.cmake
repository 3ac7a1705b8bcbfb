# Cross toolchain for the Windows build of the host (scripts/windows-check): mingw-w64 with the
# posix thread model (the win32 model has no std::thread or std::mutex).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)

set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32)
# The libraries scripts/windows-deps builds (a cache variable or the scripts' environment).
if(KESTROVA_WINDOWS_DEPS)
  list(APPEND CMAKE_FIND_ROOT_PATH "${KESTROVA_WINDOWS_DEPS}")
elseif(DEFINED ENV{KV_WINDOWS_DEPS})
  list(APPEND CMAKE_FIND_ROOT_PATH "$ENV{KV_WINDOWS_DEPS}")
endif()
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Windows 10 API level, as the product targets.
add_compile_definitions(_WIN32_WINNT=0x0A00 WINVER=0x0A00 NOMINMAX WIN32_LEAN_AND_MEAN)
# One static program each (the host and the checks run under wine), without the toolchain's DLLs
# beside them.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
