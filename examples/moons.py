"""Two interleaving half-moons told apart by a 2-16-16-1 network: the classic demo of scalar
autograd engines, written with the morvane companion package.

The points are made here with numpy (no download, no scikit-learn). The network ends in a sigmoid
and learns with binary cross-entropy and SGD with momentum; the plot shows the decision boundary
over a grid of 10,000 points, predicted in chunks.

    python examples/moons.py                        # writes out/moons.png (needs matplotlib)
    python examples/moons.py --epochs 50 --seed 3 --no-plot
"""

import argparse
import sys
from pathlib import Path

import morvane as mv
import numpy as np


def parse_args(argv=None):
    parser = argparse.ArgumentParser(
        description=__doc__.split("\n\n")[0], formatter_class=argparse.ArgumentDefaultsHelpFormatter
    )
    parser.add_argument("--samples", type=int, default=200, help="points, half on each moon")
    parser.add_argument("--noise", type=float, default=0.1, help="std of the noise on the points")
    parser.add_argument("--epochs", type=int, default=100, help="passes over the points")
    parser.add_argument("--batch-size", type=int, default=16, help="points per step")
    parser.add_argument("--lr", type=float, default=0.1, help="learning rate")
    parser.add_argument("--seed", type=int, default=0, help="seed of data, weights and shuffling")
    parser.add_argument("--plot", type=Path, default=Path("out/moons.png"), help="PNG to write")
    parser.add_argument("--no-plot", action="store_true", help="write no plot")
    args = parser.parse_args(argv)
    if args.samples < 2 or args.epochs < 1 or args.batch_size < 1:
        parser.error("--samples must be at least 2, --epochs and --batch-size positive")
    return args


def make_moons(samples, noise, rng):
    """The upper moon (label 0) and the lower one (label 1), shifted to interleave."""
    upper, lower = samples // 2, samples - samples // 2
    t_upper, t_lower = np.linspace(0, np.pi, upper), np.linspace(0, np.pi, lower)
    x = np.vstack(
        [
            np.column_stack([np.cos(t_upper), np.sin(t_upper)]),
            np.column_stack([1 - np.cos(t_lower), 0.5 - np.sin(t_lower)]),
        ]
    )
    x += rng.normal(scale=noise, size=x.shape)
    y = np.concatenate([np.zeros(upper), np.ones(lower)])
    return x, y


def plot_boundary(path, net, x, y):
    try:
        import matplotlib
    except ImportError:
        print("matplotlib is not installed: no plot (pip install matplotlib)")
        return
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    xs = np.linspace(x[:, 0].min() - 0.5, x[:, 0].max() + 0.5, 100)
    ys = np.linspace(x[:, 1].min() - 0.5, x[:, 1].max() + 0.5, 100)
    grid_x, grid_y = np.meshgrid(xs, ys)
    grid = np.column_stack([grid_x.ravel(), grid_y.ravel()])  # 10,000 points
    prob = mv.predict(net, grid, batch_size=500).reshape(grid_x.shape)
    fig, ax = plt.subplots(figsize=(6, 5))
    ax.contourf(grid_x, grid_y, prob, levels=[0, 0.5, 1], cmap="coolwarm", alpha=0.35)
    ax.contour(grid_x, grid_y, prob, levels=[0.5], colors="k", linewidths=1)
    ax.scatter(x[:, 0], x[:, 1], c=y, cmap="coolwarm", edgecolors="k", s=25)
    ax.set(title="2-16-16-1 decision boundary", xlabel="x1", ylabel="x2")
    fig.tight_layout()
    path.parent.mkdir(parents=True, exist_ok=True)
    fig.savefig(path, dpi=100)
    plt.close(fig)
    print(f"decision boundary written to {path}")


def main(argv=None):
    args = parse_args(argv)
    x, y = make_moons(args.samples, args.noise, np.random.default_rng(args.seed))

    net = mv.NeuralNetwork(
        [mv.Linear(2, 16), mv.ReLU(), mv.Linear(16, 16), mv.ReLU(), mv.Linear(16, 1), mv.Sigmoid()]
    )
    mv.seed_weights(net, args.seed)
    optimizer = mv.SGDOptimizer(args.lr, net, momentum=0.9)

    def report(epoch, logs):
        if (epoch + 1) % 10 == 0 or epoch + 1 == args.epochs:
            print(f"epoch {epoch + 1:3d}: loss {logs['loss']:.4f}  accuracy {logs['accuracy']:.1%}")

    mv.fit(
        net, optimizer, x, y, mv.BCELoss, epochs=args.epochs, batch_size=args.batch_size,
        seed=args.seed, metrics={"accuracy": mv.accuracy}, on_epoch_end=report,
    )  # fmt: skip
    final = mv.accuracy(y, mv.predict(net, x))
    print(f"accuracy of the trained network on all {len(x)} points: {final:.1%}")
    if not args.no_plot:
        plot_boundary(args.plot, net, x, y)
    return 0


if __name__ == "__main__":
    sys.exit(main())
