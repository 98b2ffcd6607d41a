"""Hypothesis profiles of the whole test tree, chosen by HYPOTHESIS_PROFILE.

- default: Hypothesis's own settings.
- sanitizer: for builds under the address or thread checkers, where every
  call is several times slower: no deadline (a slow example is not a
  failure there) and fewer examples for tests that do not set their own
  count (a test's own max_examples always wins over a profile).
"""

import os

from hypothesis import HealthCheck, settings

settings.register_profile(
    "sanitizer",
    deadline=None,
    max_examples=50,
    suppress_health_check=[HealthCheck.too_slow],
    print_blob=True,
)
settings.load_profile(os.environ.get("HYPOTHESIS_PROFILE", "default"))
