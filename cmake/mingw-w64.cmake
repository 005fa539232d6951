# Cross-compiles for Windows x86-64 with Debian's mingw-w64 (GCC 12, posix
# threads, so std::thread works). Executables link libgcc, libstdc++ and
# winpthread statically and import only system DLLs.
#
# The third-party libraries come from the prefix that scripts/build-windows-deps
# builds; VESPERLIN_WINDOWS_DEPS in the environment overrides its location.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)

if(DEFINED ENV{VESPERLIN_WINDOWS_DEPS})
  set(deps_prefix $ENV{VESPERLIN_WINDOWS_DEPS})
else()
  execute_process(
    COMMAND ${CMAKE_CURRENT_LIST_DIR}/../scripts/build-windows-deps --print-prefix
    OUTPUT_VARIABLE deps_prefix OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
endif()
if(NOT IS_DIRECTORY ${deps_prefix}/lib)
  message(FATAL_ERROR "Windows dependencies not found in ${deps_prefix}: run scripts/build-windows-deps")
endif()
set(VESPERLIN_WINDOWS_DEPS ${deps_prefix} CACHE PATH "Prefix of the cross-built third-party libraries" FORCE)

set(CMAKE_FIND_ROOT_PATH ${deps_prefix} /usr/x86_64-w64-mingw32)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# pkg-config reads only the prefix, and --static adds each library's own
# dependencies (Libs.private), which a static link needs.
set(ENV{PKG_CONFIG_LIBDIR} ${deps_prefix}/lib/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")
set(PKG_CONFIG_ARGN --static)

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
