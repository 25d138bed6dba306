"""Tests that start Ray. They run only inside a private network (scripts/private_network.sh sets
MORVANE_PRIVATE_NETWORK=1), where whatever Ray listens on is reachable from nothing else;
scripts/test.sh runs them there after the main suite. Elsewhere they skip, saying how to run
them."""

import os

import pytest

IN_PRIVATE_NETWORK = os.environ.get("MORVANE_PRIVATE_NETWORK") == "1"


def pytest_collection_modifyitems(items: list[pytest.Item]) -> None:
    here = os.path.dirname(__file__)
    skip = pytest.mark.skip(
        reason="starts Ray: run in a private network, "
        "scripts/private_network.sh .venv/bin/python -m pytest tests/distributed"
    )
    for item in items:
        if str(item.path).startswith(here + os.sep):
            item.add_marker(pytest.mark.distributed)
            if not IN_PRIVATE_NETWORK:
                item.add_marker(skip)


@pytest.fixture(scope="session")
def ray_instance(tmp_path_factory: pytest.TempPathFactory):
    """One local Ray instance for the session. Four logical CPUs on this two-core machine, so
    three workers and the driver fit; Ray's files go to a short private directory (its socket
    paths must stay under the kernel's 107 characters)."""
    import shutil
    import tempfile

    ray = pytest.importorskip("ray")
    temp = tempfile.mkdtemp(prefix="mvray-", dir="/tmp")
    ray.init(num_cpus=4, include_dashboard=False, _temp_dir=temp, log_to_driver=False)
    try:
        yield ray
    finally:
        ray.shutdown()
        shutil.rmtree(temp, ignore_errors=True)  # a session leaves megabytes of logs


@pytest.fixture(scope="session")
def two_nodes():
    """A real two-node Ray cluster in two network namespaces of this private network (see
    cluster.py), shared by the session: starting it costs several seconds."""
    from cluster import two_node_cluster

    with two_node_cluster() as cluster:
        yield cluster
