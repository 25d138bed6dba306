"""A real two-node cluster: a sweep's trials and a data-parallel run's workers are placed on both
nodes, and what they compute is what a single local Ray gives."""

import json

import pytest
import sweep_case

ray = pytest.importorskip("ray")
distributed = pytest.importorskip("morvane.distributed")
sweep = distributed.sweep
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


# One worker on each node, through the resource each node was started with. After the first step
# both resources are taken: node_b exists only on the second node, so its worker runs there.
DATA_PARALLEL_DRIVER = """
import json
import ray
import morvane as mv
from morvane.distributed import data_parallel
import sweep_case

held = {{}}
def after_step(step, actors):
    if step == 1:
        free = ray.available_resources()
        held.update({{name: free.get(name, 0.0) for name in ("node_a", "node_b")}})

data_parallel._after_step = after_step
(x, y), validation = sweep_case.xor_data()
net, optimizer, loss = sweep_case.build({{"lr": 0.3, "momentum": 0.9}})
history = data_parallel.fit(net, optimizer, x, y, loss, workers=2, epochs={epochs}, seed={seed},
                            resources_per_worker=[{{"node_a": 1}}, {{"node_b": 1}}], verbose=0)
print(json.dumps({{"state": {{k: v.tolist() for k, v in mv.state_dict(net).items()}},
                  "history": history, "free_during_run": held}}))
"""


def test_data_parallel_workers_on_two_nodes_train_as_on_one(two_nodes, ray_instance):
    result = two_nodes.run_json(DATA_PARALLEL_DRIVER.format(epochs=EPOCHS, seed=SEED))
    assert result["free_during_run"] == {"node_a": 0.0, "node_b": 0.0}

    (x, y), _ = sweep_case.xor_data()
    net, optimizer, loss = sweep_case.build({"lr": 0.3, "momentum": 0.9})
    history = distributed.fit(
        net, optimizer, x, y, loss, workers=2, epochs=EPOCHS, seed=SEED, verbose=0
    )
    local = {k: v.tolist() for k, v in sweep_case.mv.state_dict(net).items()}
    # The same shards summed in the same order: equal to the bit, through JSON's exact floats.
    assert result["state"] == json.loads(json.dumps(local))
    assert result["history"] == json.loads(json.dumps(history))
