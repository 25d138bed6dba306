"""Option checks the examples share: numbers in range and output paths that can be written,
checked before any data is loaded, so a bad option costs nothing and ends in one line.

Paths are taken as given, relative to the directory the command runs in.
"""

import argparse
import math
import os
import shutil
import tempfile
from pathlib import Path

SEED_LIMIT = 2**32  # scikit-learn's random_state and numpy's seeds both take [0, 2**32)


class OneLineParser(argparse.ArgumentParser):
    """An ArgumentParser whose errors are a single line on stderr, exit status 2:

    train_digits.py: error: argument --lr: must be above 0, not -0.1
    """

    def error(self, message):
        self.exit(2, f"{self.prog}: error: {message}\n")

    def refuse(self, option, reason):
        """Refuse an option's value after parsing, worded as argparse words its own refusals."""
        self.error(f"argument {option}: {reason}")


def integer(low, high=None):
    """An argparse type: an int in [low, high]."""

    def parse(text):
        try:
            value = int(text)
        except ValueError:
            raise argparse.ArgumentTypeError(f"must be a whole number, not {text!r}") from None
        if value < low or (high is not None and value > high):
            wanted = f"at least {low}" if high is None else f"from {low} to {high}"
            raise argparse.ArgumentTypeError(f"must be {wanted}, not {value}")
        return value

    return parse


def number(above=None, at_least=None, below=None, at_most=None):
    """An argparse type: a finite float within the bounds given (open or closed)."""

    def parse(text):
        try:
            value = float(text)
        except ValueError:
            raise argparse.ArgumentTypeError(f"must be a number, not {text!r}") from None
        if not math.isfinite(value):
            raise argparse.ArgumentTypeError(f"must be a finite number, not {text}")
        bounds = []
        if above is not None:
            bounds.append((value > above, f"above {above:g}"))
        if at_least is not None:
            bounds.append((value >= at_least, f"at least {at_least:g}"))
        if below is not None:
            bounds.append((value < below, f"below {below:g}"))
        if at_most is not None:
            bounds.append((value <= at_most, f"at most {at_most:g}"))
        if not all(ok for ok, _ in bounds):
            wanted = " and ".join(words for _, words in bounds)
            raise argparse.ArgumentTypeError(f"must be {wanted}, not {text}")
        return value

    return parse


def seed(text):
    """An argparse type: a seed every generator the examples use accepts."""
    return integer(0, SEED_LIMIT - 1)(text)


def _nearest_existing(path):
    for candidate in [path, *path.parents]:
        if candidate.exists():
            return candidate
    return Path(".")


def check_output_file(parser, option, text):
    """The Path to write for `option`, refused now if it can never be written there.

    A missing parent folder is fine (prepare_output_folders creates it once every option is
    known to be good); a folder, or a parent that is a file or cannot be written, is not.
    """
    path = Path(text)
    if text.endswith(("/", os.sep)) or path.is_dir():
        parser.refuse(option, f"{text} is a folder; name a file (for example {path / 'name'})")
    existing = _nearest_existing(path.parent)
    if not existing.is_dir():
        parser.refuse(option, f"{existing} is a file, so {text} cannot be made")
    if path.exists() and not os.access(path, os.W_OK):
        parser.refuse(option, f"{text} exists and cannot be overwritten")
    if not path.exists() and not os.access(existing, os.W_OK | os.X_OK):
        parser.refuse(option, f"cannot write in the folder {existing}")
    return path


def plot_formats():
    """The image formats matplotlib writes, by file extension (None without matplotlib)."""
    try:
        from matplotlib.backend_bases import FigureCanvasBase
    except ImportError:
        return None
    return sorted(FigureCanvasBase.get_supported_filetypes())


def check_plot_file(parser, option, text):
    """check_output_file, and the extension must name a format matplotlib can write.

    A name without one is refused rather than completed: matplotlib would quietly add
    ".png", and the run would then report a file that does not exist.
    """
    path = check_output_file(parser, option, text)
    formats = plot_formats()
    if formats is None:
        parser.refuse(option, "plotting needs matplotlib (pip install matplotlib)")
    listed = ", ".join(f".{name}" for name in formats)
    extension = path.suffix[1:].lower()
    if not extension:
        parser.refuse(option, f"{text} has no extension to name the image format ({listed})")
    if extension not in formats:
        parser.refuse(option, f"matplotlib cannot write .{extension} images; use {listed}")
    if extension == "pgf":
        # PGF is typeset by a TeX program matplotlib runs, and without one it fails at the end.
        import matplotlib

        tex = matplotlib.rcParams["pgf.texsystem"]
        if shutil.which(tex) is None:
            parser.refuse(option, f"matplotlib writes .pgf with {tex}, which is not installed")
    return path


def prepare_output_folders(parser, options):
    """Create the missing parent folders of the checked outputs {option: path}, printing each
    one made, and refuse an output whose folder will not take a new file.

    Writing a scratch file is the one test a read-only mount or a special file system cannot
    fool (permission bits say nothing to root); it happens before any work, so a run never
    trains for minutes and then fails to save.
    """
    for option, path in options.items():
        if path is None:
            continue
        folder = path.parent
        if not folder.exists():
            try:
                folder.mkdir(parents=True, exist_ok=True)
            except OSError as error:
                parser.refuse(option, f"cannot create the folder {folder}: {error.strerror}")
            print(f"created the folder {folder} for {option}")
        try:
            with tempfile.NamedTemporaryFile(dir=folder):
                pass
        except OSError as error:
            parser.refuse(option, f"cannot write in the folder {folder}: {error.strerror}")
