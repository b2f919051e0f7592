# A scratch folder that goes on every exit of the script, a signal's
# included (bash runs the EXIT trap also when Ctrl-C or a job's end stops
# it). Sourced, not run.
#
#   make_scratch TEMPLATE    makes a folder with `mktemp -d TEMPLATE` and
#                            sets $scratch to it

scratch=
remove_scratch() {
  if [ -n "$scratch" ]; then
    rm -rf -- "$scratch"
  fi
}

make_scratch() {
  trap remove_scratch EXIT
  scratch=$(mktemp -d -- "$1")
}
