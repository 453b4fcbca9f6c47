#!/usr/bin/env bash
# A small FidoNet on one machine: nodes 2:280/1 (A) and 2:280/2 (B), each
# with Debian's crashmail tosser, joined by Debian's binkd mailer over binkp
# on 127.0.0.1. A posts netmail and echomail with `tessaly post`, crashmail
# SCAN packs it, binkd carries it to B, B's crashmail tosses it and B's
# nightly job (purge, trim, check) runs on the result.
#
#   two_nodes.sh TESSALY VESPRILL
#
# Exit status 77 (skipped) where crashmail or binkd is not installed.
set -euo pipefail

tessaly=$1
vesprill=$2
for tool in crashmail crashwrite binkd; do
    if ! command -v "$tool" >/dev/null; then
        echo "SKIPPED: $tool is not installed (apt-get install crashmail binkd; tools/prerequisites.sh does)"
        exit 77
    fi
done

root=$(mktemp -d "${TMPDIR:-/tmp}/two-nodes.XXXXXX")
server_pid=
stop_server() {
    if [ -n "$server_pid" ]; then
        kill "$server_pid" 2>/dev/null || true
        wait "$server_pid" 2>/dev/null || true
        server_pid=
    fi
}
finish() {
    local status=$?
    stop_server
    if [ $status -ne 0 ] && [ $status -ne 77 ]; then
        for log in "$root"/?/binkd.log "$root"/?/crashmail.log; do
            [ -f "$log" ] && { echo "--- $log"; tail -n 40 "$log"; }
        done
    fi
    rm -rf "$root"
    exit $status
}
trap finish EXIT

fail() {
    echo "FAILED: $*" >&2
    exit 1
}

# crashmail's configuration for node N (1 or 2) whose peer is node P.
crashmail_prefs() {
    local dir=$1 n=$2 p=$3
    cat <<PREFS
SYSOP "Sysop $n"
LOGFILE "$dir/crashmail.log"
LOGLEVEL 5
DUPEFILE "$dir/dupes" 200
STATSFILE "$dir/stats"
INBOUND "$dir/inb"
OUTBOUND "$dir/outb"
TEMPDIR "$dir/tmp"
CREATEPKTDIR "$dir/tmp"
PACKETDIR "$dir/pkt"
DEFAULTZONE 2
MSG_HIGHWATER
AKA 2:280/$n
DOMAIN "FidoNet"
NODE 2:280/$p.0 "" "" PACKNETMAIL
ROUTE "*:*/*.*" "2:280/$p.0" 2:280/$n
NETMAIL "NETMAIL" 2:280/$n MSG "$dir/netmail"
AREA "BAD" 2:280/$n MSG "$dir/bad"
AREA "TEST.ECHO" 2:280/$n MSG "$dir/echo"
EXPORT 2:280/$p.0
PREFS
}

# binkd's configuration for node N calling node P at 127.0.0.1:PORT, every
# path in the node's folder; listening on 127.0.0.1:LISTEN only (none for 0).
binkd_config() {
    local dir=$1 n=$2 p=$3 port=$4 listen=$5
    cat <<CONFIG
log $dir/binkd.log
loglevel 6
conlog 0
domain fidonet $dir/outb 2
address 2:280/$n@fidonet
sysname "Node $n"
location "Loopback"
sysop "Sysop $n"
nodeinfo 115200,TCP,BINKP
$([ "$listen" -ne 0 ] && echo "listen 127.0.0.1:$listen")
pid-file $dir/binkd.pid
inbound $dir/inb
inbound-nonsecure $dir/inb-unsecure
temp-inbound $dir/inb-partial
try 1
node 2:280/$p@fidonet 127.0.0.1:$port loopback
CONFIG
}

make_node() {
    local dir=$1 n=$2 p=$3
    mkdir -p "$dir"/{inb,inb-unsecure,inb-partial,outb,tmp,pkt,netmail,echo,bad}
    crashmail_prefs "$dir" "$n" "$p" >"$dir/crashmail.prefs"
}

a=$root/a
b=$root/b
make_node "$a" 1 2
make_node "$b" 2 1

# -- Node A posts: a netmail, an echomail, and spam in both.
post() {
    local area=$1 text=$2
    shift 2
    printf '%s' "$text" | "$tessaly" post "$a/$area" --orig 2:280/1 "$@" >/dev/null
}
netmail_text=$'Hello B,\n\nthis netmail went out by binkp.\n\n-- A\n'
echo_text=$'Hello everybody,\nthis is the first echomail of the area.\n'
# The spam netmail is not the highest: purging the highest message of an
# area leaves crashmail's mark beyond it, which `tessaly check` reports.
post netmail $'Dear friend, CLICK HERE to claim your prize.\n' --from "Sysop 1" --to "Sysop 2" \
    --subject "You won" --dest 2:280/2
post netmail "$netmail_text" --from "Sysop 1" --to "Sysop 2" --subject "Hello from A" --dest 2:280/2 --attr Pvt
post echo "$echo_text" --from "Sysop 1" --to "All" --subject "First post"
post echo $'Earn $5000 a week from home.\n' --from "Bulk Mail Service" --to "All" --subject "Make money fast"
post echo $'Second post, no spam either.\n' --from "Sysop 1" --to "Sysop 2" --subject "Re: First post"

crashmail SETTINGS "$a/crashmail.prefs" SCAN >"$a/scan.out" || fail "crashmail SCAN at A: $(cat "$a/scan.out")"
grep -q "5 messages exported" "$a/scan.out" || fail "crashmail SCAN at A did not export 5 messages: $(cat "$a/scan.out")"
ls "$a/outb"/*.?lo >/dev/null 2>&1 || fail "crashmail SCAN at A left nothing in the outbound"

# -- binkd: B listens on a free port of 127.0.0.1, A calls it once.
start_server() {
    local port
    for _ in 1 2 3 4 5; do
        port=$((20000 + RANDOM % 40000))
        # Taken when something answers there.
        if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then continue; fi
        binkd_config "$b" 2 1 0 "$port" >"$b/binkd.cfg"
        : >"$b/binkd.log"
        # Bounded even if this script is killed before it stops the server.
        timeout 45 binkd -s "$b/binkd.cfg" </dev/null >"$b/binkd.out" 2>&1 &
        server_pid=$!
        for _ in $(seq 50); do
            if grep -q "servmgr listen on 127.0.0.1:$port" "$b/binkd.log" 2>/dev/null; then
                server_port=$port
                return 0
            fi
            kill -0 "$server_pid" 2>/dev/null || break
            sleep 0.1
        done
        stop_server
    done
    fail "binkd at B did not start listening: $(cat "$b/binkd.out" "$b/binkd.log")"
}
start_server
binkd_config "$a" 1 2 "$server_port" 0 >"$a/binkd.cfg"
# -p: call the nodes with mail waiting, then end when the queue is empty.
timeout 30 binkd -p "$a/binkd.cfg" </dev/null >"$a/binkd.out" 2>&1 ||
    fail "binkd at A: $(cat "$a/binkd.out")"
stop_server
ls "$b/inb"/*.pkt >/dev/null 2>&1 || fail "no packet arrived in B's inbound: $(ls -R "$b")"
ls "$a/outb"/*.?lo >/dev/null 2>&1 && fail "A's outbound still holds mail after the call"

# -- Node B tosses, then scans (which writes crashmail's mark into 1.msg).
crashmail SETTINGS "$b/crashmail.prefs" TOSS >"$b/toss.out" || fail "crashmail TOSS at B: $(cat "$b/toss.out")"
crashmail SETTINGS "$b/crashmail.prefs" SCAN >"$b/scan.out" || fail "crashmail SCAN at B: $(cat "$b/scan.out")"

# -- What arrived, against what was posted. A tosser rewrites the header's
# fixed fields (bytes after a name's NUL, the older layout's zones and points
# in bytes 176-183, no addresses in an echomail header), clears Local and
# sets Sent, and appends its routing lines to the text: a netmail's ^AVia,
# an echomail's SEEN-BY and ^APATH, then a NUL.
field() { # FILE OFFSET LENGTH: a NUL-terminated header field
    dd if="$1" bs=1 skip="$2" count="$3" 2>/dev/null | tr '\0' '\n' | head -n 1
}
word() { # FILE OFFSET: a little-endian 16-bit word
    od -An -tu2 -j "$2" -N 2 "$1" | tr -d ' '
}
size() { wc -c <"$1" | tr -d ' '; }
same_message() { # KIND NUMBER
    local kind=$1 n=$2 sent=$a/$1/$2.msg got=$b/$1/$2.msg what="$1 #$2"
    [ -f "$got" ] || fail "$what did not arrive"
    local off len off_len
    for off_len in 0:36 36:36 72:72 144:20; do
        off=${off_len%:*} len=${off_len#*:}
        [ "$(field "$sent" "$off" "$len")" = "$(field "$got" "$off" "$len")" ] ||
            fail "$what: header field at $off: '$(field "$sent" "$off" "$len")' became '$(field "$got" "$off" "$len")'"
    done
    if [ "$kind" = netmail ]; then
        for off in 166 168 172 174; do # destination node, origin node, origin net, destination net
            [ "$(word "$sent" $off)" = "$(word "$got" $off)" ] || fail "$what: address word at $off changed"
        done
    fi
    local sent_attr got_attr
    sent_attr=$(word "$sent" 186) got_attr=$(word "$got" 186)
    # Pvt (0x1) kept, Local (0x100) cleared, Sent (0x8) set.
    [ $((sent_attr & 1)) -eq $((got_attr & 1)) ] || fail "$what: Pvt changed ($sent_attr, $got_attr)"
    [ $((got_attr & 0x108)) -eq 8 ] || fail "$what: attributes $got_attr after the toss"
    # The text (kludges first) byte for byte, then only the tosser's lines.
    local text_length
    text_length=$(($(size "$sent") - 190))
    cmp -s <(tail -c +191 "$sent") <(tail -c +191 "$got" | head -c "$text_length") ||
        fail "$what: the text changed: $(tail -c +191 "$got" | tr '\r\1' '\n@')"
    local added
    added=$(tail -c +$((191 + text_length)) "$got" | tr -d '\0' | tr '\r' '\n' |
        grep -v -E $'^(\1Via 2:280/1 |\1PATH: |SEEN-BY: )' || true)
    [ -z "$added" ] || fail "$what: the toss added '$added'"
}
for n in 2 3; do same_message netmail $n; done
for n in 2 3 4; do same_message echo $n; done
if [ -e "$b/netmail/4.msg" ] || [ -e "$b/echo/5.msg" ]; then fail "B holds more messages than A posted"; fi
[ "$(field "$b/echo/1.msg" 0 36)" = "CrashMail II" ] || fail "B's SCAN wrote no high-water mark"

# -- B's nightly job. The From pattern `Mail' matches crashmail's mark too.
cat >"$b/purge.cfg" <<CONFIG
area $b/netmail
b click here

area $b/echo
f Mail
CONFIG
purge=$("$tessaly" purge "$b/purge.cfg") || fail "tessaly purge: $purge"
expected="Scanning $b/echo:
Nuked #3 - Found \`Bulk Mail Service'
Scanning $b/netmail:
Nuked #2 - Found \`click here'"
[ "$purge" = "$expected" ] || fail "tessaly purge printed: $purge"
for f in netmail/1 netmail/3 echo/1 echo/2 echo/4; do
    [ -f "$b/$f.msg" ] || fail "tessaly purge deleted $f.msg"
done
# Dated by their date text, the messages just tossed are not old.
trim=$("$tessaly" trim "$b/echo" "$b/netmail" --older-than 60 --keep 2000) || fail "tessaly trim: $trim"
[ -z "$trim" ] || fail "tessaly trim deleted: $trim"
for area in echo netmail; do
    check=$("$tessaly" check "$b/$area" 2>&1) || fail "tessaly check $area: $check"
done

# -- vesprill tests 1.msg like any other message and deletes crashmail's
# mark. The next SCAN reads the whole area again: it exports nothing (what
# was tossed is marked Sent), changes no message and writes the mark again;
# a message posted after that is exported once.
before=$(cd "$b/echo" && cksum 2.msg 4.msg)
vesprill_out=$("$vesprill" "$b/purge.cfg") || fail "vesprill: $vesprill_out"
[[ $vesprill_out == *"Nuked #1 - Found \`CrashMail II'"* ]] || fail "vesprill kept the mark: $vesprill_out"
[ ! -e "$b/echo/1.msg" ] || fail "vesprill did not delete the mark"
crashmail SETTINGS "$b/crashmail.prefs" SCAN >"$b/scan.out" || fail "crashmail SCAN at B: $(cat "$b/scan.out")"
grep -q "No messages exported" "$b/scan.out" || fail "SCAN after the mark was deleted: $(cat "$b/scan.out")"
[ "$(field "$b/echo/1.msg" 0 36)" = "CrashMail II" ] || fail "SCAN did not write the mark again"
[ "$(cd "$b/echo" && cksum 2.msg 4.msg)" = "$before" ] || fail "SCAN changed a message"
printf 'Reply from B.\n' | "$tessaly" post "$b/echo" --orig 2:280/2 --from "Sysop 2" --to "Sysop 1" \
    --subject "Re: First post" >/dev/null
[ -f "$b/echo/5.msg" ] || fail "B's post was not numbered after the highest"
crashmail SETTINGS "$b/crashmail.prefs" SCAN >"$b/scan.out" || fail "crashmail SCAN at B: $(cat "$b/scan.out")"
grep -q "1 message exported" "$b/scan.out" || fail "SCAN of B's post: $(cat "$b/scan.out")"
echo "two nodes: 5 messages carried from 2:280/1 to 2:280/2 over binkp, 2 purged at 2:280/2"
