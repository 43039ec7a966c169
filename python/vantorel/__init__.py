"""Documents to text and data through many document-AI services.

The work is done by the native module ``vantorel._core``; this package
re-exports its public names.
"""

from . import _core
from ._core import *  # noqa: F401,F403
from ._core import CoreError, __version__  # noqa: F401

__all__ = list(_core.__all__)
