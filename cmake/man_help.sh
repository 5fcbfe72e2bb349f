#!/bin/sh
# man_help.sh TOOL OPTION: what help2man reads of TOOL. --version as it is;
# the help of every subcommand (--help-all) reshaped so that each subcommand
# becomes a subsection of the man page ("rompack build:") with its
# positionals and options as tagged paragraphs.
set -eu
tool=$1 option=$2
if [ "$option" != --help-all ]; then
    exec "$tool" "$option"
fi
name=${tool##*/}
# Started by its name, so that its usage line names it so (help2man would
# split a path that holds a blank).
PATH=${tool%/*}:$PATH "$name" --help-all | awk -v name="$name" '
/^Subcommands:$/ { inside = 1; next }
inside && /^[a-z][a-z-]*$/ { print ""; print name " " $0 ":"; next }
inside && /^  (Positionals|Options):$/ { next }
{ print }'
