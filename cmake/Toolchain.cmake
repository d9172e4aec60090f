# Compiler cache, fast linker and warning flags.
find_program(CCACHE_PROGRAM ccache)
if(CCACHE_PROGRAM)
  set(CMAKE_C_COMPILER_LAUNCHER ${CMAKE_COMMAND} -E env CCACHE_BASEDIR=${CMAKE_SOURCE_DIR}
      CCACHE_NOHASHDIR=true CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime
      ${CCACHE_PROGRAM})
  set(CMAKE_CXX_COMPILER_LAUNCHER ${CMAKE_C_COMPILER_LAUNCHER})
endif()

find_program(MOLD_PROGRAM mold)
if(MOLD_PROGRAM)
  add_link_options(-fuse-ld=mold)
endif()
# Executables keep their debug sections compressed: some 300 test and tool binaries, each linking
# most of the tree, would otherwise fill the disk of a sanitizer build. Debuggers, perf and the
# sanitizers' symbolizers read compressed sections.
add_link_options(-Wl,--compress-debug-sections=zlib)
# Objects keep theirs compressed too, and static libraries are thin archives that name their
# objects instead of holding a second copy: a sanitizer tree is then about half the size.
add_compile_options(-gz)
foreach(lang C CXX)
  set(CMAKE_${lang}_ARCHIVE_CREATE "<CMAKE_AR> qcT <TARGET> <LINK_FLAGS> <OBJECTS>")
  set(CMAKE_${lang}_ARCHIVE_APPEND "<CMAKE_AR> qT <TARGET> <LINK_FLAGS> <OBJECTS>")
endforeach()

add_compile_options(-Wall -Wextra -fno-strict-aliasing)
# GCC 12 reports a false mismatched new/delete inside Asio's coroutine frames.
add_compile_options($<$<COMPILE_LANGUAGE:CXX>:-Wno-mismatched-new-delete>)
# Asio and Beast are compiled once in vt_asio instead of in every file that includes them.
add_compile_definitions(BOOST_ASIO_SEPARATE_COMPILATION BOOST_BEAST_SEPARATE_COMPILATION
                        BOOST_ASIO_NO_DEPRECATED BOOST_JSON_NO_LIB BOOST_URL_NO_LIB)
# Each thread keeps up to this many freed blocks per kind (coroutine frames, handlers) for
# reuse; Asio's default of 2 sends most of the frames a message makes to malloc. It sizes a
# per-thread array, so it must be the same in every file.
add_compile_definitions(BOOST_ASIO_RECYCLING_ALLOCATOR_CACHE_SIZE=16)

# Fuzz builds instrument every library for coverage, not only the fuzz targets themselves.
# (clang 14 cannot compile coroutines under UndefinedBehaviorSanitizer, so fuzzing uses ASan.)
if(VT_BUILD_FUZZ)
  add_compile_options(-fsanitize=fuzzer-no-link,address -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address)
endif()

option(VT_SANITIZE "Build with AddressSanitizer and UndefinedBehaviorSanitizer" OFF)
if(VT_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer
                      -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
  # Linked at a fixed address: the undefined-behaviour checks leave a pointer-filled descriptor
  # at every check site, and a position-independent executable carries a relocation for each
  # pointer (about a third of every test binary).
  add_link_options($<$<STREQUAL:$<TARGET_PROPERTY:TYPE>,EXECUTABLE>:-no-pie>)
endif()

# ThreadSanitizer for the tests labelled "tsan" (the tsan preset builds only those).
option(VT_TSAN "Build with ThreadSanitizer" OFF)
if(VT_TSAN)
  # Asio uses fences, which ThreadSanitizer does not model; the warning is about its code.
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer -Wno-tsan)
  add_link_options(-fsanitize=thread)
endif()
