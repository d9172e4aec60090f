# The general-purpose allocator of the executables (the agent, morva, tavix-local and the
# benchmarks). glibc's malloc keeps a lock per arena, and a message made on a reading thread and
# freed on a writing thread takes the reader's arena lock; jemalloc hands such frees back in
# batches from a per-thread cache. Tests and libraries keep the system allocator, and so do the
# sanitizer and fuzz builds, whose runtimes replace malloc themselves.
set(VT_ALLOCATOR "jemalloc" CACHE STRING "Allocator linked into the executables: jemalloc or glibc")
set_property(CACHE VT_ALLOCATOR PROPERTY STRINGS jemalloc glibc)
if(NOT VT_ALLOCATOR MATCHES "^(jemalloc|glibc)$")
  message(FATAL_ERROR "VT_ALLOCATOR is jemalloc or glibc, not '${VT_ALLOCATOR}'")
endif()

set(vt_allocator_effective ${VT_ALLOCATOR})
if(VT_SANITIZE OR VT_TSAN OR VT_BUILD_FUZZ)
  set(vt_allocator_effective glibc)
endif()

add_library(vt_allocator INTERFACE)
if(vt_allocator_effective STREQUAL "jemalloc")
  pkg_check_modules(JEMALLOC REQUIRED IMPORTED_TARGET jemalloc)
  # Linked as a shared library, so that preloaded tools (heaptrack, the benchmarks' allocation
  # counter) still come before it, and after libstdc++, whose operator new then calls malloc
  # instead of jemalloc's own operator new, which those tools would not see. The object below
  # sets its options and answers glibc's heap calls that the code makes (the heap gauge, the
  # agent's periodic trim) from jemalloc.
  add_library(vt_allocator_jemalloc OBJECT ${CMAKE_CURRENT_LIST_DIR}/allocator_jemalloc.c)
  target_sources(vt_allocator INTERFACE $<TARGET_OBJECTS:vt_allocator_jemalloc>)
  target_link_libraries(vt_allocator INTERFACE stdc++ PkgConfig::JEMALLOC)
endif()
message(STATUS "Allocator of the executables: ${vt_allocator_effective}")

# vt_link_allocator(target... DIRECTORIES dir...): links the allocator into the named targets and
# into every executable defined in the directories (and their subdirectories).
function(vt_link_allocator)
  cmake_parse_arguments(A "" "" "DIRECTORIES" ${ARGN})
  set(targets ${A_UNPARSED_ARGUMENTS})
  set(dirs ${A_DIRECTORIES})
  while(dirs)
    list(POP_FRONT dirs dir)
    get_property(found DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
    list(APPEND targets ${found})
    get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
    list(APPEND dirs ${subdirs})
  endwhile()
  foreach(t ${targets})
    if(TARGET ${t})
      get_target_property(type ${t} TYPE)
      if(type STREQUAL "EXECUTABLE")
        target_link_libraries(${t} PRIVATE vt_allocator)
      endif()
    endif()
  endforeach()
endfunction()
