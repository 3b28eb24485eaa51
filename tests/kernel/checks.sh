# The checks, one CHECK line each: ordinary tools on the mounts of init.
# Every command runs under a hard time limit, so a hang fails its check
# instead of the run.
A=/mnt/a B=/mnt/b C=/mnt/c

# check NAME SCRIPT: passes when the script exits 0.
check() {
  if out=$(timeout -s KILL 60 sh -c "$2" 2>&1); then
    echo "CHECK $1 PASS"
  else
    echo "CHECK $1 FAIL: $(echo "$out" | tr '\n' ' ' | cut -c1-240)"
  fi
}

# refused NAME TEXT SCRIPT: passes when the script fails with TEXT on its
# standard error (the errno the kernel made of the server's answer).
refused() {
  if out=$(timeout -s KILL 60 sh -c "$3" 2>&1); then
    echo "CHECK $1 FAIL: succeeded: $(echo "$out" | tr '\n' ' ' | cut -c1-200)"
  elif echo "$out" | grep -q "$2"; then
    echo "CHECK $1 PASS"
  else
    echo "CHECK $1 FAIL: $(echo "$out" | tr '\n' ' ' | cut -c1-240)"
  fi
}

# value NAME SCRIPT: hands what the script prints to the host to compare.
value() {
  echo "VALUE $1 $(timeout -s KILL 120 sh -c "$2" 2>&1 | tr '\n' ' ')"
}

# The first bytes the server's generator gives; nothing may read it before.
value dataout-md5 "dd if=$A/lg/dataout bs=1048576 count=1 iflag=fullblock 2>/dev/null | md5sum | cut -d' ' -f1"
check large-dd-read-count "[ \$(dd if=$A/lg/dataout bs=262144 count=4 iflag=fullblock 2>/dev/null | wc -c) = 1048576 ]"
value datain-crc-a "yes wicket-kernel-test | head -c 1048576 > $A/lg/datain && head -c 8 $A/lg/dataincrc"

# Reading: every file, listings, stat.
for f in msg inc str lg/dataincrc lg/dataoutcrc util/bool util/msg util/data util/s32 util/u32 \
         util/u32hex util/u32hex2 util/u32hex4 util/u32hex6 util/u32hex8 util/u32hex9 \
         util/enum util/enumstr util/float; do
  check "cat-$f" "cat $A/$f > /dev/null"
done
for f in no_open lg/datain util/boolr util/boolw; do
  refused "cat-$f" "Permission denied" "cat $A/$f"
done
check cat-msg-text "[ \"\$(cat $A/msg)\" = 'orlop test' ]"
check cat-util-msg-text "[ \"\$(cat $A/util/msg)\" = 'Do not multiply objects without necessity' ]"
check inc-counts "a=\$(cat $A/inc); b=\$(cat $A/inc); [ \$b = \$((a + 1)) ]"
check ls-la "ls -la $A | grep -q '^d.* util\$' && ls -la $A/lg | grep -q ' dataout\$' && ls -la $A/util | grep -q ' u32hex9\$'"
check ls-root-names "[ \"\$(ls $A | tr '\\n' ' ')\" = 'inc lg msg no_open str util ' ]"
check ls-R "[ \$(ls -R $A | grep -c .) = 29 ] && ls -R $A | grep -qx u32hex9"
check find-count "[ \$(find $A | wc -l) = 27 ]"
check stat-msg "[ \"\$(stat -c '%s %a %F' $A/msg)\" = '10 444 regular file' ]"
check stat-util "[ \"\$(stat -c '%a %F' $A/util)\" = '555 directory' ]"
check seekdir "/probe seekdir $A/util"
check read-past-4GiB "/probe pread $A/msg 4294967296"
check dd-skip-past-4GiB "[ -z \"\$(dd if=$A/msg bs=1 skip=4294967296 count=10 2>/dev/null)\" ]"
check write-past-4GiB "/probe pwrite $A/str 4294967297 'File too large'"

# Missing names and what cannot be made or removed: clean errors, no hang.
check test-e-missing "! test -e $A/nothere && test -e $A/msg"
refused cat-missing "No such file or directory" "cat $A/nothere"
refused walk-through-file "Not a directory" "ls $A/msg/x"
refused touch-new "Operation not permitted" "touch $A/newfile"
refused mkdir-new "Operation not permitted" "mkdir $A/newdir"
refused cp-new "Operation not permitted" "cp $A/msg $A/copy"
refused rm-file "Permission denied" "rm -f $A/msg"
check touch-existing "touch $A/str"

# Writing "str": every idiom, with and without a line end.
S=$A/str
check str-echo "echo 42 > $S && printf '42\\n' | cmp - $S"
check str-printf "printf x > $S && printf x | cmp - $S"
check str-append "echo more >> $S && printf 'xmore\\n' | cmp - $S"
check str-dd "printf abc | dd of=$S 2>/dev/null && printf abc | cmp - $S"
# The string ends where a write ends, as the device defines it.
check str-dd-notrunc "printf Z | dd of=$S conv=notrunc 2>/dev/null && printf Z | cmp - $S"
check str-truncate "truncate -s 0 $S && [ ! -s $S ]"
refused str-truncate-5 "Operation not permitted\\|Permission denied" "truncate -s 5 $S"
refused str-overflow "No space left on device" "head -c 100 /dev/zero | tr '\\0' a > $S"
check str-overflow-kept "[ \$(stat -c %s $S) = 64 ] && head -c 64 /dev/zero | tr '\\0' a | cmp - $S"
refused str-past-end "No space left on device" "printf q | dd of=$S bs=1 seek=70 conv=notrunc"
check str-past-end-kept "[ \$(stat -c %s $S) = 64 ]"

# "data": 64 bytes from the start.
D=$A/util/data
check data-echo "echo hello > $D && { printf 'hello\\n'; head -c 58 /dev/zero | tr '\\0' .; } | cmp - $D"
refused data-overflow "No space left on device" "head -c 100 /dev/zero | tr '\\0' y > $D"
check data-overflow-kept "head -c 64 /dev/zero | tr '\\0' y | cmp - $D"
check data-printf "printf abc > $D && [ \"\$(head -c 4 $D)\" = abcy ]"
check data-append "echo z >> $D && [ \"\$(head -c 4 $D | tr '\\n' N)\" = zNcy ]"
check data-dd "printf Q | dd of=$D 2>/dev/null && [ \"\$(head -c 4 $D | tr '\\n' N)\" = QNcy ]"

# The value files: each written with and without a line end, by every idiom.
U=$A/util
for f in u32 s32 u32hex u32hex2 u32hex4 u32hex6 u32hex8 u32hex9 enum; do
  case $f in u32hex*) want=0x7 ;; *) want=7 ;; esac
  check "$f-echo" "echo 7 > $U/$f && [ \"\$(cat $U/$f)\" = $want ]"
done
# Every idiom on every value file of length 0 (so that >> writes at 0 too);
# truncation changes no value.
for f in s32 u32 u32hex8 enum enumstr float; do
  case $f in
    u32hex8) three=0x3 zero=0x0 ;;
    enumstr) three='3 (cow)' zero='0 (goat)' ;;
    float) three='number 3.000000' zero='number 0.000000' ;;
    *) three=3 zero=0 ;;
  esac
  check "$f-printf" "echo 0 > $U/$f && printf 3 > $U/$f && [ \"\$(cat $U/$f)\" = '$three' ]"
  check "$f-append" "echo 0 > $U/$f && echo 3 >> $U/$f && [ \"\$(cat $U/$f)\" = '$three' ]"
  check "$f-dd" "echo 0 > $U/$f && echo 3 | dd of=$U/$f 2>/dev/null && [ \"\$(cat $U/$f)\" = '$three' ]"
  check "$f-truncate" "echo 0 > $U/$f && truncate -s 0 $U/$f && [ \"\$(cat $U/$f)\" = '$zero' ]"
done
check u32-max "echo 4294967295 > $U/u32 && [ \"\$(cat $U/u32)\" = 4294967295 ]"
refused u32-word "Invalid argument" "echo pear > $U/u32"
check s32-negative "echo -7 > $U/s32 && [ \"\$(cat $U/s32)\" = -7 ]"
check s32-min "echo -2147483648 > $U/s32 && [ \"\$(cat $U/s32)\" = -2147483648 ]"
# Digits past what the file takes are refused, never stored cut short.
refused u32-eleven-digits "Invalid argument" "echo 12345678901 > $U/u32"
check u32-kept "[ \"\$(cat $U/u32)\" != 1234567890 ]"
check u32hex-hex "echo 0x1f > $U/u32hex4 && [ \"\$(cat $U/u32hex)\" = 0x1F ]"
check bool-echo "echo 1 > $U/bool && [ \"\$(cat $U/bool)\" = 1 ] && echo 0 > $U/bool && [ \"\$(cat $U/bool)\" = 0 ]"
check bool-printf "printf 1 > $U/bool && [ \"\$(cat $U/bool)\" = 1 ]"
# Appending goes to offset 1, where a value file takes only white space.
refused bool-append "Invalid argument" "echo 0 >> $U/bool"
refused bool-two "Invalid argument" "echo 2 > $U/bool"
check boolr-off "echo 0 > $U/boolr && ! cat $U/bool 2>/dev/null && [ \"\$(stat -c %a $U/bool)\" = 222 ]"
check boolr-on "printf 1 > $U/boolr && cat $U/bool > /dev/null"
check boolw-off-on "echo 0 > $U/boolw && ! sh -c 'echo 1 > $U/bool' 2>/dev/null && echo 1 > $U/boolw && echo 1 > $U/bool"
check enum-name "echo pear > $U/enum && [ \"\$(cat $U/enum)\" = 1 ]"
check enum-long-name "echo waaaaay_toooo_loooongggg > $U/enum && [ \"\$(cat $U/enum)\" = 4 ]"
check enumstr-name "printf cow > $U/enumstr && [ \"\$(cat $U/enumstr)\" = '3 (cow)' ]"
refused enum-unknown "Invalid argument" "echo goat > $U/enum"
check float-echo "echo 2.5 > $U/float && [ \"\$(cat $U/float)\" = 'number 2.500000' ]"
check float-printf "printf -- -0.25 > $U/float && [ \"\$(cat $U/float)\" = 'number -0.250000' ]"

# Readers and writers at once.
check concurrent "
  for n in 1 2 3; do ( for i in \$(seq 40); do [ \"\$(cat $A/msg)\" = 'orlop test' ] || exit 1; done ) & done
  for n in 1 2; do ( for i in \$(seq 40); do echo \$i > $U/s32 || exit 1; done ) & done
  ( head -c 300000 $A/lg/dataout | wc -c | grep -q 300000 ) &
  ( for i in \$(seq 40); do ls $U > /dev/null || exit 1; done ) &
  failed=0; for job in \$(jobs -p); do wait \$job || failed=1; done; [ \$failed = 0 ]"

# msize=131072 (cut to what the server takes) and the default cache.
check b-cat "[ \"\$(cat $B/msg)\" = 'orlop test' ]"
check b-ls "[ \$(find $B | wc -l) = 27 ]"
check b-u32 "echo 42 > $B/util/u32 && [ \"\$(cat $B/util/u32)\" = 42 ]"
value datain-crc-b "yes wicket-kernel-test | head -c 1048576 | dd of=$B/lg/datain bs=65536 2>/dev/null && head -c 8 $B/lg/dataincrc"
check b-large-read "[ \$(dd if=$B/lg/dataout bs=131072 count=8 iflag=fullblock 2>/dev/null | wc -c) = 1048576 ]"

# cache=loose: writes that open for writing attach again on the connection.
check c-str-echo "echo 42 > $C/str && printf '42\\n' | cmp - $C/str"
check c-str-truncate "truncate -s 0 $C/str && [ ! -s $C/str ]"
# The typed values are shared by every device of the server process.
check c-u32-echo "echo 9 > $C/util/u32 && sync && [ \"\$(cat $A/util/u32)\" = 9 ]"
check c-ls "ls -la $C/util > /dev/null && [ \$(find $C | wc -l) = 27 ]"
check c-after-writes "[ \"\$(cat $C/msg)\" = 'orlop test' ] && ls $C/lg > /dev/null"
check c-missing "! test -e $C/nothere"

# Every text the server sent was one the kernel knows.
check dmesg-no-unknown-errors "! dmesg | grep -i 'unknown error'"

# Left idle past every time-out of the server (10 s), then used again.
sleep 13
check idle-a "[ \"\$(cat $A/msg)\" = 'orlop test' ]"
check idle-c "ls $C > /dev/null && echo 1 > $C/util/bool"

# Through the broker: the host kills its upstream and starts it again while
# the mounts and an open file are in use. Requests fail with EIO while it is
# gone, none hangs, and all of them work again once it is back.
if grep -q wicket.upstream=restartable /proc/cmdline; then
  exec 7< $U/msg
  check held-before "[ \"\$(dd bs=6 count=1 <&7 2>/dev/null)\" = 'Do not' ]"
  echo "NOTE upstream-stop"
  gone=""
  for i in $(seq 150); do
    gone=$(timeout -s KILL 20 cat $A/msg 2>&1) || break
    gone=""
    sleep 0.2
  done
  case $gone in
    *"Input/output error"*) echo "CHECK gone-cat PASS" ;;
    *) echo "CHECK gone-cat FAIL: $(echo "$gone" | tr '\n' ' ' | cut -c1-200)" ;;
  esac
  refused gone-held-read "Input/output error" "dd bs=4 count=1 <&7"
  refused gone-b-ls "Input/output error" "ls $B/util"
  refused gone-write "Input/output error" "echo 3 > $U/u32"
  echo "NOTE upstream-start"
  back=no
  for i in $(seq 150); do
    [ "$(timeout -s KILL 20 cat $A/msg 2>/dev/null)" = 'orlop test' ] && { back=yes; break; }
    sleep 0.2
  done
  [ $back = yes ] && echo "CHECK back-cat PASS" || echo "CHECK back-cat FAIL: not back in 30 s"
  check back-held "[ \"\$(dd bs=10 count=1 <&7 2>/dev/null)\" = ' multiply ' ]"
  exec 7<&-
  check back-b "[ \$(find $B | wc -l) = 27 ] && echo 5 > $B/util/u32 && [ \"\$(cat $A/util/u32)\" = 5 ]"
  check back-c "ls $C/util > /dev/null && echo 42 > $C/str && printf '42\\n' | cmp - $C/str"
  value datain-crc-back "yes wicket-kernel-test | head -c 1048576 > $A/lg/datain && head -c 8 $A/lg/dataincrc"
  check back-dmesg-no-unknown-errors "! dmesg | grep -i 'unknown error'"
fi
