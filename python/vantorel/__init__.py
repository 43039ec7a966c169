"""Documents to text and data through many document-AI services.

The work is done by the native module ``vantorel._core``; this package
re-exports its public names.
"""

from . import _core
from ._core import *  # noqa: F401,F403
from ._core import CoreError, __version__  # noqa: F401

__all__ = list(_core.__all__)


# CoreError names "_core" as its module, which cannot be imported by that
# name, so pickle cannot find the class by reference (and cloudpickle would
# copy it by value, making a look-alike that `except CoreError` misses). It is
# rebuilt through this module's function instead.
def _rebuild_core_error(*args):
    return CoreError(*args)


def _reduce_core_error(self):
    return (_rebuild_core_error, self.args, self.__dict__ or None)


setattr(CoreError, "__reduce__", _reduce_core_error)
