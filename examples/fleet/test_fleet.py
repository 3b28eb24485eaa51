"""fleet.py against 32 model boards served from this process, read by a
LocalCluster's worker processes."""

import os
import subprocess
import sys
from typing import Dict, Iterator, cast

import pytest
from distributed import Client, LocalCluster

import fleet

HERE = os.path.dirname(os.path.abspath(__file__))


@pytest.fixture(scope="module")
def client() -> Iterator[Client]:
    # Workers import this folder's fleet module to run its tasks.
    saved = os.environ.get("PYTHONPATH")
    os.environ["PYTHONPATH"] = HERE + (os.pathsep + saved if saved else "")
    try:
        cluster = LocalCluster(  # type: ignore[no-untyped-call]
            n_workers=2, threads_per_worker=4, processes=True, dashboard_address="127.0.0.1:0")
        with cluster, Client(cluster) as dask:  # type: ignore[no-untyped-call]
            yield dask
    finally:
        if saved is None:
            del os.environ["PYTHONPATH"]
        else:
            os.environ["PYTHONPATH"] = saved


@pytest.fixture
def boards() -> Iterator[fleet.Fleet]:
    served = fleet.Fleet(32)
    yield served
    served.close()


def test_workers_read_every_board(client: Client, boards: fleet.Fleet) -> None:
    urls = fleet.urls(boards.addresses)
    values = fleet.read_fleet(client, urls)
    expected = {url: round(20.0 + n / 10, 1) for n, url in enumerate(urls)}
    assert values == expected
    # The reads were the workers': each board has a connection from one,
    # kept by that worker's cached file system, and none from this process.
    assert all(server.clients >= 1 for server in boards.servers)
    assert os.getpid() not in cast(Dict[str, int], client.run(os.getpid)).values()


def test_a_board_that_is_gone_fails_its_read(client: Client, boards: fleet.Fleet) -> None:
    urls = fleet.urls(boards.addresses)
    boards.servers[5].close()
    with pytest.raises(OSError):
        fleet.read_fleet(client, [urls[0], urls[5]])


def test_the_script_serves_and_reads_a_fleet() -> None:
    done = subprocess.run([sys.executable, os.path.join(HERE, "fleet.py")],
                          capture_output=True, timeout=240)
    assert done.returncode == 0, done.stderr
    lines = done.stdout.decode().splitlines()
    assert len(lines) == 32
    values = sorted(float(line.split()[1]) for line in lines)
    assert values == [round(20.0 + n / 10, 1) for n in range(32)]
