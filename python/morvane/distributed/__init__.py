"""Training beyond one process, on Ray: install with `pip install 'morvane[distributed]'`.

`ray.init()` starts a local Ray instance; the same program runs on a cluster once `ray.init`
connects to one (`ray start --head` on one machine, `ray start --address=...` on the others). A Ray
instance the caller has already started (or connected to) is used as it is, and `fit` keeps its
workers there for the next run until `release_workers()` or `ray.shutdown()`.
"""

try:
    import ray  # noqa: F401
except ImportError as error:  # pragma: no cover - exercised in a venv without the extra
    raise ImportError(
        "morvane.distributed needs Ray, which morvane's 'distributed' extra installs: "
        "pip install 'morvane[distributed]'"
    ) from error

from morvane.distributed.data_parallel import fit, release_workers  # noqa: E402
from morvane.distributed.sweep import SweepFailed, sweep  # noqa: E402

__all__: list[str] = ["SweepFailed", "fit", "release_workers", "sweep"]
