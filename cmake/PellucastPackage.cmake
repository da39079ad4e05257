# The Debian package (cpack -G DEB, or make deb): whatever the install rules
# of the folders put under the prefix, so a folder that adds a program, a
# manual page or a completion file only adds its own install() lines.
# Programs are stripped; dependencies come from dpkg-shlibdeps.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME pellucast)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "Pellucast")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Push message sender for Firebase Cloud Messaging (HTTP v1)")
set(CPACK_PACKAGE_DESCRIPTION
    "A desktop tool that sends push messages through Firebase Cloud Messaging (HTTP v1), signing in with a service account key or through the browser (OAuth2 with PKCE).")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "Pellucast maintainers <pellucast@localhost>")
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Qt finds its platform plugin at run time, which dpkg-shlibdeps cannot see.
set(CPACK_DEBIAN_PACKAGE_DEPENDS qt6-qpa-plugins)
# The browser sign-in opens the browser through xdg-open.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS xdg-utils)
include(CPack)
