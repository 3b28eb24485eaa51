# Sourced inside the guest (see run.sh) by the gadget checks and the gadget
# benchmark: scratch space, the kernel's gadget stack on dummy_hcd, and
# wicket-gadget serving the test device on dummy_udc.0.
#   gadget_up ROOT GADGET    sets carrier (its pid) and device (its sysfs path); GADGET
#                            "python-device" serves examples/testdevice.py with $python
#   gadget_down              stops it; fails when it did not stop cleanly
export PATH=/usr/sbin:/usr/bin:/sbin:/bin
say() { printf '\n== %s\n' "$*"; }
bounded() { timeout -s KILL "$@"; }

gadget_up() {
  local root=$1 gadget=$2
  mount -t proc proc /proc
  mount -t sysfs sysfs /sys
  mount -t devtmpfs devtmpfs /dev
  # Scratch space. /tmp gets its own tmpfs only when the checkout does not
  # live there, since a tmpfs on /tmp would hide it.
  mount -t tmpfs scratch /run
  mkdir -p /run/tmp /run/home
  case "$root/" in
    /tmp/*) ;;
    *) mount -t tmpfs tmp /tmp ;;
  esac
  export TMPDIR=/run/tmp HOME=/run/home PYTHONDONTWRITEBYTECODE=1

  say "kernel modules"
  for module in dummy_hcd libcomposite usb_f_fs fuse; do
    bounded 60 modprobe "$module" || { echo "cannot load $module"; return 1; }
  done
  mount -t configfs configfs /sys/kernel/config
  ls /sys/class/udc

  say "gadget carrier"
  # timeout itself, not a subshell, is the child, so that SIGTERM reaches the carrier.
  if [ "$gadget" = python-device ]; then
    # The test device modelled in Python, served in-process by wicket.serve_gadget.
    timeout -s KILL 1200 "$python" "$root/examples/testdevice.py" --gadget --udc dummy_udc.0 \
      --mount /run/ffs > /run/gadget.log 2>&1 &
  else
    timeout -s KILL 1200 "$gadget" --udc dummy_udc.0 --mount /run/ffs > /run/gadget.log 2>&1 &
  fi
  carrier=$!
  device=""
  for _ in $(seq 200); do
    for candidate in /sys/bus/usb/devices/*; do
      if [ "$(cat "$candidate/idVendor" 2>/dev/null)" = 1209 ] &&
         [ "$(cat "$candidate/idProduct" 2>/dev/null)" = 0001 ]; then
        device=$candidate
      fi
    done
    [ -n "$device" ] && break
    sleep 0.1
  done
  cat /run/gadget.log
  if [ -z "$device" ]; then
    echo "the gadget did not enumerate"
    return 1
  fi
  echo "enumerated: $(cat "$device/manufacturer") / $(cat "$device/product")," \
    "$(cat "$device/speed") Mb/s, bus $(cat "$device/busnum") device $(cat "$device/devnum")"
}

gadget_down() {
  say "gadget carrier's log"
  kill -TERM "$carrier"
  local waited=0 stopped
  while kill -0 "$carrier" 2>/dev/null && [ $waited -lt 300 ]; do
    sleep 0.1
    waited=$((waited + 1))
  done
  if kill -0 "$carrier" 2>/dev/null; then
    echo "wicket-gadget did not stop on SIGTERM; where it waits:"
    for task in /proc/[0-9]*; do
      if grep -q wicket-gadget "$task/comm" 2>/dev/null; then
        grep -e State -e SigCgt -e SigBlk "$task/status"
        cat "$task/stack"
      fi
    done
  fi
  kill -KILL "$carrier" 2>/dev/null
  wait "$carrier"
  stopped=$?
  echo "wicket-gadget exited with status $stopped after $waited tenths of a second"
  cat /run/gadget.log
  if [ -d /sys/kernel/config/usb_gadget/wicket ]; then
    echo "the gadget was left behind in configfs"
    return 1
  fi
  return $stopped
}
