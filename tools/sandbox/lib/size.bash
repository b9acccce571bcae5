# Sourced by the sandbox: sizes in integer shell arithmetic.

# size_bytes SIZE: prints the bytes in a size written as digits with an optional
# suffix k, m or g (KiB, MiB, GiB); status 1 for any other text, for 0 or for more
# than 12 digits.
size_bytes() {
  local text=$1 n unit
  [[ $text =~ ^([0-9]{1,12})([kKmMgG]?)$ ]] || return 1
  n=$((10#${BASH_REMATCH[1]}))
  unit=${BASH_REMATCH[2],,}
  case $unit in
    k) n=$((n * 1024)) ;;
    m) n=$((n * 1024 * 1024)) ;;
    g) n=$((n * 1024 * 1024 * 1024)) ;;
  esac
  [ "$n" -gt 0 ] || return 1
  echo "$n"
}
