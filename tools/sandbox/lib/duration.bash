# Sourced by the sandbox: durations in integer shell arithmetic (awk's printf "%d"
# saturates at 2^31-1, so a time-out above 2147 s would shrink).

# microseconds SECONDS: prints the microseconds in a count of seconds written as
# digits with an optional fraction (finer than 1 us is cut off); status 1 for any
# other text or for more than 12 digits before the point.
microseconds() {
  local text=$1 whole frac=
  [[ $text =~ ^([0-9]{1,12})(\.([0-9]+))?$ ]] || return 1
  whole=${BASH_REMATCH[1]}
  frac=${BASH_REMATCH[3]}000000
  echo $(( 10#$whole * 1000000 + 10#${frac:0:6} ))
}
