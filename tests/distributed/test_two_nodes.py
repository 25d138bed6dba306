"""A sweep across a real two-node cluster: its trials run on both nodes, and its table is the
one a single local Ray gives."""

import json

import pytest
import sweep_case

ray = pytest.importorskip("ray")
sweep = pytest.importorskip("morvane.distributed.sweep").sweep
ray.cloudpickle.register_pickle_by_value(sweep_case)

SPACE = {"lr": [0.3, 0.03], "momentum": [0.0, 0.9]}
EPOCHS, SEED = 2, 5
COMPARED = ["lr", "momentum", "loss", "accuracy", "val_loss", "val_accuracy", "epochs"]

# Each trial writes the id of the node it was built on into a folder both nodes can see (they
# share this machine's file system), so the driver learns where the trials really ran. Trials
# this small finish before a second node's worker has started, so the first two wait for each
# other: two trials running at once on nodes of one CPU each are on different nodes.
DRIVER = """
import json, os, sys, tempfile, time, uuid
import ray
import morvane as mv
from morvane.distributed import sweep
import sweep_case

SPACE, EPOCHS, SEED, COMPARED = {space}, {epochs}, {seed}, {compared}
seen = tempfile.mkdtemp(prefix="nodes-", dir=os.getcwd())

def build(config):
    node = ray.get_runtime_context().get_node_id()
    with open(os.path.join(seen, uuid.uuid4().hex), "w") as f:
        f.write(node)
    deadline = time.monotonic() + 60
    while len([f for f in os.listdir(seen) if f != "results"]) < 2:
        if time.monotonic() > deadline:
            raise TimeoutError("no second trial started beside this one")
        time.sleep(0.05)
    return sweep_case.build(config)

# No ray.init here: the sweep joins the cluster that RAY_ADDRESS names, and leaves it after.
(x, y), validation = sweep_case.xor_data()
table = sweep(build, SPACE, x, y, validation_data=validation, metrics={{"accuracy": mv.accuracy}},
              epochs=EPOCHS, seed=SEED, storage_path=os.path.join(seen, "results"))
nodes_seen = sorted({{open(os.path.join(seen, f)).read() for f in os.listdir(seen)
                      if f != "results"}})
assert not ray.is_initialized()
ray.init(address=os.environ["RAY_ADDRESS"], log_to_driver=False)
cluster_nodes = sorted(n["NodeID"] for n in ray.nodes() if n["Alive"])
print(json.dumps({{"rows": table[COMPARED].to_dict("records"), "nodes_seen": nodes_seen,
                  "cluster_nodes": cluster_nodes}}))
"""


def test_a_sweep_on_two_nodes_uses_both_and_matches_one_node(two_nodes, ray_instance, tmp_path):
    script = DRIVER.format(space=SPACE, epochs=EPOCHS, seed=SEED, compared=COMPARED)
    result = two_nodes.run_json(script)

    assert len(result["cluster_nodes"]) == 2
    assert result["nodes_seen"] == result["cluster_nodes"], "every node ran a trial"

    (x, y), validation = sweep_case.xor_data()
    local = sweep(
        sweep_case.build,
        SPACE,
        x,
        y,
        validation_data=validation,
        metrics={"accuracy": sweep_case.mv.accuracy},
        epochs=EPOCHS,
        seed=SEED,
        max_concurrent_trials=1,  # one worker process: each new one costs seconds here
    )
    # Through JSON and back, as the two-node rows came: floats survive it exactly.
    assert result["rows"] == json.loads(json.dumps(local[COMPARED].to_dict("records")))
