#!/bin/bash
# Mail review in the built program, in a virtual X display against the
# stand-in cloud service and the stand-in model, with the local agent set up
# so that it connects when the owner signs in. On the Mail page the Gmail
# mailbox's "Allow Mail access" checks the connection's admission twice and
# mints a grant with the Mail read scope; "Start auto review" registers the
# local worker and then posts the start with that worker; in the drafts
# folder a chosen draft's "Approve and send" sends exactly one mail.
#   mail_review_end_to_end.sh SYLVARIN_BINARY SCREEN_PROBE CLOUD_DIR CERT_DIR MODEL_DIR DEMO_PROJECT KEYRING_SERVICE
# Exits 77 (skipped) when the display or input tools are missing, or when
# the agent's workspace volume cannot be mounted (not root, no /dev/fuse).
set -u
app="$1" probe="$2" cloud="$3" certs="$4" model_dir="$5" demo_source="$6" keyring_service="$7"
. "$(dirname "$0")/../support/x_session.sh"
. "$(dirname "$0")/../support/agent_road.sh"
x_session_prepare
agent_road_prepare
# The stand-in model on a port of its own: this test holds no lock on the
# one scripts/run uses.
agent_road_start --free-port
agent_road_seed

# The stand-in's mail area, for a failed step.
mail_area() { echo "--- mail area"; control GET /__control/mail | cut -c1-2000; echo; }
export x_session_dumps=mail_area

mail_review() {
  # The request log read by a predicate over its entries (with "body" parsed
  # where it is JSON); prints what the predicate returns, fails on false.
  query() {
    node -e "
      const lines = require(\"fs\").readFileSync(process.argv[1], \"utf8\").split(\"\n\").filter(Boolean);
      const log = lines.map((l) => { const e = JSON.parse(l); try { e.json = JSON.parse(e.body); } catch { e.json = null; } return e; });
      const out = ($1)(log);
      if (out === false || out === undefined || out === null) process.exit(1);
      if (out !== true) console.log(typeof out === \"string\" ? out : JSON.stringify(out));
    " "$WORK/requests.log" 2>/dev/null
  }
  wait_query() {  # predicate, what it waits for
    for _ in $(seq 1 300); do query "$1" >/dev/null && return 0; sleep 0.1; done
    echo "$2"
    return 1
  }

  agent_road_seed_key || return 1
  launch || return 1
  sign_in || return 1
  wait_query "(log) => log.some((e) => e.path === \"/api/clients\")" "the workspace was not loaded" || return 1

  # The agent connects by itself: a grant without the Mail scope, checked
  # through the tool connection.
  mint="(log) => log.filter((e) => e.method === \"POST\" && e.path === \"/api/native/connection\")"
  profiled="(log) => { const at = log.map((e) => e.method === \"POST\" && e.path === \"/api/native/connection\").lastIndexOf(true);
    return at >= 0 && log.slice(at).some((e) => e.path === \"/mcp\" && /vezivud_profile/.test(e.body)); }"
  wait_query "$profiled" "the local agent did not connect at sign-in" || return 1
  query "(log) => ($mint)(log).length === 1 && !/mail:read/.test(($mint)(log)[0].body)" >/dev/null ||
    { echo "the first grant was not a plain one"; return 1; }

  # Window coordinates of the default 1400 x 900 window with the sidebar
  # shown: the header title Mail; in the review row under the folder tabs,
  # "Allow Mail access" left of the main button at the row end; the folder
  # tab Drafts; in the drafts list the second row; the draft view's
  # "Approve and send".
  xdotool mousemove --window "$wid" 420 56 click 1
  wait_query "(log) => log.some((e) => e.method === \"GET\" && e.path === \"/api/native/mail/review?account=gmail\")" \
    "the review of the Gmail mailbox was not read" || return 1
  sleep 0.5

  # "Allow Mail access": the admission read twice, then a grant with the
  # Mail scope. The button shows once the state has the connected agent; a
  # press before that meets nothing, so it is repeated until the first read.
  admissions="(log) => log.filter((e) => e.method === \"GET\" && /^\/api\/native\/connections\/[^/]+\/admission$/.test(e.path)).length"
  for _ in $(seq 1 20); do
    xdotool mousemove --window "$wid" 1184 277 click 1
    sleep 0.3
    query "(log) => ($admissions)(log) >= 1" >/dev/null && break
  done
  wait_query "(log) => ($mint)(log).length === 2" "no grant was minted after Allow Mail access" || return 1
  query "(log) => ($admissions)(log) === 2" >/dev/null || { echo "the admission was not read exactly twice"; return 1; }
  query "(log) => {
    const a = log.findIndex((e) => /\/admission$/.test(e.path));
    const b = log.map((e) => /\/admission$/.test(e.path)).lastIndexOf(true);
    const m = log.findIndex((e, i) => i > b && e.method === \"POST\" && e.path === \"/api/native/connection\");
    const body = m >= 0 ? log[m].json : null;
    return a < b && m > b && body && Array.isArray(body.additional_scopes) &&
      body.additional_scopes.length === 1 && body.additional_scopes[0] === \"vezivud:mail:read\";
  }" >/dev/null || { echo "the grant after both admission reads did not ask for vezivud:mail:read alone"; return 1; }
  wait_query "$profiled" "the grant with the Mail scope was not verified" || return 1
  # The state takes the verified grant once that read is answered.
  sleep 1

  # "Start auto review": the worker is registered (PUT), then the start is
  # posted with that worker, its connection and its revision.
  before=$(query "(log) => String(log.length)")
  xdotool mousemove --window "$wid" 1312 277 click 1
  starts="(log) => log.filter((e) => e.method === \"POST\" && e.path === \"/api/native/mail/review\")"
  wait_query "(log) => ($starts)(log).length >= 1" "no review start was posted" || return 1
  query "(log) => {
    const posts = ($starts)(log);
    if (posts.length !== 1) return false;
    const at = log.indexOf(posts[0]);
    const put = log.slice(0, at).filter((e) => e.method === \"PUT\" && /^\/api\/native\/workers\/[^/]+$/.test(e.path)).pop();
    if (!put || log.indexOf(put) < $before) return false;  // made by this press
    const worker = decodeURIComponent(put.path.split(\"/\").pop());
    const b = posts[0].json;
    return b && b.account === \"gmail\" && b.enabled === true && b.worker_id === worker &&
      b.connection_id === put.json.connection_id && Number.isInteger(b.worker_revision) &&
      typeof b.request_id === \"string\" && typeof b.run === \"string\";
  }" >/dev/null || { echo "the start did not follow the worker PUT or did not carry its worker"; return 1; }
  # The service took the start (it refuses a worker, connection or revision
  # it does not know) and reviews with that worker.
  worker=$(query "(log) => ($starts)(log)[0].json.worker_id")
  wait_query "(log) => log.slice(log.indexOf(($starts)(log)[0])).some((e) => e.path === \"/api/native/mail/review?account=gmail\")" \
    "the review was not read again after the start" || return 1
  review=$(control GET /__control/mail)
  printf "%s" "$review" | ACCOUNT="$account" WORKER="$worker" node -e "
    let s = \"\"; process.stdin.on(\"data\", (d) => s += d).on(\"end\", () => {
      const box = JSON.parse(s).mailboxes[process.env.ACCOUNT + \":gmail\"];
      process.exit(box && box.review.enabled === true && box.review.worker_id === process.env.WORKER ? 0 : 1);
    });" || { echo "the service did not switch the review on for worker $worker: $review"; return 1; }

  # The drafts folder: the first page of drafts; the second row opened and
  # approved.
  xdotool mousemove --window "$wid" 565 223 click 1
  wait_query "(log) => log.some((e) => e.method === \"GET\" && e.path === \"/api/mail/review/drafts?account=gmail&cursor=\")" \
    "the drafts were not listed" || return 1
  chosen=$(control GET /__control/mail | ACCOUNT="$account" node -e "
    let s = \"\"; process.stdin.on(\"data\", (d) => s += d).on(\"end\", () => {
      const box = JSON.parse(s).mailboxes[process.env.ACCOUNT + \":gmail\"];
      process.stdout.write(box.drafts[1].id);
    });")
  [ -n "$chosen" ] || { echo "no second draft at the service"; return 1; }
  sleep 1
  xdotool mousemove --window "$wid" 375 440 click 1
  sleep 0.8
  xdotool mousemove --window "$wid" 1289 794 click 1
  approvals="(log) => log.filter((e) => e.method === \"POST\" && /^\/api\/mail-drafts\/[^/]+\/approve$/.test(e.path))"
  wait_query "(log) => ($approvals)(log).length >= 1" "no approval was posted" || return 1
  query "(log) => { const a = ($approvals)(log); return a.length === 1 && a[0].path === \"/api/mail-drafts/$chosen/approve\" &&
    typeof a[0].json.request_id === \"string\" && a[0].json.revision === 1 && typeof a[0].json.content_hash === \"string\"; }" >/dev/null ||
    { echo "the approval was not the opened draft's, once, with its version and a request id"; return 1; }
  # The page reloads after the approval and again every 3 s: one mail still.
  at=$(query "(log) => String(log.length)")
  wait_query "(log) => log.slice($at).filter((e) => e.path === \"/api/mail/review/drafts?account=gmail&cursor=\").length >= 2" \
    "the drafts were not read again after the approval" || return 1
  mails=$(control GET /__control/mail)
  printf "%s" "$mails" | CHOSEN="$chosen" node -e "
    let s = \"\"; process.stdin.on(\"data\", (d) => s += d).on(\"end\", () => {
      const mails = JSON.parse(s).mails;
      process.exit(mails.length === 1 && mails[0].draft === process.env.CHOSEN ? 0 : 1);
    });" || { echo "not exactly one mail, of the approved draft, was sent: $mails"; return 1; }
  query "(log) => ($approvals)(log).length === 1" >/dev/null || { echo "the approval was posted again"; return 1; }
  receipts="$account_dir/mail-action-receipts.json"
  [ "$(cat "$receipts" 2>/dev/null)" = "{}" ] || { echo "the approval receipt was not settled: $(cat "$receipts" 2>&1)"; return 1; }

  quit
}

agent_road_session mail_review query wait_query || fail "the mail review end-to-end run"
echo "passed"
