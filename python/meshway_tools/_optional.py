"""The toolkit's optional dependencies, imported where they are used."""

from __future__ import annotations

import importlib
from types import ModuleType


def optional_module(module: str, user: str, package: str, extra: str) -> ModuleType:
    """`module`, or an ImportError that says that `user` needs `package`
    and which extra of meshway installs it."""
    try:
        return importlib.import_module(module)
    except ImportError as error:
        raise ImportError(f"{user} needs {package}, which is not installed here ({error}): "
                          f"pip install \"meshway[{extra}]\"") from error


__all__ = ["optional_module"]
