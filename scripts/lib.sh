# Shared by scripts/test and scripts/demo: install what is missing, configure and build.
QV_PACKAGES=(
    g++ cmake ninja-build pkg-config
    qt6-base-dev libqt6sql6-sqlite libqt6sql6-psql libqt6sql6-odbc
    libsqlite3-dev unixodbc-dev odbc-postgresql libpq-dev
    googletest libgtest-dev libbenchmark-dev
    postgresql fonts-arphic-uming xvfb xdotool imagemagick
    libpg-query-dev qt6-translations-l10n openssl
)

qv_ensure_packages() {
    local missing=()
    for p in "${QV_PACKAGES[@]}"; do
        if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
            missing+=("$p")
        fi
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    echo "Installing: ${missing[*]}"
    local sudo=""
    [ "$(id -u)" -ne 0 ] && sudo="sudo"
    $sudo env DEBIAN_FRONTEND=noninteractive apt-get update -q
    $sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${missing[@]}"
}

qv_build() {
    local dir=$1
    shift
    local launcher=()
    # A compiler cache where one is installed makes rebuilds of other checkouts cheap.
    command -v ccache >/dev/null 2>&1 && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
    cmake -S "$QV_ROOT" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "${launcher[@]}" "$@"
    cmake --build "$dir" -j "$(nproc)"
}

# A port below the kernel's ephemeral range (so no outgoing connection holds it) on which
# nothing listens or lingers.
qv_free_port() {
    local p start=$((20000 + RANDOM % 8000))
    for p in $(seq "$start" $((start + 200))); do
        if command -v ss >/dev/null 2>&1; then
            ss -Htan "( sport = :$p )" 2>/dev/null | grep -q . && continue
        fi
        if ! (exec 3<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null; then
            echo "$p"
            return 0
        fi
    done
    return 1
}

# Starts a private PostgreSQL server in a temporary folder on a free loopback port and
# exports QV_PG_HOST, QV_PG_PORT, QV_PG_USER, QV_PG_PASSWORD. qv_pg_stop stops it.
qv_pg_start() {
    local bin
    bin=$(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -n 1)
    [ -x "$bin/initdb" ] || { echo "PostgreSQL binaries not found" >&2; return 1; }
    QV_PG_DIR=$(mktemp -d /tmp/qv-pg.XXXXXX)
    QV_PG_PORT=$(qv_free_port)
    QV_PG_USER=postgres
    QV_PG_PASSWORD=${QV_PG_PASSWORD:-qv-test-pw}
    local run=()
    if [ "$(id -u)" -eq 0 ]; then
        chown postgres "$QV_PG_DIR"
        run=(runuser -u postgres --)
    fi
    printf '%s\n' "$QV_PG_PASSWORD" > "$QV_PG_DIR/pw"
    chmod 644 "$QV_PG_DIR/pw"
    "${run[@]}" "$bin/initdb" -D "$QV_PG_DIR/data" -U "$QV_PG_USER" --pwfile="$QV_PG_DIR/pw" \
        -E UTF8 --locale=C.UTF-8 --auth-local=trust --auth-host=scram-sha-256 >"$QV_PG_DIR/initdb.log" 2>&1 \
        || { cat "$QV_PG_DIR/initdb.log" >&2; return 1; }
    # Another server may take the port between the probe and the start: try a few.
    local try
    for try in 1 2 3 4 5; do
        if "${run[@]}" "$bin/pg_ctl" -D "$QV_PG_DIR/data" -l "$QV_PG_DIR/server.log" -w \
            -o "-p $QV_PG_PORT -k $QV_PG_DIR -c listen_addresses=127.0.0.1 -c fsync=${QV_PG_FSYNC:-off} -c max_connections=200" \
            start >/dev/null; then
            break
        fi
        [ "$try" -eq 5 ] && { cat "$QV_PG_DIR/server.log" >&2; return 1; }
        QV_PG_PORT=$(qv_free_port)
    done
    QV_PG_HOST=127.0.0.1
    QV_PG_BIN=$bin
    QV_PG_RUN=("${run[@]}")
    export QV_PG_HOST QV_PG_PORT QV_PG_USER QV_PG_PASSWORD
    echo "PostgreSQL on $QV_PG_HOST:$QV_PG_PORT (data in $QV_PG_DIR)"
}

qv_pg_stop() {
    [ -n "${QV_PG_DIR:-}" ] && [ -n "${QV_PG_BIN:-}" ] || return 0
    "${QV_PG_RUN[@]}" "$QV_PG_BIN/pg_ctl" -D "$QV_PG_DIR/data" -m immediate stop >/dev/null 2>&1 || true
    rm -rf "$QV_PG_DIR"
    QV_PG_DIR=""
}
