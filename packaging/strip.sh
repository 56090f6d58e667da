#!/bin/sh
# Strips an installed program as Debian's dh_strip does, the compiler's notes included.
exec strip --remove-section=.comment --remove-section=.note --strip-unneeded "$@"
