# The local stack shared by scripts/run and scripts/bench: etcd and nats-server, the store
# schema version, both configurations, demo clients and the simulator of the neighbouring
# services. Sourced, not run. The caller defines `fail` and the array `pids` (every process
# started here is appended to it, to be stopped by the caller) and sets:
#   STACK_DIR          folder for data and logs
#   STACK_ETCD_PORT    etcd client port (the peer port is the next one)
#   STACK_NATS_PORT    nats-server port

# Waits up to 15 s for the command to succeed; $1 names what is awaited.
stack_await() {
  local what=$1
  shift
  for _ in $(seq 150); do
    "$@" >/dev/null 2>&1 && return 0
    sleep 0.1
  done
  fail "$what did not come up; see the logs in $STACK_DIR/"
}

stack_port_taken() { ss -ltnH "sport = :$1" | grep -q .; }

# A free loopback port, below the kernel's range of ephemeral ports (which outgoing connections
# may hold).
stack_free_port() {
  local p
  for _ in $(seq 1 100); do
    p=$(shuf -i 20000-32000 -n 1)
    if ! stack_port_taken "$p"; then
      echo "$p"
      return
    fi
  done
  fail "no free port"
}

stack_start_servers() {
  local client="http://127.0.0.1:$STACK_ETCD_PORT" peer="http://127.0.0.1:$((STACK_ETCD_PORT + 1))"
  export ETCDCTL_API=3 ETCDCTL_ENDPOINTS="127.0.0.1:$STACK_ETCD_PORT"
  rm -rf "$STACK_DIR/etcd"
  mkdir -p "$STACK_DIR"
  etcd --name devstack --data-dir "$STACK_DIR/etcd" \
    --listen-client-urls "$client" --advertise-client-urls "$client" \
    --listen-peer-urls "$peer" --initial-advertise-peer-urls "$peer" \
    --initial-cluster "devstack=$peer" --log-level error --logger zap \
    >"$STACK_DIR/etcd.log" 2>&1 &
  pids+=($!)
  nats-server -a 127.0.0.1 -p "$STACK_NATS_PORT" -l "$STACK_DIR/nats.log" &
  pids+=($!)
  stack_await etcd etcdctl endpoint health
  stack_await nats-server stack_port_taken "$STACK_NATS_PORT"
}

stack_put() { printf '%s' "$2" | etcdctl put "$1" >/dev/null; }

# A client with card $1 and id $2 whose session S-demo-$2 has status $3 (1 active) and began
# 70 minutes ago.
stack_put_client() {
  local started
  started=$(date -u -d '-70 min' +%Y-%m-%dT%H:%M:%SZ)
  stack_put "/store/clients/card/$1" "$2"
  stack_put "/store/clients/list/$2" "{\"id\":$2,\"card\":\"$1\"}"
  stack_put "/store/clients/session/$2" "S-demo-$2"
  stack_put "/store/sessions/S-demo-$2" \
    "{\"id\":\"S-demo-$2\",\"status\":$3,\"client\":$2,\"tariff_selector\":1,\"start\":\"$started\"}"
}

# The store version, the configurations (log level $1) and the demo clients: card 0042 with an
# active session that costs 200 for the next 50 minutes at 100 per started hour, card 0043 with
# an inactive one.
stack_seed() {
  stack_put /store/version 5
  stack_put /config/tolldesk "id: tolldesk-local
device: 1
description: payment-partner gateway (local stack)
parking_config_url: storage:///config/parking
partners:
  - id: partner-1
    description: demo payment partner
    terminals: [T-1, T-2]
billing: \"\"
features:
  persistent_cache: true
logger:
  level: $1
  formatter: 0
  output: 1
"
  stack_put /config/parking "id: 1
business_logic:
  grace_time: 15m
queue: nats://127.0.0.1:$STACK_NATS_PORT
"
  stack_put_client 0042 42 1
  stack_put_client 0043 43 2
}

# Starts the simulator of the billing and stand services from bin folder $1 and waits until
# both are registered in discovery.
stack_start_neighbours() {
  "$1/neighbours" -storage "etcd://127.0.0.1:$STACK_ETCD_PORT" 2>"$STACK_DIR/neighbours.log" &
  pids+=($!)
  stack_await neighbours bash -c 'etcdctl get --print-value-only /services/runtime/stand-local | grep -q . &&
    etcdctl get --print-value-only /services/runtime/billing-local | grep -q .'
}
