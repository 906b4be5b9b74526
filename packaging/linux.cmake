# SPDX-License-Identifier: MIT
# What a Linux install and its Debian package hold.

# A sudo cmake --install leaves a manifest in the build folder that root
# owns; the folder's owner may not rewrite it (a later cpack or install
# would fail) but may replace it.
install(CODE "file(REMOVE \"${CMAKE_BINARY_DIR}/install_manifest.txt\")")

# The manual page, with the version filled in, compressed as Debian ships them.
configure_file(${PROJECT_SOURCE_DIR}/doc/kelvoran.1.in doc/kelvoran.1 @ONLY)
add_custom_command(OUTPUT doc/kelvoran.1.gz
                   COMMAND gzip -9n -c kelvoran.1 > kelvoran.1.gz
                   DEPENDS ${PROJECT_BINARY_DIR}/doc/kelvoran.1
                   WORKING_DIRECTORY ${PROJECT_BINARY_DIR}/doc VERBATIM)
add_custom_target(manual_page ALL DEPENDS ${PROJECT_BINARY_DIR}/doc/kelvoran.1.gz)
install(FILES ${PROJECT_BINARY_DIR}/doc/kelvoran.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

# The user unit, started with the graphical session once enabled; the user's
# service manager reads lib/systemd/user under /usr and /usr/local alike.
install(FILES ${PROJECT_SOURCE_DIR}/packaging/kelvoran.service DESTINATION lib/systemd/user)

# The icon that the sound streams name (application.icon_name), where mixers look for it.
install(FILES ${PROJECT_SOURCE_DIR}/packaging/kelvoran.svg DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps)

# What Debian asks of every package's documentation folder.
add_custom_command(OUTPUT changelog.gz
                   COMMAND gzip -9n -c ${PROJECT_SOURCE_DIR}/packaging/changelog > changelog.gz
                   DEPENDS ${PROJECT_SOURCE_DIR}/packaging/changelog VERBATIM)
add_custom_target(package_changelog ALL DEPENDS ${PROJECT_BINARY_DIR}/changelog.gz)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/copyright ${PROJECT_BINARY_DIR}/changelog.gz
        DESTINATION ${CMAKE_INSTALL_DOCDIR})

# The values below reach CPack's own configuration files as written, quotes
# and all.
set(CPACK_VERBATIM_VARIABLES ON)
set(CPACK_PACKAGE_NAME kelvoran)
set(CPACK_PACKAGE_CONTACT "kelvoran developers <developers@kelvoran.org>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "audible multitasking indicator")
set(CPACK_PACKAGE_DESCRIPTION "Started beside other programs, kelvoran plays for ever a pattern of short
tones, broken major chords rising octave by octave from 100 Hz to 3200 Hz and
falling back from 6400 Hz, so that it is heard for exactly as long as the
machine gives it processor time: when it is starved or stopped it falls
silent within a few tens of milliseconds.
.
It plays through a sound server (PipeWire or PulseAudio) or ALSA, else the
PC speaker. It comes with a systemd user unit, which is off until a user
enables it with \"systemctl --user enable --now kelvoran\"; from then on it
plays whenever that user's graphical session runs.")
# Depends follows whatever the program links, as dpkg-shlibdeps finds it,
# and the libraries its outputs open (src/sound/linux/CMakeLists.txt).
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "${opened_library_packages}")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "pipewire-pulse | pulseaudio")
set(CPACK_DEBIAN_PACKAGE_SECTION sound)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_STRIP_FILES ON)
# The package's folders 0755 whatever the builder's umask.
set(CPACK_PRE_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/packaging/folder_modes.cmake)
include(CPack)
