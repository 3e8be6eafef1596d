"""A types module as another program may write it: the alternative record
layouts of tests/alt_abi/quor3_types.py (placed beside it as _alt_types), with
every enumeration a plain class of integer attributes instead of an IntEnum."""
from enum import EnumMeta, IntEnum

from . import _alt_types
from ._alt_types import *  # noqa: F401,F403


def _plain(enum_class):
    members = {member.name: int(member) for member in enum_class}
    return type(enum_class.__name__, (), dict(members, __module__=__name__))


for _name, _value in list(vars(_alt_types).items()):
    if isinstance(_value, EnumMeta) and _value is not IntEnum:
        globals()[_name] = _plain(_value)
