"""Run against a package built with -DWICKET_USB=OFF (tools/test-all.sh does): a search says
that USB support is missing and why, instead of finding nothing."""

import pytest

import wicket


def test_search_names_the_missing_library():
    connection = wicket.USBConnection()
    with pytest.raises(wicket.StyxError) as caught:
        connection.search(0x1209, 0x0001)
    assert "libusb-1.0" in caught.value.message
    assert caught.value.code == -1


def test_the_rest_of_the_package_works():
    with wicket.Client(wicket.LocalConnection()) as client:
        assert client.readAll("msg") == b"orlop test"
