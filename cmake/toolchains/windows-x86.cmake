# Cross build for 32-bit Windows with Debian's mingw-w64 compilers (the POSIX
# thread model, which the standard library's threads and mutexes need). The
# built programs run under Wine through tools/wine_run.sh.
set(PCS_MINGW_TRIPLET i686-w64-mingw32)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-w64.cmake)
