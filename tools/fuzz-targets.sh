# Sourced by tests/fuzz.sh and tools/fuzz-all.sh: builds the libFuzzer
# targets of fuzz/ into build-fuzz/ and seeds a corpus directory for each.
#   fuzz_build                 configure and build every target
#   fuzz_seed TARGET DIR       DIR emptied, then filled with TARGET's seeds
#   fuzz_functions TARGET      the functions whose coverage a run reports
# FUZZ_TARGETS lists the targets, variable_fuzz first.
FUZZ_TARGETS="variable_fuzz image_fuzz policy_fuzz handoff_fuzz fault_fuzz certificate_fuzz firmware_fuzz"
export ASAN_OPTIONS=abort_on_error=1:detect_leaks=1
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
      # One seed per certificate of the system's CA bundle, decoded from its PEM.
      awk -v dir="$dir" '
        /-----BEGIN CERTIFICATE-----/ { file = sprintf("%s/%03d.pem", dir, ++n); next }
        /-----END CERTIFICATE-----/ { close(file); file = ""; next }
        file != "" { print > file }' /etc/ssl/certs/ca-certificates.crt
      for pem in "$dir"/*.pem; do
        [ -e "$pem" ] || continue
        base64 -d "$pem" >"${pem%.pem}.der"
        rm "$pem"
      done
      ;;
    *) cp "fuzz/corpus-${target%_fuzz}"/* "$dir"/ ;;
  esac
}

fuzz_functions() {  # fuzz_functions TARGET: a grep -E pattern of function names
  case $target in
    variable_fuzz) echo ' (VariableSmiHandler|WriteVariable|CompactAndRetry)\(' ;;
    image_fuzz) echo ' (ChooseMainArea|FlashReloadStore|RecoverStore|ScanStoreTail|OpenDefaultsStore)\(' ;;
    policy_fuzz) echo ' (VariablePolicySmiHandler|StartDump|DumpPage|RegisterVariablePolicy)\(' ;;
    handoff_fuzz) echo ' (InitializeStores|ImportHandoffVariables|ImportNameRecords|FindHandoffRecord)\(' ;;
    fault_fuzz) echo ' (CompactAndRetry|WriteBackImage|FlashEraseStore|FlashCompleteStoreUpdate|RecoverStore)\(' ;;
    certificate_fuzz) echo ' (ReadToBeSigned|ReadExtensions)\(' ;;
    firmware_fuzz) echo ' platform::(FirmwareImageParser::Read[A-Za-z]+|UnpackLzma)\(' ;;
  esac
}
