# SPDX-License-Identifier: MIT
# The Debian package built by `make package` (cpack -G DEB).
set(TELLER_MAINTAINER
    "teller maintainers <maintainers@users.noreply.c-seed-07c65e5f.example>"
    CACHE STRING "Maintainer field of the Debian package")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME teller)
set(CPACK_PACKAGE_VENDOR teller)
set(CPACK_PACKAGE_CONTACT "${TELLER_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "console banking program driven like a cash machine")
set(CPACK_PACKAGE_DESCRIPTION
    "teller is a single-user banking program for a text terminal, driven like a
cash machine through a numbered menu: open an account, show an account, and
withdraw money from it. Accounts are kept as fixed 50-byte records in atm.txt
in the current folder; every change is synced to disk, and a withdrawal
replaces the file whole.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${TELLER_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION misc)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Depends: computed from the program's shared libraries.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)

include(CPack)
