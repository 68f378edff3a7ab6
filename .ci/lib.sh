# Helpers shared by .ci/run and the scripts in .ci/steps/.

# Installs the Debian packages given that are not installed yet.
need_packages() {
  local missing=()
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "ok installed" ||
      missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  if [ ! -e /tmp/.natjoin-apt-updated ]; then
    apt-get update -qq && touch /tmp/.natjoin-apt-updated
  fi
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}" >/dev/null
}

# Sets the array `inputs` to the input files of the end-to-end cases and of
# the examples (not their expected outputs); fails when there are none.
end_to_end_inputs() {
  local file
  inputs=(tests/cases/*/input.txt)
  for file in examples/*.txt; do
    [[ $file == *.expected.txt ]] || inputs+=("$file")
  done
  [ -e "${inputs[0]}" ] || {
    echo "no end-to-end inputs in tests/cases/" >&2
    return 1
  }
}
