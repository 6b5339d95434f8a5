# Sourced by demo.sh and tools/web-demo.sh. "lumova_build PRESET LOG WHAT":
# configures and builds PRESET with its output in LOG, saying so; on failure
# shows the log's last lines, on Ctrl-C says it was interrupted, and exits.
lumova_build() {
    local preset=$1 log=$2 what=$3 interrupted=false rc=0
    mkdir -p build
    echo "Building $what… (the build's output goes to $log)"
    # cmake and ninja end on Ctrl-C with a status of their own.
    trap 'interrupted=true' INT
    { cmake --preset "$preset" && cmake --build --preset "$preset"; } >"$log" 2>&1 || rc=$?
    trap - INT
    [ "$rc" -eq 0 ] && return 0
    if $interrupted; then
        echo "The build was interrupted; its output so far is in $(pwd)/$log" >&2
        exit 130
    fi
    echo "The build failed; its last lines:" >&2
    tail -n 30 "$log" >&2
    echo "The whole output is in $(pwd)/$log" >&2
    exit 1
}
