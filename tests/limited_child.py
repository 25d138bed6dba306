"""Python source run in a child interpreter under an address-space limit and a timeout.

A loader given a hostile input must fail with a clean exception while its memory stays in
proportion to the input; in the test process itself a regression would instead take the machine's
memory, abort or hang the run. The limit is set after the imports, so it counts only what the
source itself takes.
"""

import os
import subprocess
import sys
import textwrap

# AddressSanitizer maps terabytes of shadow memory up front, so no address-space limit can hold
# under it (the sanitizer pass runs these tests' loaders in the other tests instead).
LIMITS_HOLD = "libasan" not in os.environ.get("LD_PRELOAD", "")

# Before the source: imports, then the limit: what is mapped now plus the allowance.
PRELUDE = """
import resource
import morvane

def _mapped():
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[0]) * resource.getpagesize()

_limit = _mapped() + {allowance}
resource.setrlimit(resource.RLIMIT_AS, (_limit, _limit))
"""


def run_limited(source, *, allowance=2**30, timeout=120, args=()):
    """The finished child (stdout and stderr as text). A hang raises subprocess.TimeoutExpired,
    after the child was killed."""
    program = PRELUDE.format(allowance=allowance) + textwrap.dedent(source)
    return subprocess.run(
        [sys.executable, "-c", program, *map(str, args)],
        capture_output=True,
        text=True,
        timeout=timeout,
    )
