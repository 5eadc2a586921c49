"""Data contracts for machine-learning pipelines.

Validation verdicts with exact error descriptors, SHA-256 content
fingerprints, adapter data plans and fold-leakage checks, all over JSON
documents. Every function takes JSON text and returns JSON text, a
fingerprint string or None; failures raise one of the four exception classes.
"""

import _nomvik_data
from _nomvik_data import *  # noqa: F401,F403

__all__ = list(_nomvik_data.__all__)
__version__ = _nomvik_data.version()
