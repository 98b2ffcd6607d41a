"""Optional dependencies, imported where they are first needed, with a
message that names the extra that brings them."""

from __future__ import annotations

import importlib
from typing import Any


def xarray() -> Any:
    """Import xarray, saying how to install it where it is missing.

    Returns
    -------
    module
        The xarray module.

    Raises
    ------
    ImportError
        If xarray is not installed; the message names the extra that
        brings it (``velmora[training]``).
    """
    try:
        return importlib.import_module("xarray")
    except ImportError as error:
        raise ImportError("xarray is needed to convert results to Datasets: "
                          "pip install \"velmora[training]\"") from error
