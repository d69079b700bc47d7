# SPDX-License-Identifier: MIT
# The hardening of every build but the sanitizer and fuzz ones: the set that
# Debian's `dpkg-buildflags` gives the package with hardening=+all.
#   -D_FORTIFY_SOURCE=2             checked C library calls (optimized code)
#   -fstack-protector-strong        stack canaries
#   -fstack-clash-protection        stack probes (where the compiler has it)
#   -fcf-protection                 CET control-flow protection (x86 only)
#   -Wformat -Werror=format-security
#   -Wl,-z,relro -Wl,-z,now         read-only relocations, bound at start-up
#   PIE                             a position-independent program, except in
#                                   a static build (the arm64 one)
# The package build has it too, on top of dpkg-buildflags (debian/rules).
option(TELLER_HARDENING "Build with the hardening flags" ON)

if(TELLER_HARDENING AND NOT TELLER_SANITIZE AND NOT TELLER_FUZZ)
  include(CheckCXXCompilerFlag)

  add_compile_options(-Wformat -Werror=format-security
                      -fstack-protector-strong)
  foreach(flag -fstack-clash-protection -fcf-protection)
    string(MAKE_C_IDENTIFIER "TELLER_HAS${flag}" var)
    check_cxx_compiler_flag(${flag} ${var})
    if(${var})
      add_compile_options(${flag})
    endif()
  endforeach()
  # glibc fortifies optimized code only, and warns otherwise; a level set
  # in the flags already (dpkg-buildflags') is kept.
  if(NOT CMAKE_CXX_FLAGS MATCHES "_FORTIFY_SOURCE")
    add_compile_definitions($<$<NOT:$<CONFIG:Debug>>:_FORTIFY_SOURCE=2>)
  endif()
  add_link_options(LINKER:-z,relro LINKER:-z,now)

  if(NOT CMAKE_EXE_LINKER_FLAGS_INIT MATCHES "-static"
     AND NOT CMAKE_EXE_LINKER_FLAGS MATCHES "-static")
    include(CheckPIESupported)
    check_pie_supported(LANGUAGES CXX)
    set(CMAKE_POSITION_INDEPENDENT_CODE ON)
  endif()
endif()
