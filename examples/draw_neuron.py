"""Draw one neuron, o = tanh(x1*w1 + x2*w2 + b), back-propagated: the picture in the README.

    .venv/bin/python examples/draw_neuron.py                 # writes neuron-graph.svg here
    .venv/bin/python examples/draw_neuron.py --out docs/neuron-graph.svg --local-grads

Needs Graphviz's dot and the graphviz package (`./scripts/setup.sh test`, `apt install
graphviz`); without them the picture is drawn by the plainer built-in layout, with a warning.
"""

import argparse
from pathlib import Path

import morvane as mv


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--out", type=Path, default=Path("neuron-graph.svg"), help=".svg or .dot")
    parser.add_argument("--local-grads", action="store_true", help="label edges d(child)/d(parent)")
    args = parser.parse_args()
    if args.out.suffix.lower() not in (".svg", ".dot", ".gv"):
        parser.error(f"--out must end in .svg, .dot or .gv, not {args.out.name!r}")

    x1, x2 = mv.Var(2.0), mv.Var(0.0)
    w1, w2, b = mv.Var(-3.0), mv.Var(1.0), mv.Var(6.8813735870195432)
    o = (x1 * w1 + x2 * w2 + b).tanh()
    mv.backward(o)
    mv.draw(o, local_grads=args.local_grads, names=locals()).save(args.out)
    print(f"o = {o.val:.4f}; drawing written to {args.out}")


if __name__ == "__main__":
    main()
