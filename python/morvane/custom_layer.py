"""Layers of one's own: subclass `CustomLayer`, declare parameters, write `forward`.

    class Scale(mv.CustomLayer):
        def __init__(self, width):
            super().__init__()
            self.register_parameter("gain", mv.to_matrix(np.ones((1, width))))

        def forward(self, x):
            return x.multiply(self.gain)   # any operations of Var and Matrix

    net = mv.NeuralNetwork([mv.Linear(2, 4), Scale(4), mv.Linear(4, 1)])

The network runs `forward` as it runs any layer's; every optimizer steps the declared
parameters (and keeps its state for them), and the state dict, safetensors files, `summary`,
`draw_network` and `predict` know them. A parameter is a Matrix of leaves the layer declares with
`register_parameter`; it reads back as an attribute (`self.gain`), the layer's own matrix of the
same nodes. The state dict keys it "<position>.<name>", in the matrix's own (rows, cols) layout.

`_morvane.Layer` (`mv.Layer`) is the base every layer shares and has no constructor: subclassing
`mv.Layer` is refused with the name of the class to subclass instead.
"""

from __future__ import annotations

import functools
import importlib
from typing import Any

import _morvane
from _morvane import Matrix

from morvane import _native


class CustomLayer(_native.CustomLayer):
    """The base of a layer written in Python: define `forward(self, x: Matrix) -> Matrix` and
    declare parameters with `register_parameter`. Call `super().__init__()` first in `__init__`.

    A network (or an optimizer, a list of layers) holding the layer keeps it alive; once nothing
    does, it is freed by Python's cycle collector. SGDOptimizer's weight_decay decays every
    parameter of the layer (it leaves only Linear's b alone).
    """

    def __init_subclass__(cls, **kwargs: Any) -> None:
        super().__init_subclass__(**kwargs)
        # What a description rebuilds the layer from in another process: the arguments of the
        # outermost __init__, the one the layer was made with.
        init = cls.__dict__.get("__init__")
        if init is None:
            return

        @functools.wraps(init)
        def recording_arguments(self: CustomLayer, *args: Any, **kwargs: Any) -> None:
            self.__dict__.setdefault("_made_with", (args, kwargs))
            init(self, *args, **kwargs)

        cls.__init__ = recording_arguments  # type: ignore[method-assign]

    @property
    def made_with(self) -> tuple[tuple[Any, ...], dict[str, Any]]:
        """The (args, kwargs) the layer was made with."""
        made: tuple[tuple[Any, ...], dict[str, Any]] = self.__dict__.get("_made_with", ((), {}))
        return made

    def __init__(self) -> None:
        cls = type(self)
        if cls.forward is CustomLayer.forward:
            raise TypeError(f"{cls.__name__} must define forward(self, x: Matrix) -> Matrix")
        super().__init__(f"{cls.__name__}()")
        self._hold()

    def forward(self, x: Matrix) -> Matrix:
        """The layer's output for the rows of `x`, built from operations of Matrix and Var."""
        raise NotImplementedError(f"{type(self).__name__} must define forward(self, x)")

    def __call__(self, x: Matrix) -> Matrix:
        return self.forward(x)

    def register_parameter(self, name: str, values: Matrix) -> Matrix:
        """Declare the nodes of `values` a parameter called `name` (an identifier), readable as
        `self.<name>`; returns the layer's matrix of them. The optimizers step those very nodes:
        `values` should be leaves made for the layer (`mv.to_matrix(array)`), not a result."""
        if not isinstance(name, str) or not name.isidentifier():
            raise ValueError(f"a parameter's name must be an identifier, not {name!r}")
        if not isinstance(values, Matrix):
            raise TypeError(
                f"parameter {name!r} must be a Matrix, not {type(values).__name__}; "
                "mv.to_matrix(array) makes one"
            )
        if name in vars(self) or hasattr(type(self), name):
            raise ValueError(f"{type(self).__name__} already has an attribute {name!r}")
        return self._add_parameter(name, values)

    def named_parameters(self) -> list[tuple[str, Matrix]]:
        """(name, matrix) of every declared parameter, in declaration order."""
        return [(name, self._parameter(name)) for name in self._parameter_names()]

    def __getattr__(self, name: str) -> Any:
        # Reached only when ordinary lookup fails: before __init__ has run there are no parameters.
        try:
            if name.startswith("__") or name not in self._parameter_names():
                raise KeyError(name)
            return self._parameter(name)
        except (KeyError, TypeError, RuntimeError):
            raise AttributeError(
                f"{type(self).__name__!r} object has no attribute {name!r}"
            ) from None

    def __setattr__(self, name: str, value: Any) -> None:
        try:
            declared = name in self._parameter_names()
        except (TypeError, RuntimeError):  # before __init__ has run
            declared = False
        if declared:
            raise AttributeError(
                f"{name!r} is a parameter of {type(self).__name__}: write its values with "
                "mv.load_state_dict or mv.set_matrix_values, not by assigning another matrix"
            )
        super().__setattr__(name, value)

    def __repr__(self) -> str:
        return f"<{type(self).__module__}.{type(self).__qualname__} {self.name}>"


class _AnyLayer(type):
    """isinstance and issubclass against every layer of the module, as for _morvane.Layer."""

    def __instancecheck__(cls, instance: Any) -> bool:
        return isinstance(instance, _morvane.Layer)

    def __subclasscheck__(cls, subclass: Any) -> bool:
        return issubclass(subclass, _morvane.Layer)

    def __getattr__(cls, name: str) -> Any:
        return getattr(_morvane.Layer, name)


class Layer(metaclass=_AnyLayer):
    """The base of all layers (the module's Layer): `isinstance(x, mv.Layer)` holds for every
    layer. It has no constructor; a layer of one's own subclasses mv.CustomLayer."""

    def __init_subclass__(cls, **kwargs: Any) -> None:
        raise TypeError(
            f"class {cls.__name__}: mv.Layer has no constructor and cannot be subclassed; "
            "subclass mv.CustomLayer and define forward(self, x) -> Matrix"
        )

    def __new__(cls, *args: Any, **kwargs: Any) -> Layer:
        raise TypeError(
            "mv.Layer has no constructor; subclass mv.CustomLayer for a layer of one's own"
        )


def class_path(layer: CustomLayer) -> str:
    """ "module:QualifiedName" of the layer's class."""
    cls = type(layer)
    return f"{cls.__module__}:{cls.__qualname__}"


def require_importable_elsewhere(layer: CustomLayer) -> None:
    """ValueError (one line) unless another process can import the layer's class by its name."""
    cls = type(layer)
    where = (
        "inside a function"
        if "<locals>" in cls.__qualname__
        else "in the main script"
        if cls.__module__ == "__main__"
        else None
    )
    if where:
        raise ValueError(
            f"{cls.__name__} is defined {where}, so another process cannot rebuild it: "
            "define the CustomLayer in a module it can import"
        )


def imported_class(path: str) -> type[CustomLayer]:
    """The CustomLayer subclass at "module:QualifiedName"; ValueError (one line) otherwise."""
    module_name, _, qualname = path.partition(":")
    try:
        found: Any = importlib.import_module(module_name)
        for part in qualname.split("."):
            found = getattr(found, part)
    except (ImportError, AttributeError, ValueError) as error:
        raise ValueError(f"cannot rebuild the layer class {path}: {error}") from None
    if not (isinstance(found, type) and issubclass(found, CustomLayer)):
        raise ValueError(f"{path} is not a CustomLayer subclass")
    return found
