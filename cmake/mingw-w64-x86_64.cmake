# Cross toolchain for the Windows build: x86_64 mingw-w64 (posix threads),
# fully static executables, libraries looked up in the Windows deps prefix.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(QLN_MINGW_TRIPLET x86_64-w64-mingw32)
find_program(CMAKE_C_COMPILER NAMES ${QLN_MINGW_TRIPLET}-gcc-posix ${QLN_MINGW_TRIPLET}-gcc REQUIRED)
find_program(CMAKE_CXX_COMPILER NAMES ${QLN_MINGW_TRIPLET}-g++-posix ${QLN_MINGW_TRIPLET}-g++ REQUIRED)
find_program(CMAKE_RC_COMPILER NAMES ${QLN_MINGW_TRIPLET}-windres REQUIRED)
set(CMAKE_AR ${QLN_MINGW_TRIPLET}-gcc-ar-posix CACHE FILEPATH "")
set(CMAKE_RANLIB ${QLN_MINGW_TRIPLET}-gcc-ranlib-posix CACHE FILEPATH "")

# Where scripts/build-windows-deps.sh installs the static zlib and libpng.
# Passed on to try_compile projects, which read this file again.
if(NOT QUILLORAN_WINDOWS_DEPS)
  if(DEFINED ENV{QUILLORAN_WINDOWS_DEPS})
    set(QUILLORAN_WINDOWS_DEPS "$ENV{QUILLORAN_WINDOWS_DEPS}")
  else()
    get_filename_component(QUILLORAN_WINDOWS_DEPS
      "${CMAKE_CURRENT_LIST_DIR}/../build/deps/windows" ABSOLUTE)
  endif()
endif()
set(QUILLORAN_WINDOWS_DEPS "${QUILLORAN_WINDOWS_DEPS}" CACHE PATH
  "Prefix holding the static Windows zlib and libpng")
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES QUILLORAN_WINDOWS_DEPS)

# Only the deps prefix and the mingw sysroot are searched for libraries and
# headers, never the Linux system; programs (generators, tools) come from the host.
set(CMAKE_FIND_ROOT_PATH "${QUILLORAN_WINDOWS_DEPS}" /usr/${QLN_MINGW_TRIPLET})
list(PREPEND CMAKE_PREFIX_PATH "${QUILLORAN_WINDOWS_DEPS}")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# Static archives only: no DLL has to travel with the program.
set(CMAKE_FIND_LIBRARY_SUFFIXES .a)
set(BUILD_SHARED_LIBS OFF CACHE BOOL "")

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
