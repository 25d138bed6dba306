"""Long runs of the weights-file fuzzer (scripts/fuzz.sh is the entry point).

    fuzz_weights.py --minutes 10                  # structure-aware mutator, corpus kept
    fuzz_weights.py --minutes 10 --atheris        # coverage-guided byte mutation with atheris

The corpus directory keeps every input that produced a combination of outcomes across the
architectures not seen before; later runs start from it. A failed check stops the run and leaves
the input in crash-<hash>.bin in the corpus directory.
"""

import argparse
import hashlib
import sys
import tempfile
import time
from pathlib import Path


def parse_args():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--minutes", type=float, default=1.0)
    parser.add_argument("--corpus", type=Path, default=None, help="default: fuzz-corpus/weights")
    parser.add_argument("--seed", type=int, default=None, help="random seed (default: time)")
    parser.add_argument("--atheris", action="store_true", help="use atheris instead")
    return parser.parse_args()


def save(corpus, data, prefix=""):
    path = corpus / f"{prefix}{hashlib.sha1(data).hexdigest()[:16]}.bin"
    path.write_bytes(data)
    return path


def run_mutator(args, wf, scratch):
    seed = args.seed if args.seed is not None else time.time_ns()
    rng = wf.new_rng(seed)
    corpus = [p.read_bytes() for p in sorted(args.corpus.glob("*.bin")) if p.stem[:6] != "crash-"]
    seen = set()

    def on_new(signature, data):
        if signature in seen:
            return False
        seen.add(signature)
        save(args.corpus, data)
        return True

    deadline = time.monotonic() + 60 * args.minutes
    total, outcomes = 0, {}
    print(f"seed {seed}, {len(corpus)} corpus inputs")
    while time.monotonic() < deadline:
        batch = wf.fuzz(500, scratch, rng, corpus=corpus, on_new=on_new)
        for key, n in batch.items():
            outcomes[key] = outcomes.get(key, 0) + n
        total += 500
    print(f"{total} inputs, {len(seen)} outcome combinations; loads by outcome: {outcomes}")


def run_atheris(args, scratch):
    import atheris

    with atheris.instrument_imports():
        import weights_format as wf

    nets = list(wf.networks().values())

    def one_input(data):
        if not data:
            return
        wf.check_load(nets[data[0] % len(nets)], data[1:], scratch)

    seconds = max(1, int(60 * args.minutes))
    atheris.Setup([sys.argv[0], f"-max_total_time={seconds}", str(args.corpus)], one_input)
    atheris.Fuzz()


def main():
    args = parse_args()
    if args.corpus is None:  # atheris inputs carry a leading architecture byte: a corpus of its own
        args.corpus = Path("fuzz-corpus/weights-atheris" if args.atheris else "fuzz-corpus/weights")
    args.corpus.mkdir(parents=True, exist_ok=True)
    sys.path.insert(0, str(Path(__file__).parent))
    shm = Path("/dev/shm")  # memory, where the saves' syncs cost nothing
    with tempfile.TemporaryDirectory(dir=shm if shm.is_dir() else None) as tmp:
        scratch = str(Path(tmp) / "w.bin")
        if args.atheris:  # imports the reader itself, under atheris's instrumentation
            return run_atheris(args, scratch)
        import weights_format as wf

        try:
            run_mutator(args, wf, scratch)
        except AssertionError:
            data = Path(scratch).read_bytes()
            print(f"check failed; input kept in {save(args.corpus, data, 'crash-')}")
            raise
    return 0


if __name__ == "__main__":
    sys.exit(main())
