# Sourced by the end-to-end scripts that need the local agent connected as
# soon as the owner signs in: the stand-in model provider on a free port, and
# the account's agent settings as Settings leaves them after "Apply changes"
# with a custom model server: agent.json (service URL, model, project
# folder), the provider choice in the preferences, and the API key in the
# keyring. The program then connects its agent at sign-in by itself.
#
# agent_seed_model_start MODEL_DIR: after x_session_prepare; starts the
#   stand-in model (the stand-in cloud's certificate, so the build's trust of
#   its CA covers it) on a free port; it ends with the script (fd 4). Sets
#   $agent_model_url.
# agent_seed_files DEMO_PROJECT: after x_session_start (HOME and XDG_* point
#   into $work, the stand-in cloud is up); asks the service for the demo
#   account's id, copies the demo project under $HOME, writes agent.json and
#   the preference, and exports what agent_seed_keyring needs.
# agent_seed_keyring SERVICE: inside the test's session bus with its keyring
#   unlocked (source this file there again); stores the API key as the
#   program's item of SERVICE for this account and service URL.
# agent_seed_cleanup: closes the model's pipe; call it from the EXIT trap
#   before x_session_cleanup.

agent_seed_email="owner@sylvarin.test"
agent_seed_password="sylvarin-demo"
agent_seed_model="sylvarin-demo"
agent_seed_key="sylvarin-demo-key"

agent_seed_sha256() { printf '%s' "$1" | sha256sum | cut -d' ' -f1; }

agent_seed_model_start() {
  exec 4> >(node "$1/server.js" --cert "$certs" --port 0 --key "$agent_seed_key" --model "$agent_seed_model" \
    --exit-with-stdin >"$work/model.out" 2>"$work/model.err")
  for _ in $(seq 1 100); do grep -q '^listening' "$work/model.out" 2>/dev/null && break; sleep 0.1; done
  local port
  port="$(sed -n 's|^listening https://127\.0\.0\.1:\([0-9]*\)/v1.*|\1|p' "$work/model.out" | head -1)"
  [ -n "$port" ] || fail "the stand-in model did not start"
  # The certificate names localhost, not the address.
  agent_model_url="https://localhost:$port/v1"
}

agent_seed_files() {
  local reply account dir project
  reply="$(curl -s --cacert "$certs/ca.pem" -H "Origin: https://localhost:8443" -H "Content-Type: application/json" \
    -d "{\"email\":\"$agent_seed_email\",\"password\":\"$agent_seed_password\"}" https://localhost:8443/api/login)"
  account="$(printf '%s' "$reply" | node -e 'let s="";process.stdin.on("data",d=>s+=d).on("end",()=>{
    const id=JSON.parse(s).account_id; if (typeof id!=="string") process.exit(1); process.stdout.write(id)})')" ||
    fail "no account id from the stand-in: $reply"

  project="$HOME/sylvarin-demo-project"
  mkdir -p "$project"
  cp -R "$1/." "$project/"

  # The account directory and its files as the program makes them: 0700
  # folders, 0600 files.
  dir="$XDG_DATA_HOME/Sylvarin/Accounts/$(agent_seed_sha256 "$account")"
  (umask 077 && mkdir -p "$dir")
  chmod 700 "$XDG_DATA_HOME/Sylvarin" "$XDG_DATA_HOME/Sylvarin/Accounts" "$dir"
  (umask 077 && printf '{"serviceURL":"%s","model":"%s","workspace":"%s"}' \
    "$agent_model_url" "$agent_seed_model" "$project" >"$dir/agent.json")
  mkdir -p "$XDG_CONFIG_HOME/Sylvarin"
  (umask 077 && printf '{"model-provider:%s":"Custom API"}' "$account" >"$XDG_CONFIG_HOME/Sylvarin/preferences.json")

  agent_account="$account"
  agent_account_dir="$dir"
  AGENT_SEED_KEY_NAME="provider-$(agent_seed_sha256 "$account|$agent_model_url")"
  AGENT_SEED_KEY="$agent_seed_key"
  export AGENT_SEED_KEY_NAME AGENT_SEED_KEY
}

agent_seed_keyring() {
  # The program looks its items up by its schema's name as well.
  printf '%s' "$AGENT_SEED_KEY" |
    secret-tool store --label="Sylvarin model key" xdg:schema nuvrel.sylvarin.native \
      service "$1" account "$AGENT_SEED_KEY_NAME" ||
    { echo "the API key could not be stored in the keyring"; return 1; }
}

agent_seed_cleanup() {
  exec 4>&- 2>/dev/null || true
}
