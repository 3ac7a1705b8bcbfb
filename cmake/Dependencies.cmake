find_package(Threads REQUIRED)

if(CMAKE_CROSSCOMPILING)
  # mingw: Boost and nlohmann are header-only here; take them from the build host's include tree
  # through a private copy folder so that no other Linux header leaks in.
  set(KV_HOST_INCLUDE_MIRROR "${CMAKE_BINARY_DIR}/host-include")
  foreach(dir boost nlohmann)
    if(NOT EXISTS "${KV_HOST_INCLUDE_MIRROR}/${dir}")
      file(MAKE_DIRECTORY "${KV_HOST_INCLUDE_MIRROR}")
      file(CREATE_LINK "/usr/include/${dir}" "${KV_HOST_INCLUDE_MIRROR}/${dir}" SYMBOLIC)
    endif()
  endforeach()
  add_library(kv_thirdparty INTERFACE)
  target_include_directories(kv_thirdparty SYSTEM INTERFACE "${KV_HOST_INCLUDE_MIRROR}")

  # OpenSSL, ldns, ngtcp2 and GnuTLS: static libraries built for mingw by scripts/windows-deps.
  set(KESTROVA_WINDOWS_DEPS "$ENV{KV_WINDOWS_DEPS}" CACHE PATH "Prefix of the libraries scripts/windows-deps built")
  if(NOT EXISTS "${KESTROVA_WINDOWS_DEPS}/stamp")
    message(FATAL_ERROR "KESTROVA_WINDOWS_DEPS (${KESTROVA_WINDOWS_DEPS}): no libraries there; run scripts/windows-deps")
  endif()
  list(APPEND CMAKE_FIND_ROOT_PATH "${KESTROVA_WINDOWS_DEPS}")
  set(ENV{PKG_CONFIG_LIBDIR} "${KESTROVA_WINDOWS_DEPS}/lib/pkgconfig")
  set(ENV{PKG_CONFIG_PATH} "")
  set(PKG_CONFIG_ARGN --static)  # every library is static: their own dependencies come along
  set(OPENSSL_ROOT_DIR "${KESTROVA_WINDOWS_DEPS}")
  set(OPENSSL_USE_STATIC_LIBS TRUE)
  find_package(OpenSSL 3.0 REQUIRED)
  # A static libcrypto reaches the certificate store (crypt32), Winsock and GDI.
  set_property(TARGET OpenSSL::Crypto APPEND PROPERTY INTERFACE_LINK_LIBRARIES crypt32 ws2_32 gdi32)
else()
  find_package(Boost 1.81 EXACT REQUIRED)
  find_package(OpenSSL 3.0 REQUIRED)
  find_package(nlohmann_json 3.11 REQUIRED)
  add_library(kv_thirdparty INTERFACE)
  target_link_libraries(kv_thirdparty INTERFACE Boost::headers nlohmann_json::nlohmann_json)
endif()
# Asio recycles the memory of coroutine frames, operations and handlers per thread, two blocks of
# each kind by default: a packet's way through the stream layers keeps several frames alive at once,
# and each one past the cache would be a heap allocation. It sizes a per-thread array, so every
# unit that includes Asio must agree on it: all of them link this target.
target_compile_definitions(kv_thirdparty INTERFACE
  BOOST_ASIO_SEPARATE_COMPILATION
  BOOST_BEAST_SEPARATE_COMPILATION
  BOOST_ASIO_NO_DEPRECATED
  BOOST_ASIO_DISABLE_BOOST_DATE_TIME
  BOOST_ASIO_RECYCLING_ALLOCATOR_CACHE_SIZE=16)
target_link_libraries(kv_thirdparty INTERFACE Threads::Threads)

# QUIC: ngtcp2 with its GnuTLS crypto back end (the client's and the testbed gateway's).
find_package(PkgConfig REQUIRED)
pkg_check_modules(KV_QUIC REQUIRED IMPORTED_TARGET libngtcp2 libngtcp2_crypto_gnutls gnutls)
# The record cipher: GnuTLS's AEAD handles (one key schedule per epoch, one call per record).
pkg_check_modules(KV_GNUTLS REQUIRED IMPORTED_TARGET gnutls)
