# SPDX-License-Identifier: MIT
# Run by CPack on the staged files before it packs them. The install makes
# their folders with the builder's umask (0775 under a user's usual 0002,
# 0700 under 0077), and dpkg would install them so; the files already have
# install()'s own modes, 0644 and 0755 for the program.
file(CHMOD_RECURSE "${CPACK_TEMPORARY_DIRECTORY}" DIRECTORY_PERMISSIONS
     OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
