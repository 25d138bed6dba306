"""Sweeps on Ray Tune: each trial is the plain fit run of its configuration, the seed repeats a
random search, ASHA ends a hopeless trial, and bad arguments fail before Ray is touched."""

import importlib
import math
import os
import re
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

import morvane as mv
import numpy as np
import pytest
import sweep_case
from sweep_case import build, plain_fit, xor_data

ray = pytest.importorskip("ray")
sweep_module = pytest.importorskip("morvane.distributed.sweep")
sweep = sweep_module.sweep
tune = pytest.importorskip("ray.tune")

# Ray's workers cannot import the tests' folder: send the case's functions by value.
ray.cloudpickle.register_pickle_by_value(sweep_case)

DATA = xor_data()
(X, Y), VALIDATION = DATA
REPORTED = ["loss", "accuracy", "val_loss", "val_accuracy"]


def run(space, **options):
    return sweep(
        build,
        space,
        X,
        Y,
        validation_data=VALIDATION,
        metrics={"accuracy": mv.accuracy},
        **options,
    )


def run_in_tune_words(space, **options):
    """The same sweep called as Tune's own API names its search space."""
    return sweep(
        build,
        x=X,
        y=Y,
        param_space=space,
        validation_data=VALIDATION,
        metrics={"accuracy": mv.accuracy},
        **options,
    )


def test_every_grid_row_is_the_plain_fit_of_its_config(ray_instance, tmp_path, monkeypatch, capfd):
    monkeypatch.chdir(tmp_path)  # nothing may land in the working directory
    storage = tmp_path / "results"
    # Tune's grid_search and a plain list mean the same.
    space = {"lr": tune.grid_search([0.2, 0.02]), "momentum": [0.0, 0.9], "width": [6]}
    # Two trials at a time: concurrent trials are covered, and each new worker process costs
    # seconds on a shared two-core machine while a trial here takes milliseconds.
    table = run_in_tune_words(
        space, epochs=3, seed=7, storage_path=storage, name="grid", max_concurrent_trials=2
    )

    configs = [(row.lr, row.momentum, row.width) for row in table.itertuples()]
    assert sorted(configs) == sorted((lr, m, 6) for lr in (0.2, 0.02) for m in (0.0, 0.9))
    for row in table.to_dict("records"):
        config = {"lr": row["lr"], "momentum": row["momentum"], "width": row["width"]}
        history = plain_fit(config, DATA, epochs=3, seed=7)
        assert {name: row[name] for name in REPORTED} == {
            name: history[name][-1] for name in REPORTED
        }, config
        assert (row["epochs"], row["stopped_early"], row["error"]) == (3, False, None)
    assert table["trial_id"].is_unique

    assert ray_instance.is_initialized(), "the caller's Ray must be left running"
    assert sorted(p.name for p in tmp_path.iterdir()) == ["results"]
    assert (storage / "grid").is_dir()
    assert capfd.readouterr().out == ""


def test_a_seed_repeats_a_random_search(ray_instance):
    space = {"lr": tune.loguniform(1e-3, 0.5), "momentum": [0.0, 0.5, 0.9], "width": 4}
    options = {"search": "random", "num_samples": 3, "epochs": 1, "max_concurrent_trials": 1}
    first = run(space, seed=11, **options)
    again = run(space, seed=11, **options)
    columns = ["lr", "momentum", "width", *REPORTED]
    assert first[columns].equals(again[columns])
    assert first["lr"].between(1e-3, 0.5).all() and (first["width"] == 4).all()
    assert first["lr"].nunique() == 3, "each trial draws its own learning rate"
    row = first.iloc[0]
    history = plain_fit({"lr": row.lr, "momentum": row.momentum, "width": 4}, DATA, 1, seed=11)
    assert row.val_loss == history["val_loss"][-1]


def test_asha_stops_a_trial_that_cannot_learn_and_a_diverged_trial_keeps_its_row(ray_instance):
    # One trial at a time, the good one first: when the frozen trial (lr 0) reaches the first
    # rung, the good trial's score is already there to be compared with, so the outcome does not
    # depend on timing.
    space = {"lr": [0.3, 0.0, 1e30]}
    table = run(space, epochs=4, seed=0, scheduler="asha", max_concurrent_trials=1)
    good, frozen, diverged = (table[table.lr == lr].iloc[0] for lr in (0.3, 0.0, 1e30))

    assert (good.epochs, good.stopped_early) == (4, False)
    assert good.val_loss == plain_fit({"lr": 0.3}, DATA, 4, seed=0)["val_loss"][-1]
    assert (frozen.epochs, frozen.stopped_early) == (1, True)
    assert frozen.val_loss == plain_fit({"lr": 0.0}, DATA, 1, seed=0)["val_loss"][-1]

    assert (diverged.epochs, diverged.stopped_early) == (0, False)
    assert "exploded" in diverged.error or "not finite" in diverged.error
    assert all(math.isnan(diverged[name]) for name in REPORTED)


def test_a_failing_trial_is_raised_naming_it_and_its_traceback_goes_to_the_table(
    ray_instance, capfd
):
    def broken_above(config):
        if config["lr"] > 0.15:
            raise KeyError("no such layer")
        return build(config)

    with pytest.raises(sweep_module.SweepFailed) as failed:
        sweep(broken_above, {"lr": [0.2, 0.1]}, X, Y, epochs=1, max_concurrent_trials=1)
    assert re.fullmatch(
        r"1 of 2 trials failed:\ntrial \S+ {'lr': 0.2}: KeyError: 'no such layer'",
        str(failed.value),
    )
    table = failed.value.table
    assert table[["lr", "epochs"]].to_dict("records") == [
        {"lr": 0.2, "epochs": 0},
        {"lr": 0.1, "epochs": 1},
    ]
    error = table.error[0]
    assert error.startswith("Traceback") and "\x1b" not in error
    assert 'raise KeyError("no such layer")' in error
    assert error.rstrip().endswith("KeyError: 'no such layer'")
    assert math.isnan(table.loss[0]) and table.error[1] is None
    out, err = capfd.readouterr()
    assert "no such layer" not in out + err and "Traceback" not in out + err


RANDOM = tune.uniform(0.0, 1.0)


@pytest.mark.parametrize(
    ("space", "options", "error", "message"),
    [
        ({}, {}, ValueError, "search space is empty"),
        ({"lr": []}, {}, ValueError, "'lr' has no values"),
        ({"lr": [0.1]}, {"search": "bayes"}, ValueError, "search must be 'grid' or 'random'"),
        ({"lr": RANDOM}, {}, ValueError, "grid search needs a list of values for 'lr'"),
        ({"lr": RANDOM}, {"search": "random"}, ValueError, "needs num_samples"),
        ({"lr": [0.1]}, {"metric": "val_loss"}, ValueError, "'val_loss' is not reported.*'loss'"),
        ({"lr": [0.1]}, {"metric": "accuracy"}, ValueError, "'accuracy' is not reported"),
        ({"lr": [0.1]}, {"scheduler": "hyperband"}, ValueError, "scheduler must be 'asha'"),
        ({"lr": [0.1]}, {"mode": "best"}, ValueError, "mode must be 'min' or 'max'"),
        ({"lr": [0.1]}, {"epochs": 0}, ValueError, "epochs must be an int of at least 1"),
        ({"lr": [0.1]}, {"num_samples": 0}, ValueError, "num_samples must be an int"),
        ({"lr": [0.1], "loss": [1]}, {}, ValueError, "'loss' would clash"),
        ({"lr": [0.1]}, {"verbose": 3}, ValueError, "verbose must be 0, 1 or 2"),
        ([("lr", [0.1])], {}, TypeError, "space must be a mapping"),
        ({"lr": [0.1]}, {"seed": -1}, ValueError, "seed must be an int of at least 0"),
        ({"lr": [0.1]}, {"resources_per_trial": {"cpu": -1}}, ValueError, "'cpu'.*at least 0"),
        ({"lr": [0.1]}, {"name": "a/b"}, ValueError, "name must be a non-empty string"),
        ({"lr": tune.grid_search([])}, {}, ValueError, "'lr' has no values"),
        (
            {"lr": tune.grid_search([0.1])},
            {"search": "random", "num_samples": 1},
            ValueError,
            "'lr' is a tune.grid_search in a random search",
        ),
        ({"lr": [0.1]}, {"param_space": {"lr": [0.2]}}, ValueError, "space and param_space differ"),
        (None, {}, TypeError, "needs the search space"),
    ],
)
def test_bad_arguments_fail_before_any_trial(space, options, error, message):
    # No Ray fixture: these must fail before Ray is started or any trial is run.
    with pytest.raises(error, match=message):
        sweep(build, space, X, Y, **options)


@pytest.mark.parametrize(
    ("y", "validation", "message"),
    [
        (np.zeros(3), None, "y has 3 rows, x has 120"),
        (Y, (VALIDATION[0], Y), "validation y has 120 rows, validation x has 40"),
    ],
)
def test_mismatched_data_fails_before_any_trial(y, validation, message):
    with pytest.raises(ValueError, match=message):
        sweep(build, {"lr": [0.1]}, X, y, validation_data=validation)


def test_the_digits_example_runs_small(ray_instance, monkeypatch, capsys):
    pytest.importorskip("sklearn")
    monkeypatch.syspath_prepend(str(Path(__file__).resolve().parents[2] / "examples"))
    example = importlib.import_module("sweep_digits")
    ray.cloudpickle.register_pickle_by_value(example)  # its build reaches the workers by value

    # The example retrains the best configuration without Ray and returns 1 unless that run
    # scores what the trial reported.
    assert example.main(["--trials", "3", "--epochs", "2", "--seed", "4", "--at-once", "1"]) == 0
    out = capsys.readouterr().out
    assert "3 trials in" in out
    best = re.search(r"best: lr (\S+), momentum (\S+), hidden (\d+)", out)
    assert best is not None and "test accuracy" in out.splitlines()[-1]


ALONE = """
import ray, sweep_case
from morvane.distributed import sweep

(x, y), validation = sweep_case.xor_data()
table = sweep(sweep_case.build, {"lr": [0.1, 0.2]}, x, y, validation_data=validation, epochs=2,
              seed=3, max_concurrent_trials=1)
print(table["val_loss"].tolist(), ray.is_initialized())
"""


def test_without_a_running_ray_a_sweep_starts_one_and_leaves_nothing_behind(tmp_path, request):
    home, work = tmp_path / "home", tmp_path / "work"
    home.mkdir()
    work.mkdir()
    # Short: the socket paths of Ray's session, under TMPDIR, must stay below 108 characters.
    temp = Path(tempfile.mkdtemp(prefix="mvt-", dir="/tmp"))
    request.addfinalizer(lambda: shutil.rmtree(temp, ignore_errors=True))
    here = str(Path(__file__).resolve().parent)
    env = {**os.environ, "HOME": str(home), "TMPDIR": str(temp)}
    env["PYTHONPATH"] = os.pathsep.join(p for p in (here, env.get("PYTHONPATH")) if p)
    for key in ("RAY_ADDRESS", "RAY_AUTH_TOKEN", "RAY_AUTH_TOKEN_PATH"):
        env.pop(key, None)
    done = subprocess.run(
        [sys.executable, "-c", ALONE],
        cwd=work,
        env=env,
        capture_output=True,
        text=True,
        timeout=120,
    )
    assert done.returncode == 0, done.stderr

    expected = [plain_fit({"lr": lr}, DATA, 2, seed=3)["val_loss"][-1] for lr in (0.1, 0.2)]
    assert done.stdout.strip().splitlines()[-1] == f"{expected} False"
    leftovers = [p for folder in (home, temp, work) for p in folder.rglob("*")]
    assert leftovers == [], "Ray, Tune or the sweep wrote outside its own temporary folders"
