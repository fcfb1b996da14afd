# Sourced by tests/fuzz.sh and tools/fuzz-all.sh: builds the libFuzzer
# targets of fuzz/ into build-fuzz/ and seeds a corpus directory for each.
#   fuzz_build                 configure and build every target
#   fuzz_seed TARGET DIR       DIR emptied, then filled with TARGET's seeds
#   fuzz_flags TARGET          libFuzzer flags of the target
# FUZZ_TARGETS lists the targets, variable_fuzz first. Coverage is
# tools/fuzz-coverage.sh's (source-based, from a build of its own).
FUZZ_TARGETS="variable_fuzz image_fuzz policy_fuzz handoff_fuzz fault_fuzz certificate_fuzz auth_fuzz
  setup_fuzz update_fuzz files_fuzz firmware_fuzz support_fuzz"
# A short allocation context (two frames), no fill of new host blocks and a
# smaller quarantine: a booting target allocates host memory at every step,
# and these took a tenth of its time; a finding reproduced from its file
# can be rerun with the defaults for the full allocation stack.
export ASAN_OPTIONS=${ASAN_OPTIONS:-abort_on_error=1:detect_leaks=1:malloc_context_size=2:max_malloc_fill_size=0:quarantine_size_mb=8}
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

fuzz_build() {
  cmake -S fuzz -B build-fuzz -G Ninja -DCMAKE_CXX_COMPILER=clang++ >/dev/null
  cmake --build build-fuzz -j "${FUZZ_BUILD_JOBS:-6}" >/dev/null
}

fuzz_seed() {  # fuzz_seed TARGET DIR
  local target=$1 dir=$2
  rm -rf "$dir"
  mkdir -p "$dir"
  case $target in
    variable_fuzz) cp fuzz/corpus/* "$dir"/ ;;
    certificate_fuzz)
      # One seed per certificate of the system's CA bundle, decoded from its
      # PEM, and the committed ones (certificates that reach the parser's
      # rarer paths).
      awk -v dir="$dir" '
        /-----BEGIN CERTIFICATE-----/ { file = sprintf("%s/%03d.pem", dir, ++n); next }
        /-----END CERTIFICATE-----/ { close(file); file = ""; next }
        file != "" { print > file }' /etc/ssl/certs/ca-certificates.crt
      for pem in "$dir"/*.pem; do
        [ -e "$pem" ] || continue
        base64 -d "$pem" >"${pem%.pem}.der"
        rm "$pem"
      done
      if [ -d fuzz/corpus-certificate ]; then cp fuzz/corpus-certificate/* "$dir"/; fi
      ;;
    *) cp "fuzz/corpus-${target%_fuzz}"/* "$dir"/ ;;
  esac
}

# Leak detection is on for every target: each input runs on a machine of
# its own that goes with it, so a block still held after an input is a
# leak, and an input that frees what it took costs no leak scan.
fuzz_flags() {  # fuzz_flags TARGET
  echo "-timeout=10 -rss_limit_mb=2048 -detect_leaks=1"
}
