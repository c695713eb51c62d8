# Precompiled headers. Parsing OpenCV's core header (and GoogleTest's, in the tests) is a large
# share of compiling any of our small files: it is done once per family of targets with the
# same compile flags, whose other targets reuse the result. Set CMAKE_DISABLE_PRECOMPILE_HEADERS
# to ON to compile every file on its own (for instance to check that it includes what it uses).
#
# The headers are standard and third-party headers only, which every file of a family may
# include first without changing its meaning: none of our own headers, none of Eigen's (few
# files use Eigen, and a larger header would slow down the loading in every other file).

set(DTCORE_PRECOMPILED_HEADERS <opencv2/core.hpp> <algorithm> <cmath> <sstream> <string> <vector>)

# dtcore_precompile_headers(<target> [<header>...]): precompiles the common headers and the
# given ones for <target>.
function(dtcore_precompile_headers target)
  target_precompile_headers(${target} PRIVATE ${DTCORE_PRECOMPILED_HEADERS} ${ARGN})
endfunction()

# dtcore_reuse_precompiled_headers(<from> <target>...): every target compiles with the
# precompiled headers of <from>, whose compile flags and definitions it shares. Interface
# targets, which compile nothing, are left alone. A mismatch costs no correctness: the
# compiler warns (-Winvalid-pch) and parses the headers itself.
function(dtcore_reuse_precompiled_headers from)
  foreach(target ${ARGN})
    get_target_property(type ${target} TYPE)
    if(NOT type STREQUAL "INTERFACE_LIBRARY" AND NOT target STREQUAL from)
      set_target_properties(${target} PROPERTIES PRECOMPILE_HEADERS_REUSE_FROM ${from})
    endif()
  endforeach()
endfunction()
