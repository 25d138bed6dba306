"""Layer lists that come from outside the process (a description, a file's metadata), checked
before the first node is built.

A list is plain data, and plain data can say anything: sizes of the wrong type, a layer of 10^8
parameters in a file of a hundred bytes. Everything is checked here first, so a bad list fails
with a ValueError that names the layer position and the field, and building only starts on a
list whose every layer can be made and whose parameters stay within a limit the caller sets.
"""

from __future__ import annotations

import reprlib
from typing import Any

from _morvane import ELU, Layer, LeakyReLU, ReLU, Sigmoid, SiLU, Softmax, Tanh

LayerDescription = dict[str, Any]

# About 80 bytes of nodes per parameter: the default lets a loader take about 0.8 GB.
DEFAULT_MAX_PARAMETERS = 10_000_000

# Linear's extents are 32-bit.
LARGEST_SIZE = 2**31 - 1

# Layers without parameters cost nothing in the parameter limit but a node-sized object each: a
# file of a few MB can list a million of them. Far deeper than any network this engine trains.
MOST_LAYERS = 10_000

PLAIN: dict[str, type[Layer]] = {
    "ReLU": ReLU,
    "Sigmoid": Sigmoid,
    "Tanh": Tanh,
    "SiLU": SiLU,
    "Softmax": Softmax,
}
WITH_ALPHA: dict[str, type[LeakyReLU] | type[ELU]] = {"LeakyReLU": LeakyReLU, "ELU": ELU}

# A layer of one's own: its class as "module:QualifiedName", and (in a description, not in a file)
# the arguments it was made with, "args" and "kwargs".
CUSTOM = "CustomLayer"
_CUSTOM_OPTIONAL = ("args", "kwargs")

# The fields each layer type takes besides "type".
_FIELDS: dict[str, tuple[str, ...]] = (
    {"Linear": ("in_dim", "out_dim"), "Repeat": ("index",), CUSTOM: ("class",)}
    | {name: ("alpha",) for name in WITH_ALPHA}
    | {name: () for name in PLAIN}
)

# Input can be huge or nested without end: an error message shows only its beginning.
_short = reprlib.Repr(maxlevel=2, maxstring=40, maxother=40, maxlist=4, maxdict=4)


def shown(value: object) -> str:
    """repr(value), cut short (Python refuses to print an int of more than 4300 digits)."""
    if isinstance(value, int) and not isinstance(value, bool) and value.bit_length() > 64:
        return f"an int of {value.bit_length()} bits"
    return _short.repr(value)


def listed(names: list[str], most: int = 8) -> str:
    """Names joined by commas, at most `most` of them: a list of a million layers stays legible."""
    text = ", ".join(names[:most])
    return text if len(names) <= most else f"{text} and {len(names) - most} more"


def _article(kind: str) -> str:
    return "an" if kind[0] in "AEIOU" else "a"


def _size(position: int, layer: LayerDescription, key: str) -> int:
    value = layer[key]
    if isinstance(value, bool) or not isinstance(value, int) or not 0 <= value <= LARGEST_SIZE:
        raise ValueError(
            f"layer {position}: {key!r} must be a whole number from 0 to {LARGEST_SIZE}, "
            f"not {shown(value)}"
        )
    return value


def _alpha(position: int, layer: LayerDescription) -> float:
    value = layer["alpha"]
    if not isinstance(value, bool) and isinstance(value, int | float):
        try:
            return float(value)
        except OverflowError:
            pass
    raise ValueError(f"layer {position}: 'alpha' must be a real number, not {shown(value)}")


def _checked_layer(position: int, layer: object) -> LayerDescription:
    if not isinstance(layer, dict) or not isinstance(layer.get("type"), str):
        raise ValueError(f"layer {position} must be a dict with a 'type', not {shown(layer)}")
    kind = layer["type"]
    if kind not in _FIELDS:
        raise ValueError(f"layer {position}: unknown layer type {shown(kind)}")
    fields = _FIELDS[kind]
    for key in fields:
        if key not in layer:
            raise ValueError(f"layer {position}: {_article(kind)} {kind} layer lacks {key!r}")
    for key in layer:
        if key != "type" and key not in fields and not (kind == CUSTOM and key in _CUSTOM_OPTIONAL):
            raise ValueError(
                f"layer {position}: {_article(kind)} {kind} layer takes no {shown(key)}"
            )
    if kind == "Linear":
        in_dim, out_dim = _size(position, layer, "in_dim"), _size(position, layer, "out_dim")
        return {"type": kind, "in_dim": in_dim, "out_dim": out_dim}
    if kind in WITH_ALPHA:
        return {"type": kind, "alpha": _alpha(position, layer)}
    if kind == CUSTOM:
        path, args, kwargs = layer["class"], layer.get("args", []), layer.get("kwargs", {})
        if not isinstance(path, str) or path.count(":") != 1:
            raise ValueError(
                f"layer {position}: 'class' must be 'module:QualifiedName', not {shown(path)}"
            )
        if not isinstance(args, list | tuple):
            raise ValueError(f"layer {position}: 'args' must be a list, not {shown(args)}")
        if not isinstance(kwargs, dict) or not all(isinstance(k, str) for k in kwargs):
            raise ValueError(
                f"layer {position}: 'kwargs' must be a dict of names, not {shown(kwargs)}"
            )
        return {"type": kind, "class": path, "args": list(args), "kwargs": dict(kwargs)}
    if kind == "Repeat":
        index = layer["index"]
        if isinstance(index, bool) or not isinstance(index, int):
            raise ValueError(
                f"layer {position}: 'index' must be the position of an earlier layer, "
                f"not {shown(index)}"
            )
        if not 0 <= index < position:
            raise ValueError(
                f"layer {position}: Repeat of position {index}, which is not an earlier layer"
            )
        return {"type": kind, "index": index}
    return {"type": kind}


def checked_layer_list(layers: object) -> list[LayerDescription]:
    """The layer list with every entry checked: each a dict of a known type holding exactly that
    type's fields, with sizes from 0 to 2^31 - 1, real alphas and Repeats of earlier positions.
    Returns clean copies (alpha a float)."""
    if not isinstance(layers, list):
        raise ValueError(f"'layers' must be a list of layers, not {shown(layers)}")
    require_few_layers(len(layers))
    return [_checked_layer(position, layer) for position, layer in enumerate(layers)]


def resolved(layers: list[LayerDescription]) -> list[LayerDescription]:
    """Each position's own description: a Repeat replaced by the layer it repeats."""
    own: list[LayerDescription] = []
    for layer in layers:
        own.append(own[layer["index"]] if layer["type"] == "Repeat" else layer)
    return own


def state_shapes(layers: list[LayerDescription]) -> dict[str, tuple[int, ...]]:
    """The keys and shapes of the state dict of a network with these (checked) layers, but for
    those of CustomLayers, which only the built layer knows."""
    shapes: dict[str, tuple[int, ...]] = {}
    for position, layer in enumerate(resolved(layers)):
        if layer["type"] == "Linear":
            shapes[f"{position}.weight"] = (layer["out_dim"], layer["in_dim"])
            shapes[f"{position}.bias"] = (layer["out_dim"],)
    return shapes


def parameter_count(layers: list[LayerDescription]) -> int:
    """Parameters of the Linear layers; a repeated layer holds its parameters once."""
    return sum(
        layer["in_dim"] * layer["out_dim"] + layer["out_dim"]
        for layer in layers
        if layer["type"] == "Linear"
    )


def require_few_layers(count: int) -> None:
    if count > MOST_LAYERS:
        raise ValueError(
            f"{count:,} layers are more than the {MOST_LAYERS:,} a loaded network may have"
        )


def require_within(count: int, max_parameters: int) -> None:
    if count > max_parameters:
        raise ValueError(
            f"the layers hold {count:,} parameters, more than max_parameters={max_parameters:,}; "
            "pass a larger max_parameters= to build them"
        )
