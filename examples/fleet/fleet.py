"""Reads one value from every board of a fleet in parallel, on Dask's
distributed scheduler: each task opens its board's file through an fsspec
URL (wicket+tcp://HOST:PORT/PATH) on whichever worker process runs it
(pip install wicket[fsspec] distributed).

    python fleet.py                         # serves 32 model boards here, then reads them
    python fleet.py HOST:PORT HOST:PORT ... # reads boards served elsewhere

Each board is a 9P2000 server (for example `wicket serve` on the host its
board is plugged into); a worker reaches it by its address alone.
"""

import sys
import threading
from typing import Dict, List, Optional, Tuple, cast

import fsspec  # type: ignore[import-untyped]
from distributed import Client, LocalCluster

import wicket

PATH = "/sensor/temperature"


def read_value(url: str) -> float:
    """One board's value, read on a worker. The URL names the board's
    connection (wicket+tcp://HOST:PORT/PATH); fsspec keeps one file system
    per connection in each worker, so a worker's later reads of the same
    board reuse its connection."""
    fs, path = fsspec.core.url_to_fs(url)
    return float(fs.cat_file(path))


def read_fleet(client: Client, urls: List[str]) -> Dict[str, float]:
    """Every URL's value, read in parallel by the cluster's workers."""
    futures = client.map(read_value, urls, pure=False)
    values = client.gather(futures)  # type: ignore[no-untyped-call]
    return dict(zip(urls, cast(List[float], values)))


def urls(addresses: List[str], path: str = PATH) -> List[str]:
    return [f"wicket+tcp://{address}{path}" for address in addresses]


def board(number: int) -> wicket.Device:
    """A model board whose sensor reads 20.0 plus a tenth of its number."""
    device = wicket.Device()
    device.directory("sensor").float("temperature", get=lambda: 20.0 + number / 10, format="%.1f")
    return device


class Fleet:
    """count model boards, each served over TCP on 127.0.0.1 from a thread."""

    def __init__(self, count: int) -> None:
        self.servers = [wicket.Server("127.0.0.1:0", device=board(n)) for n in range(count)]
        self.threads = [threading.Thread(target=s.run, daemon=True) for s in self.servers]
        for thread in self.threads:
            thread.start()

    @property
    def addresses(self) -> List[str]:
        return [server.address for server in self.servers]

    def close(self) -> None:
        for server in self.servers:
            server.stop()
        for thread in self.threads:
            thread.join(30)
        for server in self.servers:
            server.close()


def served_or_given(argv: List[str]) -> Tuple[List[str], Optional[Fleet]]:
    if argv:
        return argv, None
    fleet = Fleet(32)
    return fleet.addresses, fleet


def main() -> None:
    addresses, fleet = served_or_given(sys.argv[1:])
    try:
        # Worker processes, as on a real cluster: nothing is shared with this one.
        cluster = LocalCluster(  # type: ignore[no-untyped-call]
            n_workers=4, threads_per_worker=4, processes=True, dashboard_address="127.0.0.1:0")
        with cluster, Client(cluster) as client:  # type: ignore[no-untyped-call]
            for url, value in read_fleet(client, urls(addresses)).items():
                print(url, value)
    finally:
        if fleet is not None:
            fleet.close()


if __name__ == "__main__":
    main()
