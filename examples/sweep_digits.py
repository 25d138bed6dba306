"""Search the digit classifier's learning rate, momentum and width with Ray Tune.

A random search of --trials configurations of Linear(64, hidden) -> ReLU -> Linear(hidden, 10),
each trained by morvane.fit on the same training images in the same order, scored on validation
images held out of them. ASHA ends trials that fall behind after their first epochs. The best
configuration is then trained again in this process, without Ray: the same build, data and seed
give the best trial's own weights, to the bit (the run checks this on the validation score), and
only that network ever sees the test images.

    python examples/sweep_digits.py                    # 12 trials of up to 8 epochs
    python examples/sweep_digits.py --trials 4 --epochs 2 --address auto

Without --address a local Ray instance is started for the search and stopped after it.
"""

import argparse
import sys
import time
from pathlib import Path

import morvane as mv
from cli_checks import OneLineParser, integer, seed

PROG = Path(__file__).name
HIDDEN = [16, 32, 48]
MOMENTUM = [0.0, 0.5, 0.9]
LR_RANGE = (0.003, 0.3)
BATCH_SIZE = 16


def parse_args(argv=None):
    parser = OneLineParser(
        prog=PROG,
        description=__doc__.split("\n\n")[0],
        formatter_class=argparse.ArgumentDefaultsHelpFormatter,
    )
    add = parser.add_argument
    add("--trials", metavar="N", type=integer(1), default=12, help="configurations to try")
    add("--epochs", metavar="N", type=integer(1), default=8, help="most epochs of one trial")
    add("--no-asha", action="store_true", help="train every trial for all its epochs")
    add(
        "--at-once",
        metavar="N",
        type=integer(1),
        default=None,
        help="most trials running at once (default: one per CPU of the Ray cluster)",
    )
    add(
        "--seed",
        metavar="N",
        type=seed,
        default=0,
        help="seed of the search, the splits, the initial weights and the data order",
    )
    add(
        "--address",
        default=None,
        help="a running Ray cluster to use (host:port, or 'auto'); default: a local one",
    )
    return parser.parse_args(argv)


def build_network(hidden):
    return mv.NeuralNetwork([mv.Linear(64, hidden), mv.ReLU(), mv.Linear(hidden, 10)])


def make_build(weights_seed):
    def build(config):
        net = build_network(config["hidden"])
        mv.seed_weights(net, weights_seed)
        optimizer = mv.SGDOptimizer(config["lr"], net, momentum=config["momentum"])
        return net, optimizer, mv.CrossEntropyLossWithLogits

    return build


def load_splits(random_state):
    """Training, validation and test images: 60%, 20% and 20%, each holding every digit."""
    from sklearn.datasets import load_digits
    from sklearn.model_selection import train_test_split

    digits = load_digits()
    images, labels = digits.data / 16.0, digits.target
    rest_x, test_x, rest_y, test_y = train_test_split(
        images, labels, test_size=0.2, random_state=random_state, stratify=labels
    )
    train_x, val_x, train_y, val_y = train_test_split(
        rest_x, rest_y, test_size=0.25, random_state=random_state, stratify=rest_y
    )
    return (train_x, train_y), (val_x, val_y), (test_x, test_y)


def main(argv=None):
    args = parse_args(argv)
    try:
        import sklearn  # noqa: F401
    except ImportError:
        sys.exit(f"{PROG}: error: the digits come with scikit-learn: pip install scikit-learn")
    try:
        import ray
        from morvane.distributed import sweep
        from ray import tune
    except ImportError as error:
        sys.exit(f"{PROG}: error: {error}")

    (train_x, train_y), validation, (test_x, test_y) = load_splits(args.seed)
    print(f"{len(train_x)} training, {len(validation[0])} validation and {len(test_x)} test images")
    if args.address is not None and not ray.is_initialized():
        ray.init(address=args.address, log_to_driver=False)

    space = {
        "lr": tune.loguniform(*LR_RANGE),
        "momentum": MOMENTUM,
        "hidden": HIDDEN,
    }
    build = make_build(args.seed)
    start = time.perf_counter()
    table = sweep(
        build,
        space,
        train_x,
        train_y,
        search="random",
        num_samples=args.trials,
        epochs=args.epochs,
        batch_size=BATCH_SIZE,
        validation_data=validation,
        metrics={"accuracy": mv.accuracy},
        metric="val_accuracy",
        mode="max",
        scheduler=None if args.no_asha else "asha",
        seed=args.seed,
        max_concurrent_trials=args.at_once,
    )
    print(f"{len(table)} trials in {time.perf_counter() - start:.1f} s")
    shown = table.drop(columns=["trial_id", "error"]).sort_values("val_accuracy", ascending=False)
    print(shown.to_string(index=False, float_format=lambda value: f"{value:.4g}"))

    finished = table[table["error"].isna()]
    if finished.empty:
        sys.exit(f"{PROG}: error: every trial diverged; try a lower learning-rate range")
    best = finished.loc[finished["val_accuracy"].idxmax()]
    config = {"lr": float(best["lr"]), "momentum": float(best["momentum"])}
    config["hidden"] = int(best["hidden"])
    epochs = int(best["epochs"])
    print(
        f"best: lr {config['lr']:.4g}, momentum {config['momentum']:g}, hidden {config['hidden']}"
        f" ({epochs} epochs): validation accuracy {best['val_accuracy']:.1%}"
    )

    net, optimizer, loss = build(config)
    history = mv.fit(
        net,
        optimizer,
        train_x,
        train_y,
        loss,
        epochs=epochs,
        batch_size=BATCH_SIZE,
        seed=args.seed,
        validation_data=validation,
        metrics={"accuracy": mv.accuracy},
        verbose=0,
    )
    if history["val_accuracy"][-1] != best["val_accuracy"]:
        print(
            f"{PROG}: the retrained network scores {history['val_accuracy'][-1]:.4%} on the "
            f"validation images, its trial {best['val_accuracy']:.4%}",
            file=sys.stderr,
        )
        return 1
    test_accuracy = mv.accuracy(test_y, mv.predict(net, test_x))
    print(
        f"retrained here without Ray, to the same weights as its trial; "
        f"test accuracy {test_accuracy:.1%}"
    )
    return 0


if __name__ == "__main__":
    sys.exit(main())
