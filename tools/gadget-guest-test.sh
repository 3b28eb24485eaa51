#!/usr/bin/env bash
# The gadget carrier tested end to end through the Linux kernel's own USB
# stacks: in a QEMU guest, wicket-gadget serves the test device on dummy_hcd's
# gadget side and wicket's USB checks (tests/gadget) reach it from the host
# side through libusb and usbfs.
#   tools/gadget-guest-test.sh BUILD_DIR PYTHON [python-device]
# BUILD_DIR holds the built wicket-gadget; PYTHON has wicket and pytest.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
build=$(cd "$1" && pwd)
# Absolute, but not through its links: a venv's python is a link out of it.
case "$2" in
  */*) python="$(cd "$(dirname "$2")" && pwd)/$(basename "$2")" ;;
  *) python=$(command -v "$2") ;;
esac
gadget="$build/gadget/wicket-gadget"
# "python-device": the test device modelled in Python, served by the package itself.
if [ "${3:-}" = python-device ]; then gadget=python-device
else [ -x "$gadget" ] || { echo "no $gadget: build the C++ tree first" >&2; exit 1; }
fi
"$python" -c 'import wicket, pytest' || { echo "$python lacks wicket or pytest" >&2; exit 1; }
exec tools/guest/run.sh "$root/tools/guest/gadget-checks.sh" "$root" "$gadget" "$python"
