"""Train a small classifier on the 8x8 handwritten digits that ship with scikit-learn.

Linear(64, hidden) -> ReLU -> Linear(hidden, 10), cross-entropy on the logits, SGD with momentum
on shuffled mini-batches, the learning rate lowered after every epoch. After training the weights
are saved, loaded into a freshly built network, and the two networks' outputs are compared; the
run fails if they differ.

    python examples/train_digits.py                 # defaults reach >= 95% test accuracy
    python examples/train_digits.py --plot out/digits.png --epochs 15
"""

import argparse
import random
import sys
import time
from pathlib import Path

import morvane as mv
import numpy as np
from sklearn.datasets import load_digits
from sklearn.model_selection import train_test_split
from tqdm import tqdm


def parse_args(argv=None):
    parser = argparse.ArgumentParser(
        description=__doc__.split("\n\n")[0],
        formatter_class=argparse.ArgumentDefaultsHelpFormatter,
    )
    parser.add_argument("--epochs", type=int, default=10, help="passes over the training set")
    parser.add_argument("--batch-size", type=int, default=16, help="samples per step")
    parser.add_argument("--lr", type=float, default=0.05, help="learning rate")
    parser.add_argument("--momentum", type=float, default=0.9, help="SGD momentum")
    parser.add_argument(
        "--lr-decay", type=float, default=0.8, help="learning rate factor per epoch (1 keeps it)"
    )
    parser.add_argument("--hidden", type=int, default=32, help="units in the hidden layer")
    parser.add_argument(
        "--test-fraction", type=float, default=0.2, help="share of the images held out for testing"
    )
    parser.add_argument(
        "--seed",
        type=int,
        default=0,
        help="seed of the initial weights, the train/test split and the shuffling",
    )
    parser.add_argument(
        "--out", type=Path, default=Path("out/digits_weights.bin"), help="weights file to write"
    )
    parser.add_argument(
        "--plot", type=Path, default=None, help="write a PNG of loss and accuracy per epoch"
    )
    args = parser.parse_args(argv)
    if args.epochs < 1 or args.batch_size < 1 or args.hidden < 1:
        parser.error("--epochs, --batch-size and --hidden must be positive")
    return args


def build_network(hidden):
    return mv.NeuralNetwork([mv.Linear(64, hidden), mv.ReLU(), mv.Linear(hidden, 10)])


def chunks(seq, size):
    return [seq[k : k + size] for k in range(0, len(seq), size)]


def train_epoch(net, opt, train_x, train_y, batch_size, rng, desc):
    order = list(range(len(train_x)))
    rng.shuffle(order)
    total, seen = 0.0, 0
    bar = tqdm(chunks(order, batch_size), desc=desc, unit="batch", leave=False)
    for idx in bar:
        x = mv.to_matrix(train_x[idx])
        y = mv.to_matrix(train_y[idx].reshape(-1, 1))
        loss = mv.CrossEntropyLossWithLogits(y, net.forward(x))
        loss.grad = 1.0
        loss.backward()
        opt.optimize()
        opt.resetGrad()
        total += loss.val * len(idx)
        seen += len(idx)
        bar.set_postfix(loss=f"{total / seen:.4f}")
    return total / seen


def plot_history(path, losses, accuracies):
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    epochs = range(1, len(losses) + 1)
    fig, (left, right) = plt.subplots(1, 2, figsize=(10, 4))
    left.plot(epochs, losses, marker="o")
    left.set(title="training loss", xlabel="epoch", ylabel="mean cross-entropy")
    right.plot(epochs, [100 * a for a in accuracies], marker="o", color="tab:green")
    right.set(title="test accuracy", xlabel="epoch", ylabel="%")
    for ax in (left, right):
        ax.grid(alpha=0.3)
    fig.tight_layout()
    path.parent.mkdir(parents=True, exist_ok=True)
    fig.savefig(path, dpi=100)
    plt.close(fig)


def main(argv=None):
    args = parse_args(argv)
    digits = load_digits()
    images = digits.data / 16.0  # pixel intensities 0..16 scaled to [0, 1]
    labels = digits.target
    train_x, test_x, train_y, test_y = train_test_split(
        images, labels, test_size=args.test_fraction, random_state=args.seed, stratify=labels
    )
    print(f"{len(train_x)} training and {len(test_x)} test images of 8x8 pixels, 10 classes")

    net = build_network(args.hidden)
    mv.seed_weights(net, args.seed)  # the Linear layers drew from a random device
    print(net.getNetworkArchitecture(), end="")
    rng = random.Random(args.seed)

    losses, accuracies = [], []
    start = time.perf_counter()
    for epoch in range(1, args.epochs + 1):
        t0 = time.perf_counter()
        # An optimizer's learning rate is fixed, so each epoch gets its own (velocities restart).
        lr = args.lr * args.lr_decay ** (epoch - 1)
        opt = mv.SGDOptimizer(lr, net, momentum=args.momentum)
        loss = train_epoch(
            net, opt, train_x, train_y, args.batch_size, rng, f"epoch {epoch}/{args.epochs}"
        )
        acc = mv.accuracy(test_y, mv.predict(net, test_x))
        losses.append(loss)
        accuracies.append(acc)
        print(
            f"epoch {epoch:2d}/{args.epochs}: loss {loss:.4f}  test accuracy {100 * acc:6.2f}%  "
            f"({time.perf_counter() - t0:.2f} s)"
        )
    print(f"trained in {time.perf_counter() - start:.1f} s")

    args.out.parent.mkdir(parents=True, exist_ok=True)
    net.saveWeights(str(args.out))
    restored = build_network(args.hidden)
    restored.loadWeights(str(args.out))
    same = np.array_equal(mv.predict(restored, test_x), mv.predict(net, test_x))
    if not same:
        print(f"weights saved to {args.out}, but the reloaded network predicts differently")
        return 1
    print(f"weights saved to {args.out}; a fresh network loaded from it gives identical outputs")

    if args.plot is not None:
        plot_history(args.plot, losses, accuracies)
        print(f"plot written to {args.plot}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
