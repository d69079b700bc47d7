# SPDX-License-Identifier: MIT
# The version a build shows (the manual page's footer, the package): the
# project's own, or, when the tree is a git tree with commits after the
# release, Debian's snapshot form VERSION+gitDATE.HASH (the date, UTC, and
# the short hash of the newest commit), so that such a build never passes
# for the release. The release is the commit tagged vVERSION, or else the
# last commit that changed the version in CMakeLists.txt.
#
# include()d by CMakeLists.txt for teller_version(); run as a script,
#   cmake -DSOURCE=DIR -P cmake/version.cmake
# it prints the version of the tree in DIR (the Debian package is built
# from a copy without git, and is given it).

# Sets `out` to the version of the tree in `source`, whose project version
# is `base`, and `depends` to the file git changes at every commit, checkout
# and reset there (the log of its HEAD), for a build to be configured again
# then; empty when the tree is no git tree of its own.
function(teller_version source base out depends)
  set(version ${base})
  set(log "")
  find_program(TELLER_GIT git)
  if(TELLER_GIT)
    execute_process(COMMAND ${TELLER_GIT} rev-parse --show-toplevel
                    WORKING_DIRECTORY ${source}
                    OUTPUT_VARIABLE top OUTPUT_STRIP_TRAILING_WHITESPACE
                    RESULT_VARIABLE failed ERROR_QUIET)
    if(NOT failed)
      get_filename_component(top "${top}" REALPATH)
      get_filename_component(here "${source}" REALPATH)
    endif()
  endif()
  # Only the tree's own git, not that of a folder it was copied into.
  if(TELLER_GIT AND NOT failed AND top STREQUAL here)
    execute_process(COMMAND ${TELLER_GIT} rev-parse --git-path logs/HEAD
                    WORKING_DIRECTORY ${source}
                    OUTPUT_VARIABLE log OUTPUT_STRIP_TRAILING_WHITESPACE
                    ERROR_QUIET)
    get_filename_component(log "${log}" ABSOLUTE BASE_DIR ${source})
    if(NOT EXISTS "${log}")
      set(log "")
    endif()
    execute_process(COMMAND ${TELLER_GIT} rev-parse -q --verify
                            "refs/tags/v${base}^{commit}"
                    WORKING_DIRECTORY ${source}
                    OUTPUT_VARIABLE release OUTPUT_STRIP_TRAILING_WHITESPACE
                    ERROR_QUIET)
    if(NOT release)
      execute_process(COMMAND ${TELLER_GIT} log -1 --format=%H
                              "-Gproject\\(teller VERSION" -- CMakeLists.txt
                      WORKING_DIRECTORY ${source}
                      OUTPUT_VARIABLE release OUTPUT_STRIP_TRAILING_WHITESPACE
                      ERROR_QUIET)
    endif()
    if(release)
      execute_process(COMMAND ${TELLER_GIT} rev-list --count ${release}..HEAD
                      WORKING_DIRECTORY ${source}
                      OUTPUT_VARIABLE after OUTPUT_STRIP_TRAILING_WHITESPACE
                      ERROR_QUIET)
      if(after GREATER 0)
        execute_process(COMMAND ${CMAKE_COMMAND} -E env TZ=UTC
                                ${TELLER_GIT} log -1
                                --date=format-local:%Y%m%d --format=%cd.%h
                        WORKING_DIRECTORY ${source}
                        OUTPUT_VARIABLE stamp OUTPUT_STRIP_TRAILING_WHITESPACE
                        ERROR_QUIET)
        if(stamp)
          set(version ${base}+git${stamp})
        endif()
      endif()
    endif()
  endif()
  set(${out} ${version} PARENT_SCOPE)
  set(${depends} "${log}" PARENT_SCOPE)
endfunction()

if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  file(STRINGS ${SOURCE}/CMakeLists.txt line
       REGEX "^project\\(teller VERSION [^ )]+")
  string(REGEX REPLACE "^project\\(teller VERSION ([^ )]+).*" "\\1" base
                       "${line}")
  teller_version(${SOURCE} ${base} version log)
  execute_process(COMMAND ${CMAKE_COMMAND} -E echo ${version})
endif()
