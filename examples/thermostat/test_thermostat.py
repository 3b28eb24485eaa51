"""Tests of thermostat.py against a model of the controller, with wicket's
pytest fixtures: wicket_client for a Client on a device in this process,
wicket_server for a device served over TCP to a program started apart."""

import errno
import os
import subprocess
import sys
from typing import Callable, Optional

import pytest

import wicket
import thermostat


class Room:
    """A model of the controller: a temperature sensor and a heater switch.
    Set sensor_fault to an exception to make the sensor fail."""

    def __init__(self, temperature: float) -> None:
        self.temperature = temperature
        self.heater_on = False
        self.sensor_fault: Optional[Exception] = None

    def read_temperature(self) -> float:
        if self.sensor_fault is not None:
            raise self.sensor_fault
        return self.temperature

    def switch_heater(self, on: bool) -> None:
        self.heater_on = on

    def device(self) -> wicket.Device:
        device = wicket.Device()
        device.directory("sensor").float("temperature", get=self.read_temperature, format="%.1f")
        device.directory("heater").bool("on", get=lambda: self.heater_on, set=self.switch_heater)
        return device


@pytest.mark.parametrize("temperature,done,heater_on", [
    (18.0, "heating", True),
    (23.5, "idle", False),
    (21.2, "holding", False),
])
def test_the_heater_follows_the_temperature(wicket_client: Callable[[wicket.Device], wicket.Client],
                                            temperature: float, done: str,
                                            heater_on: bool) -> None:
    room = Room(temperature)
    assert thermostat.regulate(wicket_client(room.device()), target=21) == done
    assert room.heater_on == heater_on


def test_a_failing_sensor_switches_the_heater_off(
        wicket_client: Callable[[wicket.Device], wicket.Client]) -> None:
    room = Room(15.0)
    client = wicket_client(room.device())
    assert thermostat.regulate(client, target=21) == "heating"
    room.sensor_fault = OSError(errno.EIO, "sensor bus")
    assert thermostat.regulate(client, target=21) == "fault"
    assert not room.heater_on


def test_the_script_over_tcp(wicket_server: Callable[[wicket.Device], str]) -> None:
    room = Room(16.0)
    address = wicket_server(room.device())
    script = os.path.join(os.path.dirname(os.path.abspath(__file__)), "thermostat.py")
    done = subprocess.run([sys.executable, script, "--tcp", address, "--target", "20"],
                          capture_output=True, timeout=60)
    assert done.stdout == b"heating\n", done.stderr
    assert room.heater_on
