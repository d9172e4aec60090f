# Writes the build stamps of the executable from the state of the source tree.
# Run as: cmake -DSRC=<source dir> -DOUT=<file.cc> -DGIT=<git or empty> -DGOOS=.. -DGOARCH=..
#               -DPUBLIC=<text> -DVERSION=<text> -P stamp.cmake
# Without git or a .git directory every version-control stamp is empty.
set(revision "")
set(commit_time "")
set(modified "")
if(GIT AND EXISTS "${SRC}/.git")
  execute_process(COMMAND "${GIT}" -C "${SRC}" rev-parse HEAD
                  OUTPUT_VARIABLE out RESULT_VARIABLE rc ERROR_QUIET OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(rc EQUAL 0)
    set(revision "${out}")
    execute_process(COMMAND ${CMAKE_COMMAND} -E env TZ=UTC
                            "${GIT}" -C "${SRC}" log -1 --format=%cd
                            --date=format-local:%Y-%m-%dT%H:%M:%SZ
                    OUTPUT_VARIABLE out RESULT_VARIABLE rc ERROR_QUIET
                    OUTPUT_STRIP_TRAILING_WHITESPACE)
    if(rc EQUAL 0)
      set(commit_time "${out}")
    endif()
    execute_process(COMMAND "${GIT}" -C "${SRC}" status --porcelain --untracked-files=no
                    OUTPUT_VARIABLE out RESULT_VARIABLE rc ERROR_QUIET)
    if(rc EQUAL 0)
      if(out STREQUAL "")
        set(modified "false")
      else()
        set(modified "true")
      endif()
    endif()
  endif()
endif()

set(content "// Generated at build time; do not edit.
namespace vt::build::stamps {
extern const char kRevision[] = \"${revision}\";
extern const char kCommitTime[] = \"${commit_time}\";
extern const char kModified[] = \"${modified}\";
extern const char kGOOS[] = \"${GOOS}\";
extern const char kGOARCH[] = \"${GOARCH}\";
extern const char kIsPublicBinary[] = \"${PUBLIC}\";
extern const char kVersion[] = \"${VERSION}\";
}  // namespace vt::build::stamps
")
file(WRITE "${OUT}.tmp" "${content}")
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.tmp")
