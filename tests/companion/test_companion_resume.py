"""A run stopped and resumed from its checkpoint ends where the run left alone ends, to the bit.

The resumed run starts from a network with other weights and a fresh optimizer, so everything it
shares with the uninterrupted run has to come from the file.
"""

import json
import os
import re

import morvane as mv
import numpy as np
import pytest

pytest.importorskip("safetensors")

RNG = np.random.default_rng(2)
X = RNG.normal(size=(30, 3))
Y = (X @ np.array([[1.0], [-2.0], [0.5]]) + 0.3).reshape(-1)

OPTIMIZERS = {
    "sgd": lambda net: mv.SGDOptimizer(0.02, net, momentum=0.9, weight_decay=0.01),
    "adam": lambda net: mv.Adam(net, lr=0.01),
    "adamw": lambda net: mv.AdamW(net, lr=0.01),
    "rmsprop": lambda net: mv.RMSprop(net, lr=0.005),
}


def network(seed):
    net = mv.NeuralNetwork([mv.Linear(3, 5), mv.Tanh(), mv.Linear(5, 1)])
    mv.seed_weights(net, seed)
    return net


def weights(net):
    return {k: v.tobytes() for k, v in mv.state_dict(net).items()}


def run(make, epochs, path, seed_weights=0, **options):
    net = network(seed_weights)
    history = mv.fit(
        net, make(net), X, Y, mv.MSELoss, epochs=epochs, batch_size=7, seed=5, verbose=0,
        lr_schedule=lambda epoch: 0.01 / epoch, checkpoint=path, **options,
    )  # fmt: skip
    return net, history


@pytest.mark.parametrize("make", OPTIMIZERS.values(), ids=OPTIMIZERS)
def test_a_resumed_run_ends_with_the_weights_of_the_run_left_alone(tmp_path, make):
    whole, whole_history = run(make, 6, tmp_path / "whole.safetensors")
    run(make, 3, tmp_path / "part.safetensors")
    resumed, history = run(make, 6, tmp_path / "part.safetensors", seed_weights=9, resume=True)
    assert weights(resumed) == weights(whole)
    assert history == whole_history and history["epoch"] == [1, 2, 3, 4, 5, 6]


def test_a_run_killed_between_checkpoints_goes_on_from_the_last_one(tmp_path):
    path = tmp_path / "run.safetensors"
    whole, _ = run(OPTIMIZERS["adam"], 7, tmp_path / "whole.safetensors")

    def die_in_epoch_five(epoch, logs):
        if epoch == 5:
            raise KeyboardInterrupt

    with pytest.raises(KeyboardInterrupt):
        run(OPTIMIZERS["adam"], 7, path, checkpoint_every=2, on_epoch_end=die_in_epoch_five)
    net = network(3)
    optimizer = mv.Adam(net, lr=0.01)
    assert mv.load_checkpoint(path, net, optimizer).epoch == 4
    resumed, history = run(OPTIMIZERS["adam"], 7, path, seed_weights=3, resume=True)
    assert weights(resumed) == weights(whole) and len(history["loss"]) == 7


def test_resume_without_a_file_starts_afresh(tmp_path):
    # In one line, though verbose=0: the path may be mistyped, or the file lost.
    with pytest.warns(UserWarning, match="no checkpoint at '.*new.safetensors': a new run starts"):
        fresh, history = run(OPTIMIZERS["sgd"], 3, tmp_path / "new.safetensors", resume=True)
    plain = network(0)
    mv.fit(
        plain, OPTIMIZERS["sgd"](plain), X, Y, mv.MSELoss, epochs=3, batch_size=7, seed=5,
        verbose=0, lr_schedule=lambda epoch: 0.01 / epoch,
    )  # fmt: skip
    assert weights(fresh) == weights(plain)
    assert (tmp_path / "new.safetensors").exists()


def checkpoint_of(tmp_path, make=OPTIMIZERS["adam"]):
    path = tmp_path / "run.safetensors"
    run(make, 2, path)
    return path


def other_optimizer():
    net = network(1)
    return net, mv.SGDOptimizer(0.1, net, momentum=0.5)


def other_shapes():
    net = mv.NeuralNetwork([mv.Linear(3, 4), mv.Tanh(), mv.Linear(4, 1)])  # saved: 5 units
    return net, mv.Adam(net)


@pytest.mark.parametrize(
    "target, message",
    [(other_optimizer, "state of Adam, not of SGDOptimizer"), (other_shapes, "shape")],
)
def test_a_checkpoint_that_does_not_fit_changes_nothing(tmp_path, target, message):
    path = checkpoint_of(tmp_path)
    net, optimizer = target()
    before = (weights(net), {k: np.copy(v) for k, v in mv.optimizer_state(optimizer).items()})
    with pytest.raises(ValueError, match=message):
        mv.load_checkpoint(path, net, optimizer)
    assert weights(net) == before[0]
    after = mv.optimizer_state(optimizer)
    assert after.keys() == before[1].keys()
    assert all(np.array_equal(after[k], before[1][k]) for k in after)


def test_a_weights_file_is_no_checkpoint(tmp_path):
    net = network(0)
    mv.save_safetensors(net, tmp_path / "weights.safetensors")
    with pytest.raises(ValueError, match="holds no training run.*load_safetensors"):
        mv.load_checkpoint(tmp_path / "weights.safetensors", net, mv.Adam(net))


@pytest.mark.parametrize(
    "options, message",
    [({"resume": True}, "resume=True needs checkpoint"), ({"checkpoint_every": 0}, "every")],
)
def test_checkpoint_options_are_checked(options, message):
    net = network(0)
    with pytest.raises(ValueError, match=message):
        mv.fit(net, mv.Adam(net), X, Y, mv.MSELoss, **options)


# Checkpoints that no run can have written --------------------------------------------------------


def rewritten(path, change):
    """The checkpoint at `path` with `change(tensors, run)` applied to its arrays and run data."""
    from safetensors import safe_open
    from safetensors.numpy import save_file

    with safe_open(str(path), framework="np") as f:
        tensors = {key: f.get_tensor(key) for key in f.keys()}
        metadata = f.metadata()
    about = json.loads(metadata["morvane.run"])
    change(tensors, about)
    metadata["morvane.run"] = json.dumps(about)
    save_file(tensors, str(path), metadata=metadata)
    return path


def poison(key, value):
    def change(tensors, about):
        tensors[key] = np.full_like(tensors[key], value)

    return change


def set_run(**entries):
    return lambda tensors, about: about.update(entries)


def set_step(step):
    return lambda tensors, about: about["optimizer_scalars"].update(step=step)


# name: (the change, the error's pattern)
BAD_STATES = {
    "step 2**63 - 1": (set_step(2**63 - 1), r"step must be from 0 to 2\*\*53"),
    "nan moment": (poison("optimizer.0.weight.exp_avg", np.nan), "0.weight.exp_avg holds NaN"),
    "infinite second moment": (
        poison("optimizer.2.bias.exp_avg_sq", np.inf),
        "2.bias.exp_avg_sq holds NaN or infinity",
    ),
    "negative second moment": (
        poison("optimizer.0.bias.exp_avg_sq", -1.0),
        "0.bias.exp_avg_sq holds a negative value",
    ),
    "epoch 10**30": (set_run(epoch=10**30), "epoch must be an int from 0 to 10,000,000, not an"),
    "epoch beyond any history": (
        set_run(epoch=10**7 + 1, history={}),
        "epoch must be an int from 0 to 10,000,000, not 10000001",
    ),
    "inputs not an object": (set_run(inputs=[1]), "inputs must be a JSON object"),
}


@pytest.mark.parametrize("bad", BAD_STATES)
def test_a_state_no_run_can_reach_is_refused_and_changes_nothing(tmp_path, bad):
    change, message = BAD_STATES[bad]
    path = rewritten(checkpoint_of(tmp_path), change)
    net = network(4)
    optimizer = mv.Adam(net, lr=0.01)
    mv.fit(net, optimizer, X, Y, mv.MSELoss, batch_size=7, verbose=0)
    before = (weights(net), {k: np.copy(v) for k, v in mv.optimizer_state(optimizer).items()})
    with pytest.raises(ValueError, match=message) as raised:
        mv.load_checkpoint(path, net, optimizer)
    assert "\n" not in str(raised.value)
    with pytest.raises(ValueError, match=message):
        mv.fit(net, optimizer, X, Y, mv.MSELoss, epochs=4, batch_size=7, seed=5, verbose=0,
               lr_schedule=lambda epoch: 0.01 / epoch, checkpoint=path, resume=True)  # fmt: skip
    assert weights(net) == before[0]
    after = mv.optimizer_state(optimizer)
    assert after["step"] == before[1]["step"]
    assert all(np.array_equal(after[k], before[1][k]) for k in after)


def test_a_run_whose_last_step_ruins_the_weights_raises(tmp_path):
    net = network(0)
    # One batch, one step: the loss is measured before it, so only the weights show the harm.
    with pytest.raises(mv.TrainingDiverged, match="weights became NaN or infinite in epoch 1"):
        mv.fit(net, mv.Adam(net, lr=1e308), X, Y, mv.MSELoss, batch_size=30, verbose=0,
               checkpoint=tmp_path / "run.safetensors")  # fmt: skip
    assert not (tmp_path / "run.safetensors").exists()


# Resuming with other arguments ---------------------------------------------------------------


def mae(y_true, y_pred):
    return float(np.mean(np.abs(y_true - y_pred)))


# name: (options of the run written, options of the resume, what the refusal names)
OTHER_HISTORIES = {
    "metric added": ({}, {"metrics": {"mae": mae}}, "this call records mae,"),
    "validation added": (
        {},
        {"validation_data": (X[:5], Y[:5])},
        "this call records val_loss,",
    ),
    "lr_schedule dropped": (
        {"lr_schedule": lambda epoch: 0.01},
        {},
        "the checkpoint's history records lr, this call does not",
    ),
}


def plain_run(path, epochs, seed_weights=0, **options):
    net = network(seed_weights)
    options = {"batch_size": 7, "seed": 5, "verbose": 0, **options}
    history = mv.fit(net, mv.Adam(net, lr=0.01), X, Y, mv.MSELoss, epochs=epochs,
                     checkpoint=path, **options)  # fmt: skip
    return net, history


@pytest.mark.parametrize("case", OTHER_HISTORIES)
def test_a_resume_that_would_record_other_entries_is_refused_before_loading(tmp_path, case):
    written, resumed, message = OTHER_HISTORIES[case]
    path = tmp_path / "run.safetensors"
    plain_run(path, 2, **written)
    saved = path.read_bytes()
    net = network(7)
    untouched = weights(net)
    with pytest.raises(ValueError, match=re.escape(message)) as raised:
        mv.fit(net, mv.Adam(net, lr=0.01), X, Y, mv.MSELoss, epochs=4, batch_size=7, seed=5,
               verbose=0, checkpoint=path, resume=True, **resumed)  # fmt: skip
    assert "\n" not in str(raised.value) and str(path) in str(raised.value)
    assert weights(net) == untouched and path.read_bytes() == saved
    # Resumed as it was written, the run goes on and a later resume accepts it.
    plain_run(path, 3, resume=True, **written)
    _, history = plain_run(path, 4, resume=True, **written)
    assert history["epoch"] == [1, 2, 3, 4]


@pytest.mark.parametrize(
    "other, message",
    [
        ({"x": X + 1.0}, "other training data"),
        ({"batch_size": 8}, "batch_size=8 (the checkpoint's run had 7)"),
        ({"seed": 6}, "seed=6 (the checkpoint's run had 5)"),
        ({"shuffle": False}, "shuffle=False"),
    ],
)
def test_a_resume_with_other_inputs_warns_that_it_will_not_repeat_the_run(tmp_path, other, message):
    path = tmp_path / "run.safetensors"
    plain_run(path, 2)
    options = {"batch_size": 7, "seed": 5, "shuffle": True, **other}
    net = network(0)
    with pytest.warns(UserWarning, match=re.escape(message) + ".*will not repeat"):
        mv.fit(net, mv.Adam(net, lr=0.01), options.pop("x", X), Y, mv.MSELoss, epochs=3,
               verbose=0, checkpoint=path, resume=True, **options)  # fmt: skip


def test_a_checkpoint_written_before_inputs_were_recorded_resumes_quietly(tmp_path, recwarn):
    whole, _ = plain_run(tmp_path / "whole.safetensors", 4)
    path = tmp_path / "run.safetensors"
    plain_run(path, 2)
    rewritten(path, lambda tensors, about: about.pop("inputs"))
    resumed, history = plain_run(path, 4, seed_weights=3, resume=True)
    assert weights(resumed) == weights(whole) and history["epoch"] == [1, 2, 3, 4]
    assert not recwarn.list


@pytest.mark.parametrize(
    "where, error, message",
    [
        ("missing/run.safetensors", FileNotFoundError, "folder '.*missing' does not exist"),
        ("file/run.safetensors", NotADirectoryError, "folder '.*file' is not a folder"),
        ("directory", IsADirectoryError, "a directory, not a file: '.*directory'"),
    ],
)
@pytest.mark.parametrize("resume", [False, True])
def test_a_checkpoint_path_no_save_can_write_is_refused_before_the_first_epoch(
    tmp_path, where, error, message, resume
):
    (tmp_path / "file").write_bytes(b"")
    (tmp_path / "directory").mkdir()
    epochs = []
    with pytest.raises(error, match=message) as raised:
        plain_run(tmp_path / where, 1, resume=resume, on_epoch_end=lambda e, _: epochs.append(e))
    assert "\n" not in str(raised.value) and epochs == []


def test_an_unwritable_folder_is_refused_before_the_first_epoch(tmp_path):
    if os.geteuid() == 0:
        pytest.skip("root writes into any folder")
    folder = tmp_path / "locked"
    folder.mkdir(mode=0o500)
    with pytest.raises(PermissionError, match="locked.* is not writable"):
        plain_run(folder / "run.safetensors", 1)
