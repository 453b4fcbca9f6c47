# Cross-build for 64-bit Windows with the MinGW-w64 compilers:
#   cmake -S . -B build-win -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake
#   cmake --build build-win -j4
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(TESSALY_MINGW_PREFIX x86_64-w64-mingw32)
# The posix-threads variant has the complete C++ thread support library; take
# it when it is installed, else the default compilers.
find_program(TESSALY_MINGW_CXX NAMES ${TESSALY_MINGW_PREFIX}-g++-posix ${TESSALY_MINGW_PREFIX}-g++)
find_program(TESSALY_MINGW_CC NAMES ${TESSALY_MINGW_PREFIX}-gcc-posix ${TESSALY_MINGW_PREFIX}-gcc)
set(CMAKE_CXX_COMPILER ${TESSALY_MINGW_CXX})
set(CMAKE_C_COMPILER ${TESSALY_MINGW_CC})
set(CMAKE_RC_COMPILER ${TESSALY_MINGW_PREFIX}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${TESSALY_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The compiler's run-time goes into every program and into the DLL, so that
# they run with nothing beside them but tessaly.dll.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static")
