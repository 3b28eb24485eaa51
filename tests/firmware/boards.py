"""The boards the firmware is built for, as QEMU names the machines, and how
each is started with its Styx line on a pseudo-terminal and its console in
a file: through a second UART, or semihosting where the board has one UART
only (the micro:bit). Shared by the tests and bench/footprint.py."""

CONSOLE = {
    "mps2-an385": "uart",
    "lm3s6965evb": "uart",
    "microbit": "semihosting",
}


def qemu_command(board, image, console, monitor="none"):
    """The command line, the line first among the serial ports."""
    if CONSOLE[board] == "uart":
        shown = ["-serial", "file:%s" % console]
    else:
        shown = ["-chardev", "file,id=console,path=%s" % console,
                 "-semihosting-config", "enable=on,target=native,chardev=console"]
    return (["qemu-system-arm", "-M", board, "-display", "none", "-monitor", monitor,
             "-serial", "pty"] + shown + ["-kernel", image])
