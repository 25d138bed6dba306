"""Build a small expression from Var, back-propagate it and print values and gradients."""

import morvane as mv


def main() -> None:
    x = mv.Var(2.0)
    y = mv.Var(-3.0)
    # f(x, y) = sin(x * y) + exp(x) / y - x ** 3
    f = (x * y).sin() + x.exp() / y - x**3
    mv.backward(f)  # from f.grad = 1.0 to every node below f
    print(f"f      = {f.val:.6f}")
    print(f"df/dx  = {x.grad:.6f}")
    print(f"df/dy  = {y.grad:.6f}")
    print(x, y, f, sep="\n")


if __name__ == "__main__":
    main()
