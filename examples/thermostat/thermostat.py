"""A script that keeps a room warm through its controller's files:

    /sensor/temperature   the room's temperature, for example "19.5"
    /heater/on            "1" while the heater runs, "0" otherwise

Run it against the real controller (or any served model of it):

    python thermostat.py --tcp 192.168.1.20:5640 --target 21
"""

import argparse

import wicket


def regulate(client: wicket.Client, target: float, band: float = 0.5) -> str:
    """Switches the heater for one reading; returns what it did: "heating",
    "idle", "holding" (within the band, heater left as it is) or "fault"
    (the sensor could not be read: the heater is switched off)."""
    try:
        temperature = float(client.readAll("/sensor/temperature"))
    except (wicket.StyxError, ValueError):
        client.write("/heater/on", "0")
        return "fault"
    if temperature < target - band:
        client.write("/heater/on", "1")
        return "heating"
    if temperature > target + band:
        client.write("/heater/on", "0")
        return "idle"
    return "holding"


def main() -> None:
    parser = argparse.ArgumentParser(description="Keeps a room warm through its controller.")
    parser.add_argument("--tcp", required=True, help="the controller's host:port")
    parser.add_argument("--target", type=float, default=21.0)
    args = parser.parse_args()
    with wicket.Client(wicket.SocketConnection(args.tcp)) as client:
        print(regulate(client, args.target))


if __name__ == "__main__":
    main()
