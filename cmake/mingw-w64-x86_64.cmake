# Cross-building for Windows x86-64 with Debian's mingw-w64 (the POSIX thread model, so that
# std::thread and std::mutex are there). VOREL_WIN_DEPS names the prefix of the libraries that
# scripts/build-win.sh built; they are found through pkg-config there and nowhere else.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(VOREL_WIN_HOST x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${VOREL_WIN_HOST}-gcc-posix)
set(CMAKE_CXX_COMPILER ${VOREL_WIN_HOST}-g++-posix)
set(CMAKE_RC_COMPILER ${VOREL_WIN_HOST}-windres)
set(CMAKE_AR ${VOREL_WIN_HOST}-ar CACHE FILEPATH "")
set(CMAKE_RANLIB ${VOREL_WIN_HOST}-ranlib CACHE FILEPATH "")

list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES VOREL_WIN_DEPS)
set(CMAKE_FIND_ROOT_PATH /usr/${VOREL_WIN_HOST})
if(VOREL_WIN_DEPS)
  list(APPEND CMAKE_FIND_ROOT_PATH ${VOREL_WIN_DEPS})
  set(ENV{PKG_CONFIG_LIBDIR} "${VOREL_WIN_DEPS}/lib/pkgconfig")
endif()
set(ENV{PKG_CONFIG_PATH} "")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
