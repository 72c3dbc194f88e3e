# What the build costs in CPU time, without changing what it builds or checks.
#
# The linker of the test, benchmark and fuzz executables: lld (Debian's lld), else gold
# (binutils), else the compiler's default. Linking about a hundred test executables against
# debug-info static libraries is a large share of a build, and lld does it several times cheaper
# than ld.bfd. The programs that ship keep the default linker (their link options, such as packed
# relocations, are checked against it). ZEL_LINKER picks one by hand (lld, gold, bfd or
# "default"); zel_fast_link(TARGET) applies it.
include(CheckLinkerFlag)

set(ZEL_LINKER "auto" CACHE STRING
    "Linker for test, benchmark and fuzz executables: auto (lld, else gold), lld, gold, bfd, default")
set_property(CACHE ZEL_LINKER PROPERTY STRINGS auto lld gold bfd default)

if(ZEL_LINKER STREQUAL "auto")
  set(zel_linker_candidates lld gold)
elseif(ZEL_LINKER STREQUAL "default")
  set(zel_linker_candidates)
else()
  set(zel_linker_candidates ${ZEL_LINKER})
endif()
set(ZEL_LINKER_USED "default")
set(ZEL_FAST_LINK_OPTIONS)
foreach(candidate IN LISTS zel_linker_candidates)
  string(TOUPPER ${candidate} upper)
  check_linker_flag(CXX "-fuse-ld=${candidate}" ZEL_LINKER_HAS_${upper})
  if(ZEL_LINKER_HAS_${upper})
    set(ZEL_FAST_LINK_OPTIONS -fuse-ld=${candidate})
    set(ZEL_LINKER_USED ${candidate})
    break()
  elseif(NOT ZEL_LINKER STREQUAL "auto")
    message(FATAL_ERROR "ZEL_LINKER=${ZEL_LINKER}: the compiler cannot link with -fuse-ld=${candidate}")
  endif()
endforeach()
message(STATUS "Linker of the test executables: ${ZEL_LINKER_USED}")

function(zel_fast_link target)
  target_link_options(${target} PRIVATE ${ZEL_FAST_LINK_OPTIONS})
endfunction()

# Precompiled headers for the test executables (GoogleTest, nlohmann/json and the standard
# headers most tests include): parsing them was most of each test's compile time. One header is
# built per kind of test (plain, with nlohmann/json, Qt) and reused by the others; ZEL_PCH=OFF
# builds without. Every preset uses them, the release build too (a seventh less CPU time there).
# GCC 12 at -O3 reads some string code in a test as an overflow (-Warray-bounds) more readily
# with the headers precompiled than without: such a finding is mended in the test (strings
# appended rather than joined with +), as it would be without them.
option(ZEL_PCH "Precompile the headers the test executables share" ON)
# ccache caches a compile that uses a precompiled header only when told that the header's macros
# and time stamps may be taken as they are; without that, every test would be compiled anew.
if(ZEL_PCH)
  foreach(lang C CXX)
    if(CMAKE_${lang}_COMPILER_LAUNCHER MATCHES "ccache" AND
       NOT CMAKE_${lang}_COMPILER_LAUNCHER MATCHES "CCACHE_SLOPPINESS")
      set(CMAKE_${lang}_COMPILER_LAUNCHER ${CMAKE_COMMAND} -E env
          CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime
          ${CMAKE_${lang}_COMPILER_LAUNCHER})
    endif()
  endforeach()
endif()

# Unity builds of the layer libraries: their sources are compiled a few to a translation unit, so
# the headers they share (the standard library's, OpenSSL's, nlohmann/json's, Asio's) are parsed
# once per batch instead of once per file. A batch of ZEL_UNITY_BATCH files keeps enough
# translation units for a parallel build. File-local names must then be unique within a layer;
# a file that cannot share its translation unit sets SKIP_UNITY_BUILD_INCLUSION. ZEL_UNITY=OFF
# compiles every file on its own (what a change to one file rebuilds is then smaller).
option(ZEL_UNITY "Compile each layer library's sources in batches (unity build)" ON)
set(ZEL_UNITY_BATCH 6 CACHE STRING "Sources per unity translation unit")

function(zel_unity target)
  if(ZEL_UNITY)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${ZEL_UNITY_BATCH})
  endif()
endfunction()
